import { computed, readonly, ref, shallowRef, type Ref } from 'vue'
import { PAGE_SIZE } from '../list/usePagedList'

export interface CursorPage<T> {
  items: T[]
  total: number
  nextCursor?: string | null
}

/**
 * The search pager: pages follow the service's cursors; `history` holds the
 * cursors of the earlier pages, so "previous" goes back the way it came.
 */
export function useCursorPagedList<T>(
  fetchPage: (cursor: string | undefined, take: number) => Promise<CursorPage<T>>,
  onError: (error: unknown) => void,
) {
  const items: Ref<T[]> = shallowRef([])
  const total = ref(0)
  const loading = ref(false)
  const cursor = ref<string | undefined>(undefined)
  const nextCursor = ref<string | undefined>(undefined)
  const history = shallowRef<(string | undefined)[]>([])
  let sequence = 0

  async function load(at: string | undefined, past: (string | undefined)[], silent: boolean): Promise<boolean> {
    const id = ++sequence
    if (!silent) loading.value = true
    try {
      const answer = await fetchPage(at, PAGE_SIZE)
      if (id !== sequence) return false
      items.value = answer.items
      total.value = answer.total
      cursor.value = at
      nextCursor.value = answer.nextCursor ?? undefined
      history.value = past
      return true
    } catch (error) {
      if (id === sequence) onError(error)
      return false
    } finally {
      if (id === sequence) loading.value = false
    }
  }

  return {
    items: readonly(items) as Readonly<Ref<readonly T[]>>,
    total: readonly(total),
    loading: readonly(loading),
    canPrevious: computed(() => history.value.length > 0),
    canNext: computed(() => nextCursor.value !== undefined),
    reset: () => load(undefined, [], false),
    refresh: (silent = false) => load(cursor.value, history.value, silent),
    next: async (): Promise<boolean> => {
      if (nextCursor.value === undefined) return false
      return load(nextCursor.value, [...history.value, cursor.value], false)
    },
    back: async (): Promise<boolean> => {
      if (history.value.length === 0) return false
      const past = history.value.slice(0, -1)
      return load(history.value[history.value.length - 1], past, false)
    },
  }
}
