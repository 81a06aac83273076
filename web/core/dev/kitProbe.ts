import { reactive } from 'vue'
import { setActiveUploadSource } from '../activeUploads'
import { toastManager, type ToastRecord } from '../ui/toast'

// Developer builds only: lets the end-to-end tests open a kit dialog and kit
// toasts in the real program, before the pages that use them exist.
export const kitProbeDialog = reactive({ open: false, title: '', description: '' })

export interface KitProbe {
  openDialog(title: string, description?: string): void
  toast(record: ToastRecord): string
  /** Stands in for the upload queue's count of running uploads. */
  activeUploads(count: number): void
}

export function installKitProbe(): void {
  const probe: KitProbe = {
    openDialog(title, description = '') {
      Object.assign(kitProbeDialog, { open: true, title, description })
    },
    toast: (record) => toastManager.add(record),
    activeUploads: (count) => setActiveUploadSource(() => count),
  }
  Object.defineProperty(window, '__harbelleKitProbe', { value: Object.freeze(probe) })
}
