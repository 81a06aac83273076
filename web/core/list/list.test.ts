import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../../config/i18n'
import { SESSION_KEY } from '../session/session'
import HbFileThumb from './HbFileThumb.vue'
import HbPagination from './HbPagination.vue'
import { fileIconKind } from './fileIcon'
import { pagerEntries } from './pageButtons'
import { useFilesRealtimeRefresh } from './useFilesRealtimeRefresh'
import { usePagedList, type PageAnswer } from './usePagedList'
import { useRefreshCooldown } from './useRefreshCooldown'

beforeEach(() => {
  resetI18nForTests()
})
afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

/** A list of `count` rows served page by page, as the service would. */
function rowsService(count: { value: number }) {
  const calls: number[] = []
  const fetchPage = vi.fn(async (skip: number, take: number): Promise<PageAnswer<number>> => {
    calls.push(skip)
    const all = Array.from({ length: count.value }, (_, i) => i + 1)
    return { items: all.slice(skip, skip + take), total: count.value }
  })
  return { fetchPage, calls }
}

const render = (page: number, last: number): string =>
  pagerEntries(page, last)
    .map((e) => (e.kind === 'page' ? String(e.page) : '…'))
    .join(' ')

describe('page buttons', () => {
  it.each([
    [5, 10, '1 … 4 5 6 … 10'],
    [4, 10, '1 2 3 4 5 … 10'],
    [1, 10, '1 2 … 10'],
    [10, 10, '1 … 9 10'],
    [3, 5, '1 2 3 4 5'],
    [1, 2, '1 2'],
    [1, 1, ''],
  ])('page %i of %i shows "%s"', (page, last, shown) => {
    expect(render(page, last)).toBe(shown)
  })

  it('shows no pager for 50 rows, two pages for 51, and emits the clicked page (also the current one)', async () => {
    const global = { plugins: [createAppI18n('en')] }
    const none = mount(HbPagination, { props: { page: 1, pageSize: 50, total: 50 }, global })
    expect(none.find('[data-hb-pagination]').exists()).toBe(false)
    const two = mount(HbPagination, { props: { page: 1, pageSize: 50, total: 51 }, global })
    expect(two.findAll('[data-hb-page]').map((b) => b.text())).toEqual(['1', '2'])
    expect(two.get('[data-hb-page="1"]').attributes('aria-current')).toBe('page')
    expect(two.get('[data-hb-page-previous]').attributes('disabled')).toBeDefined()
    await two.get('[data-hb-page="1"]').trigger('click')
    await two.get('[data-hb-page-next]').trigger('click')
    expect(two.emitted('update:page')).toEqual([[1], [2]])
    expect(two.get('[data-hb-pagination-total]').text()).toBe('51 items in total')
  })
})

describe('usePagedList', () => {
  it('shows rows 101-120 on page 3 and falls back to the new last page after deletions', async () => {
    const count = { value: 120 }
    const service = rowsService(count)
    const list = usePagedList({ fetchPage: service.fetchPage, onError: vi.fn() })
    expect(list.loading.value).toBe(true)
    expect(await list.goToPage(3)).toBe(true)
    expect([list.items.value[0], list.items.value.at(-1), list.items.value.length]).toEqual([101, 120, 20])
    expect(list.loading.value).toBe(false)

    count.value = 90
    service.calls.length = 0
    expect(await list.load({ silent: true })).toBe(true)
    expect(service.calls).toEqual([100, 50])
    expect([list.page.value, list.items.value[0], list.total.value]).toEqual([2, 51, 90])
  })

  it.each([
    ['an empty list shows page 1', 0, 1, 1, 0],
    ['51 rows have a page 2 with one row', 51, 2, 2, 1],
    ['50 rows have no page 2', 50, 2, 1, 50],
  ])('%s', async (_label, rows, asked, shownPage, shownRows) => {
    const list = usePagedList({ fetchPage: rowsService({ value: rows }).fetchPage, onError: vi.fn() })
    expect(await list.goToPage(asked)).toBe(true)
    expect([list.page.value, list.items.value.length]).toEqual([shownPage, shownRows])
  })

  it('keeps the page and its rows when a page change fails', async () => {
    const onError = vi.fn()
    let fail = false
    const service = rowsService({ value: 120 })
    const list = usePagedList({
      fetchPage: (skip, take) => (fail ? Promise.reject(new Error('down')) : service.fetchPage(skip, take)),
      onError,
    })
    await list.goToPage(2)
    fail = true
    const change = list.goToPage(3)
    expect(list.page.value).toBe(3) // taken at once while loading
    expect(await change).toBe(false)
    expect([list.page.value, list.items.value[0], list.loading.value]).toEqual([2, 51, false])
    expect(onError).toHaveBeenCalledWith(new Error('down'))
  })

  it('applies only the newest of overlapping loads', async () => {
    const answers: ((a: PageAnswer<string>) => void)[] = []
    const list = usePagedList<string>({ fetchPage: () => new Promise((resolve) => answers.push(resolve)), onError: vi.fn() })
    const older = list.goToPage(1)
    const newer = list.load({ silent: true })
    answers[1]({ items: ['new'], total: 1 })
    answers[0]({ items: ['old'], total: 1 })
    expect([await older, await newer]).toEqual([false, true])
    expect(list.items.value).toEqual(['new'])
    expect(list.loading.value).toBe(false)
  })
})

