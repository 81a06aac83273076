import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../../config/i18n'
import { SESSION_KEY } from '../session/session'
import { toastManager } from '../ui'
import HbFilesView from './HbFilesView.vue'
import type { FileNode } from './fileNode'
import { hoverCardLayout } from './hoverCard'
import { useFilesSelection } from './useFilesSelection'

beforeEach(() => {
  localStorage.clear()
  resetI18nForTests()
})
afterEach(() => {
  toastManager.clear()
  vi.useRealTimers()
  document.body.innerHTML = ''
})

function node(id: string, extra: Partial<FileNode> = {}): FileNode {
  return { id, name: id, type: 'FILE', mimeType: null, size: '10', parentId: null, path: `/${id}`, updatedAt: '', createdAt: '', ...extra }
}

describe('selection and batch mode', () => {
  const rows = ref<FileNode[]>(['a', 'b', 'c', 'd', 'e'].map((id) => node(id)))

  it('toggles, adds ranges from the anchor in either direction and keeps insertion order', () => {
    const s = useFilesSelection(rows)
    s.setBatch(true)
    s.pick(3, false) // d, anchor 3
    s.pick(1, true) // b..d
    expect(s.selectedNodes.value.map((n) => n.id)).toEqual(['d', 'b', 'c'])
    s.pick(2, false) // c off, anchor 2
    s.pick(4, true) // c..e
    expect(s.selectedNodes.value.map((n) => n.id)).toEqual(['d', 'b', 'c', 'e'])
    expect([s.allSelected.value, s.someSelected.value]).toEqual([false, true])
    s.toggleAll()
    expect(s.allSelected.value).toBe(true)
    s.toggleAll()
    expect(s.selected.value.size).toBe(0)
  })

  it('takes modified clicks only in batch mode, and clears the selection when batch mode ends', () => {
    const s = useFilesSelection(rows)
    expect(s.modifiedClick(0, { ctrlKey: true, shiftKey: false, metaKey: false })).toBe(false)
    s.setBatch(true)
    expect(s.modifiedClick(0, { ctrlKey: false, shiftKey: false, metaKey: true })).toBe(true)
    expect(s.modifiedClick(2, { ctrlKey: false, shiftKey: true, metaKey: false })).toBe(true)
    expect(s.modifiedClick(2, { ctrlKey: false, shiftKey: false, metaKey: false })).toBe(false)
    expect(s.selectedNodes.value.map((n) => n.id)).toEqual(['a', 'b', 'c'])
    s.leave()
    expect([s.batch.value, s.selected.value.size]).toEqual([false, 0])
  })
})

describe('hover card placement', () => {
  const viewport = { width: 1280, height: 720 }
  const anchor = { left: 100, right: 900, top: 300, bottom: 340 }

  it.each([
    ['a landscape poster', { width: 640, height: 360 }, { width: 320, height: 180, left: 564, top: 211 }],
    ['a tall image, bounded by 60% of the window height', { width: 400, height: 4000 }, { width: 43, height: 432, left: 841, top: 85 }],
  ])('%s', (_label, media, expected) => {
    expect(hoverCardLayout(media, anchor, 16, viewport)).toEqual(expected)
  })

  it('shrinks to the window when the caption would not fit', () => {
    expect(hoverCardLayout({ width: 100, height: 100 }, anchor, 0, { width: 400, height: 200 })).toEqual({ width: 120, height: 120, left: 264, top: 26 })
    expect(hoverCardLayout({ width: 100, height: 100 }, anchor, 0, { width: 400, height: 100 })).toEqual({ width: 30, height: 30, left: 354, top: 16 })
  })
})

