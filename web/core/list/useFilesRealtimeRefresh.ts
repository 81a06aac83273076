import { onBeforeUnmount } from 'vue'
import { useSession } from '../session/session'

export const FILES_CHANGED_DEBOUNCE_MS = 250

/**
 * Runs `callback` once, 250 ms after the last of a burst of files-changed
 * notices. Subscribing also keeps the session's live channel open.
 */
export function useFilesRealtimeRefresh(callback: () => void): void {
  const session = useSession()
  let timer: ReturnType<typeof setTimeout> | null = null
  const unsubscribe = session.onFilesChanged(() => {
    if (timer !== null) clearTimeout(timer)
    timer = setTimeout(() => {
      timer = null
      callback()
    }, FILES_CHANGED_DEBOUNCE_MS)
  })
  onBeforeUnmount(() => {
    unsubscribe()
    if (timer !== null) clearTimeout(timer)
    timer = null
  })
}
