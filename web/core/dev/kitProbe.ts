import { reactive, shallowRef, type Component, type ShallowRef } from 'vue'
import type { ShareRecord, SharedNode } from '../sharing/shareModel'
import { setActiveUploadSource } from '../activeUploads'
import { toastManager, type ToastRecord } from '../ui/toast'

// Developer builds only: lets the end-to-end tests open a kit dialog and kit
// toasts in the real program, before the pages that use them exist.
export const kitProbeDialog = reactive({ open: false, title: '', description: '' })

/** The share dialog on a node of the tests' choosing, before the files page opens it. */
export const shareDialogProbe = reactive<{ open: boolean; target: SharedNode | null; saved: ShareRecord[] }>({
  open: false,
  target: null,
  saved: [],
})

/** Loaded on first use, so release pages never carry the dialog for it. */
export const shareDialogProbeView: ShallowRef<Component | null> = shallowRef(null)

async function loadShareDialogProbe(): Promise<void> {
  if (shareDialogProbeView.value) return
  const view: Component = (await import('./ShareDialogProbe.vue')).default
  shareDialogProbeView.value = view
}

interface KitProbe {
  openDialog(title: string, description?: string): void
  toast(record: ToastRecord): string
  openShareDialog(target: SharedNode): void
  /** The shares the dialog reported as saved since it was opened. */
  savedShares(): ShareRecord[]
  /** Stands in for the upload queue's count of running uploads. */
  activeUploads(count: number): void
}

export function installKitProbe(): void {
  const probe: KitProbe = {
    openDialog(title, description = '') {
      Object.assign(kitProbeDialog, { open: true, title, description })
    },
    toast: (record) => toastManager.add(record),
    openShareDialog(target) {
      Object.assign(shareDialogProbe, { open: true, target: { ...target }, saved: [] })
      void loadShareDialogProbe()
    },
    savedShares: () => shareDialogProbe.saved.map((share) => ({ ...share })),
    activeUploads: (count) => setActiveUploadSource(() => count),
  }
  Object.defineProperty(window, '__harbelleKitProbe', { value: Object.freeze(probe) })
}
