import { getCurrentScope, onScopeDispose, ref, watch, type Ref } from 'vue'
import type { FileNode } from './fileNode'
import { isAutoPreviewEligible } from './previewEligibility'

/**
 * Generates missing previews of the rows one at a time. Each node is queued at
 * most once while the page lives; whether it still qualifies is judged on its
 * current row, so a node that got a preview elsewhere or left the page is skipped.
 */
export function useAutoPreviewQueue(
  rows: Readonly<Ref<readonly FileNode[]>>,
  run: (node: FileNode) => Promise<unknown>,
  onIdle: () => void,
) {
  const remaining = ref(0)
  const seen = new Set<string>()
  let queue: string[] = []
  let inProgress: string | null = null
  let stopped = false

  const currentRow = (id: string): FileNode | undefined => rows.value.find((row) => row.id === id)
  const eligible = (id: string): boolean => {
    const row = currentRow(id)
    return row !== undefined && isAutoPreviewEligible(row)
  }

  function recount(): void {
    remaining.value = queue.filter(eligible).length + (inProgress !== null && eligible(inProgress) ? 1 : 0)
  }

  function startNext(): void {
    if (stopped || inProgress !== null) return
    let node: FileNode | undefined
    while (queue.length > 0 && node === undefined) {
      const id = queue.shift() as string
      if (eligible(id)) node = currentRow(id)
    }
    if (node === undefined) {
      recount()
      return
    }
    inProgress = node.id
    recount()
    void run(node)
      .catch(() => {})
      .then(() => {
        if (stopped) return
        inProgress = null
        recount()
        if (queue.length > 0) startNext()
        else onIdle()
      })
  }

  watch(
    rows,
    (list) => {
      if (stopped) return
      queue = queue.filter(eligible)
      for (const row of list) {
        if (seen.has(row.id) || !isAutoPreviewEligible(row)) continue
        seen.add(row.id)
        queue.push(row.id)
      }
      recount()
      startNext()
    },
    { immediate: true },
  )

  function stop(): void {
    stopped = true
    queue = []
    inProgress = null
    remaining.value = 0
  }
  if (getCurrentScope()) onScopeDispose(stop)

  return { remaining, stop }
}
