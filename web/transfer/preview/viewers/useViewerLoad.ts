import { onBeforeUnmount } from 'vue'
import { failureKindOf, type FailureKind } from '../kinds'

/**
 * Runs a viewer's load once and ends it with "ready" or "fail"; results that
 * arrive after the viewer went away are dropped.
 */
export function useViewerLoad(emit: { (e: 'ready'): void; (e: 'fail', kind: FailureKind): void }) {
  let alive = true
  onBeforeUnmount(() => {
    alive = false
  })
  return {
    isAlive: () => alive,
    async run(load: () => Promise<void>): Promise<void> {
      try {
        await load()
        if (alive) emit('ready')
      } catch (error) {
        if (!alive) return
        console.warn('[preview] 预览失败：', error)
        emit('fail', failureKindOf(error))
      }
    },
  }
}
