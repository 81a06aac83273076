import { readonly, ref, shallowRef, type Ref } from 'vue'

/** Rows per page of every workspace list. */
export const PAGE_SIZE = 50

export interface PageAnswer<T> {
  items: T[]
  total: number
}

export interface PagedListOptions<T, A extends PageAnswer<T> = PageAnswer<T>> {
  fetchPage: (skip: number, take: number) => Promise<A>
  /**
   * Runs after an answer was applied, with that answer: whatever else a page
   * takes from it (such as counts) belongs here, never in `fetchPage`, whose
   * answer may still be dropped as stale.
   */
  onLoaded?: (answer: A) => void
  onError: (error: unknown) => void
}

interface LoadOptions {
  silent?: boolean
  target?: number
}

export function lastPageOf(total: number, pageSize = PAGE_SIZE): number {
  return Math.max(1, Math.ceil(total / pageSize))
}

/**
 * A page loader over skip/take. Loads may overlap; only the newest one applies
 * its answer, restores the page after a failure or clears `loading`.
 */
export function usePagedList<T, A extends PageAnswer<T> = PageAnswer<T>>(options: PagedListOptions<T, A>) {
  const items: Ref<T[]> = shallowRef([])
  const total = ref(0)
  const page = ref(1)
  const loading = ref(true)
  let sequence = 0

  async function load({ silent = false, target }: LoadOptions = {}): Promise<boolean> {
    const id = ++sequence
    const shown = page.value
    let wanted = target ?? shown
    if (target !== undefined) page.value = target
    if (!silent) loading.value = true
    try {
      for (;;) {
        const answer = await options.fetchPage((wanted - 1) * PAGE_SIZE, PAGE_SIZE)
        if (id !== sequence) return false
        const last = lastPageOf(answer.total)
        if (wanted > last) {
          // The page was emptied (or never existed): show the new last page.
          wanted = last
          continue
        }
        page.value = wanted
        items.value = answer.items
        total.value = answer.total
        options.onLoaded?.(answer)
        return true
      }
    } catch (error) {
      if (id !== sequence) return false
      page.value = shown
      options.onError(error)
      return false
    } finally {
      if (id === sequence) loading.value = false
    }
  }

  return {
    items: readonly(items) as Readonly<Ref<readonly T[]>>,
    total: readonly(total),
    page: readonly(page),
    loading: readonly(loading),
    load,
    goToPage: (target: number) => load({ target }),
    pageSize: PAGE_SIZE,
  }
}
