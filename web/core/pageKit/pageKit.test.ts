import { afterEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { usePagedList, useRefreshCooldown } from './usePagedList'

afterEach(() => vi.useRealTimers())

const rows = (total: number) => (skip: number, take: number) =>
  Promise.resolve({ items: Array.from({ length: Math.max(0, Math.min(take, total - skip)) }, (_, i) => skip + i + 1), total })

describe('usePagedList', () => {
  it('asks again for the new last page when the wanted one is beyond it', async () => {
    let total = 120
    const fetchPage = vi.fn((skip: number, take: number) => rows(total)(skip, take))
    const list = usePagedList({ fetchPage, onError: () => {} })
    await list.goToPage(3)
    expect(list.items.value).toHaveLength(20)
    total = 90
    await list.load()
    expect(fetchPage.mock.calls.slice(1)).toEqual([
      [100, 50],
      [50, 50],
    ])
    expect([list.page.value, list.items.value[0], list.total.value]).toEqual([2, 51, 90])
    total = 0
    await list.load()
    expect([list.page.value, list.items.value]).toEqual([1, []])
  })

  it('keeps the page and rows on a failure, and applies only the newest answer', async () => {
    const onError = vi.fn()
    let fail = false
    const list = usePagedList({ fetchPage: (s, t) => (fail ? Promise.reject(new Error('down')) : rows(200)(s, t)), onError })
    await list.goToPage(2)
    fail = true
    expect(await list.goToPage(3)).toBe(false)
    expect([list.page.value, list.items.value[0], list.loading.value]).toEqual([2, 51, false])
    expect(onError).toHaveBeenCalledTimes(1)

    let release!: () => void
    const slow = new Promise<void>((r) => (release = r))
    const stale = usePagedList({
      fetchPage: async (skip) => {
        if (skip === 0) await slow
        return { items: [skip], total: 200 }
      },
      onError,
    })
    const first = stale.load()
    const second = stale.goToPage(2)
    expect(await second).toBe(true)
    release()
    expect(await first).toBe(false)
    expect([stale.page.value, stale.items.value]).toEqual([2, [50]])
  })
})

describe('useRefreshCooldown', () => {
  it('counts down from 5 s and refuses a start meanwhile', () => {
    vi.useFakeTimers()
    const scope = effectScope()
    const cooldown = scope.run(() => useRefreshCooldown())!
    expect(cooldown.start()).toBe(true)
    vi.advanceTimersByTime(2000)
    expect([cooldown.start(), cooldown.seconds.value, cooldown.refreshing.value]).toEqual([false, 3, true])
    vi.advanceTimersByTime(3000)
    expect([cooldown.seconds.value, cooldown.refreshing.value, cooldown.start()]).toEqual([0, false, true])
    scope.stop()
  })
})
