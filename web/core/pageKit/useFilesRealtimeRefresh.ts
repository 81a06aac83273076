import { onScopeDispose } from 'vue'
import { useSession } from '../session/session'

export const REALTIME_REFRESH_DELAY_MS = 250

/** One call of `callback` 250 ms after the last files-changed notice of a burst. */
export function useFilesRealtimeRefresh(callback: () => void): void {
  const session = useSession()
  let timer: ReturnType<typeof setTimeout> | null = null
  const unsubscribe = session.onFilesChanged(() => {
    if (timer !== null) clearTimeout(timer)
    timer = setTimeout(() => {
      timer = null
      callback()
    }, REALTIME_REFRESH_DELAY_MS)
  })
  onScopeDispose(() => {
    unsubscribe()
    if (timer !== null) clearTimeout(timer)
  })
}
