import { onBeforeUnmount, onMounted, ref } from 'vue'
import type { TransferAdapter, UploadSelection } from '../../transfer/adapter'
import { errorText, toastManager } from '../ui'

/** Files and folders dropped onto the window while the page lives; `hovering` drives the overlay. */
export function useUploadDrop(transfer: () => TransferAdapter | null, onSelection: (selection: UploadSelection) => void, onHover: () => void) {
  const hovering = ref(false)
  let unsubscribe: (() => void) | null = null

  onMounted(() => {
    const adapter = transfer()
    if (!adapter) return
    unsubscribe = adapter.onDrop({
      hovering(on) {
        hovering.value = on
        if (on) onHover()
      },
      drop: onSelection,
      error(error) {
        toastManager.add({ title: 'files.toast.scanFailed', description: errorText(error), status: 'error' })
      },
    })
  })
  onBeforeUnmount(() => {
    unsubscribe?.()
    unsubscribe = null
  })

  return { hovering }
}
