import { readonly, ref, shallowRef, watch, type Ref } from 'vue'
import type { Api } from '../api/api'
import { reportShareError, type ShareRecord } from '../sharing/shareModel'
import type { FileNode } from './fileNode'

/** The live share of each listed node, loaded again whenever the rows change. */
export function useCurrentShares(rows: Readonly<Ref<readonly FileNode[]>>, api: { shares: Pick<Api['shares'], 'current'> }) {
  const currentByNode = shallowRef(new Map<string, ShareRecord>())
  const loading = ref(false)
  const error = shallowRef<unknown>(null)
  let sequence = 0

  async function load(): Promise<void> {
    const mine = ++sequence
    const ids = [...new Set(rows.value.map((row) => row.id))]
    if (ids.length === 0) {
      currentByNode.value = new Map()
      loading.value = false
      return
    }
    loading.value = true
    try {
      const answer = await api.shares.current(ids)
      if (mine !== sequence) return
      const items = (Array.isArray(answer.items) ? answer.items : []) as unknown as ShareRecord[]
      currentByNode.value = new Map(items.filter((share) => share.nodeId).map((share) => [share.nodeId, share]))
      error.value = null
    } catch (failure) {
      if (mine !== sequence) return
      currentByNode.value = new Map()
      error.value = failure
      reportShareError(failure)
    } finally {
      if (mine === sequence) loading.value = false
    }
  }

  /** A share just made in the dialog marks its node without a round trip. */
  function remember(share: ShareRecord): void {
    if (!share.nodeId || share.revokedAt || share.blockedAt) return
    const next = new Map(currentByNode.value)
    next.set(share.nodeId, share)
    currentByNode.value = next
  }

  const hasCurrent = (id: string): boolean => currentByNode.value.has(id)

  watch(rows, () => void load(), { immediate: true })

  return { currentByNode: readonly(currentByNode), hasCurrent, loading: readonly(loading), error: readonly(error), load, remember }
}