describe('HbFilesView', () => {
  function mountView() {
    const listeners = new Set<() => void>()
    const list = vi.fn(async () => ({ items: [node('f1'), node('f2')] as never[], total: 2 }))
    const refreshQuota = vi.fn(async () => true)
    const session = {
      api: { files: { list }, shares: { current: vi.fn(async () => ({ items: [] })) } },
      refreshQuota,
      onFilesChanged: (fn: () => void) => (listeners.add(fn), () => listeners.delete(fn)),
    }
    const wrapper = mount(HbFilesView, {
      props: { transfer: null, baseUrl: 'https://example.test' },
      global: { plugins: [createAppI18n('en')], provide: { [SESSION_KEY as symbol]: session } },
      attachTo: document.body,
    })
    const notify = (): void => {
      for (const fn of listeners) fn()
    }
    return { wrapper, list, refreshQuota, notify, listeners }
  }

  it('reloads once on mount, once per 5 s of refresh presses, and silently after a burst of change notices', async () => {
    vi.useFakeTimers()
    const { wrapper, list, refreshQuota, notify, listeners } = mountView()
    await flushPromises()
    expect(list).toHaveBeenCalledTimes(1)
    expect(wrapper.findAll('[data-hb-row]').length).toBe(2)

    await wrapper.get('[data-hb-refresh]').trigger('click')
    await wrapper.get('[data-hb-refresh]').trigger('click')
    await flushPromises()
    expect([list.mock.calls.length, refreshQuota.mock.calls.length]).toEqual([2, 1])
    expect(wrapper.get('[data-hb-refresh]').text()).toBe('5s')

    for (let i = 0; i < 20; i++) notify()
    vi.advanceTimersByTime(250)
    await flushPromises()
    expect([list.mock.calls.length, refreshQuota.mock.calls.length]).toEqual([3, 2])
    expect(wrapper.find('[data-hb-files-loading]').exists()).toBe(false)

    wrapper.unmount()
    expect(listeners.size).toBe(0)
  })

  it.each([
    ['list', 'data-hb-row'],
    ['grid', 'data-hb-tile'],
  ])('keeps every checkbox of the %s view showing the selection, also when a click changes nothing', async (mode, item) => {
    localStorage.setItem('hb-files-view-mode', mode)
    const { wrapper, list } = mountView()
    list.mockImplementation(async () => ({ items: [node('a'), node('b'), node('c'), node('d')] as never[], total: 4 }))
    await wrapper.vm.reload(false)
    await flushPromises()
    await wrapper.get('[data-hb-batch-toggle]').trigger('click')
    const box = (id: string) => wrapper.get<HTMLInputElement>(`[${item}="${id}"] [data-hb-row-select]`).element
    const click = async (id: string, shiftKey = false) => {
      box(id).dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, shiftKey }))
      await flushPromises()
    }
    const shown = () => ['a', 'b', 'c', 'd'].filter((id) => box(id).checked)
    const selected = () => [...wrapper.vm.selection.selected.value.keys()].sort()

    await click('a')
    await click('c', true)
    await click('c', true) // already in the range: nothing changes
    expect(selected()).toEqual(['a', 'b', 'c'])
    expect(shown()).toEqual(selected())
    await click('c')
    await click('d')
    expect(selected()).toEqual(['a', 'b', 'd'])
    expect(shown()).toEqual(selected())
  })

  it('keeps the select-all box unticked when a click on an empty folder selects nothing', async () => {
    const { wrapper, list } = mountView()
    list.mockImplementation(async () => ({ items: [], total: 0 }))
    await wrapper.vm.reload(false)
    await flushPromises()
    await wrapper.get('[data-hb-batch-toggle]').trigger('click')
    const box = wrapper.get<HTMLInputElement>('[data-hb-select-all]').element
    box.click()
    await flushPromises()
    expect(box.checked).toBe(false)
  })

  it('shows the error toast and keeps the rows when a silent reload fails', async () => {
    vi.useFakeTimers()
    const { wrapper, list, notify } = mountView()
    await flushPromises()
    list.mockRejectedValueOnce(new Error('offline'))
    notify()
    vi.advanceTimersByTime(250)
    await flushPromises()
    expect(toastManager.toasts[0]).toMatchObject({ title: 'files.toast.loadFailed', description: 'offline', status: 'error' })
    expect(wrapper.findAll('[data-hb-row]').length).toBe(2)
  })
})

describe('HbFilesView actions wiring', () => {
  function mountWithTransfer() {
    let handlers: { hovering(on: boolean): void; drop(selection: unknown): void; error(error: unknown): void } | null = null
    const unsubscribe = vi.fn()
    const transfer = {
      onDrop: vi.fn((h: typeof handlers) => ((handlers = h), unsubscribe)),
    }
    const submit = vi.fn(async () => ({ succeeded: 1, cancelled: 0, failures: [] }))
    const current = vi.fn(async () => ({ items: [{ id: 's1', nodeId: 'f2', status: 'ACTIVE' }] }))
    const list = vi.fn(async () => ({ items: [node('f1'), node('f2')] as never[], total: 2 }))
    const session = {
      api: { files: { list }, shares: { current } },
      refreshQuota: vi.fn(async () => true),
      onFilesChanged: () => () => {},
      uploads: { submit },
      isLoggedIn: { value: true },
      requireLogin: vi.fn(),
    }
    const wrapper = mount(HbFilesView, {
      props: { transfer: transfer as never, baseUrl: 'https://example.test' },
      global: { plugins: [createAppI18n('en')], provide: { [SESSION_KEY as symbol]: session } },
      attachTo: document.body,
    })
    return { wrapper, transfer, unsubscribe, submit, list, current, drop: () => handlers as NonNullable<typeof handlers> }
  }

  it('uploads a window drop into the open folder, marks shared rows and lets go of the drop on unmount', async () => {
    const { wrapper, unsubscribe, submit, list, drop, current } = mountWithTransfer()
    await flushPromises()
    expect(current).toHaveBeenCalledWith(['f1', 'f2'])
    expect(wrapper.get('[data-hb-row="f2"] [data-hb-row-share]').classes()).toContain('text-hb-violet')
    expect(wrapper.get('[data-hb-row="f1"] [data-hb-row-share]').classes()).not.toContain('text-hb-violet')

    drop().hovering(true)
    await nextTick()
    expect(document.querySelector('[data-hb-drop-overlay]')).not.toBeNull()
    drop().hovering(false)
    const selection = { files: [{ source: { path: '/l/a.png', name: 'a.png', size: 1, mimeType: 'image/png' }, path: ['a.png'] }], directories: [] }
    drop().drop(selection)
    await flushPromises()
    expect(submit).toHaveBeenCalledWith(expect.anything(), selection, null)
    expect(list.mock.calls.length).toBeGreaterThanOrEqual(2) // the silent reload after the batch
    expect(toastManager.toasts.some((t) => (t.title as { key?: string }).key === 'files.toast.uploaded')).toBe(true)

    wrapper.unmount()
    expect(unsubscribe).toHaveBeenCalled()
  })
})