describe('file icons', () => {
  it.each([
    ['FOLDER', 'x.mp4', null, 'folder'],
    ['FILE', 'a', 'image/png', 'image'],
    ['FILE', 'a', 'video/mp4', 'video'],
    ['FILE', 'a', 'audio/mpeg', 'audio'],
    ['FILE', 'a', 'text/html', 'text'],
    ['FILE', 'a', 'application/pdf', 'text'],
    ['FILE', 'a', 'application/vnd.ms-excel', 'text'],
    ['FILE', 'a', 'application/x-tar', 'archive'],
    ['FILE', 'a', 'application/x-7z-compressed', 'archive'],
    ['FILE', 'a', 'application/json', 'code'],
    ['FILE', 'a', 'application/x-sh', 'code'],
    ['FILE', 'report.PDF', null, 'file'],
    ['FILE', 'clip.MOV', null, 'video'],
    ['FILE', 'b.7z', 'application/octet-stream', 'archive'],
    ['FILE', 'main.ts', null, 'code'],
    ['FILE', 'noext', '', 'file'],
  ])('%s %s %s → %s', (type, name, mime, kind) => {
    expect(fileIconKind(type, name, mime)).toBe(kind)
  })

  it('thumbnails fall back to the icon when the image fails, and a new src tries again', async () => {
    const thumb = mount(HbFileThumb, { props: { type: 'FILE', name: 'a.png', mimeType: 'image/png', src: 'https://x/a.webp' } })
    expect(thumb.find('[data-hb-thumb-image]').exists()).toBe(true)
    await thumb.get('img').trigger('error')
    expect(thumb.find('[data-hb-file-icon="image"]').exists()).toBe(true)
    await thumb.setProps({ src: 'https://x/b.webp' })
    expect(thumb.find('[data-hb-thumb-image]').exists()).toBe(true)
  })
})

describe('useRefreshCooldown and useFilesRealtimeRefresh', () => {
  it('refuses a second start during the countdown and counts down by seconds', () => {
    vi.useFakeTimers()
    let cooldown!: ReturnType<typeof useRefreshCooldown>
    mount(defineComponent({ setup: () => ((cooldown = useRefreshCooldown()), () => h('i')) }))
    expect(cooldown.start()).toBe(true)
    vi.advanceTimersByTime(2000)
    expect(cooldown.start()).toBe(false)
    expect([cooldown.seconds.value, cooldown.refreshing.value]).toEqual([3, true])
    vi.advanceTimersByTime(3000)
    expect([cooldown.seconds.value, cooldown.refreshing.value]).toEqual([0, false])
    expect(cooldown.start()).toBe(true)
  })

  it('gives one reload 250 ms after a burst of notices, and none after unmount', async () => {
    vi.useFakeTimers()
    const listeners = new Set<() => void>()
    const session = {
      onFilesChanged: (fn: () => void) => (listeners.add(fn), () => listeners.delete(fn)),
    }
    const callback = vi.fn()
    const wrapper = mount(defineComponent({ setup: () => (useFilesRealtimeRefresh(callback), () => h('i')) }), {
      global: { provide: { [SESSION_KEY as symbol]: session } },
    })
    for (let i = 0; i < 1000; i++) {
      for (const fn of listeners) fn()
      vi.advanceTimersByTime(i % 10 === 0 ? 200 : 0)
    }
    vi.advanceTimersByTime(249)
    expect(callback).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(callback).toHaveBeenCalledTimes(1)
    for (const fn of listeners) fn()
    wrapper.unmount()
    expect(listeners.size).toBe(0)
    vi.advanceTimersByTime(1000)
    expect(callback).toHaveBeenCalledTimes(1)
    await flushPromises()
  })
})
