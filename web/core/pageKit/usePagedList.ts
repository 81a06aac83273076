import { onScopeDispose, readonly, ref, shallowRef, type Ref } from 'vue'

// Stand-in for the workspace list kit's page loader, with the same surface, so
// the shares and recycle bin pages switch to the kit by changing one import.

export const PAGE_SIZE = 50

export interface PageAnswer<T> {
  items: T[]
  total: number
}

export interface PagedListOptions<T> {
  fetchPage: (skip: number, take: number) => Promise<PageAnswer<T>>
  onLoaded?: () => void
  onError: (error: unknown) => void
}

export interface LoadOptions {
  silent?: boolean
  target?: number
}

export function usePagedList<T>(options: PagedListOptions<T>) {
  const items: Ref<T[]> = shallowRef([])
  const total = ref(0)
  const page = ref(1)
  const loading = ref(true)
  let sequence = 0

  async function load({ silent = false, target }: LoadOptions = {}): Promise<boolean> {
    const mine = ++sequence
    const shown = page.value
    let wanted = target ?? shown
    if (target !== undefined) page.value = target
    if (!silent) loading.value = true
    try {
      for (;;) {
        const answer = await options.fetchPage((wanted - 1) * PAGE_SIZE, PAGE_SIZE)
        if (mine !== sequence) return false
        const last = Math.max(1, Math.ceil(answer.total / PAGE_SIZE))
        // A page emptied by deletions shows the new last page instead.
        if (wanted > last) {
          wanted = last
          continue
        }
        page.value = wanted
        items.value = answer.items
        total.value = answer.total
        options.onLoaded?.()
        return true
      }
    } catch (error) {
      if (mine !== sequence) return false
      page.value = shown
      options.onError(error)
      return false
    } finally {
      if (mine === sequence) loading.value = false
    }
  }

  return {
    items,
    total,
    page: readonly(page),
    loading: readonly(loading),
    load,
    goToPage: (target: number) => load({ target }),
    pageSize: PAGE_SIZE,
  }
}

/** Seconds of refresh cooldown; `start` answers false while one runs. */
export function useRefreshCooldown(cooldownSeconds = 5) {
  const seconds = ref(0)
  const refreshing = ref(false)
  let timer: ReturnType<typeof setInterval> | null = null

  function stop(): void {
    if (timer !== null) clearInterval(timer)
    timer = null
    refreshing.value = false
  }

  function start(): boolean {
    if (seconds.value > 0) return false
    seconds.value = cooldownSeconds
    refreshing.value = true
    timer = setInterval(() => {
      seconds.value -= 1
      if (seconds.value <= 0) {
        seconds.value = 0
        stop()
      }
    }, 1000)
    return true
  }

  onScopeDispose(stop)
  return { refreshing: readonly(refreshing), seconds: readonly(seconds), start }
}
