import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../../config/i18n'
import { ApiError } from '../api/errors'
import { SESSION_KEY } from '../session/session'
import { toastManager } from '../ui/toast'
import HbTrashView from './HbTrashView.vue'
import { purgeDescription, runPurge, toggleAll, trimSelection, type PurgeRequest, type TrashRow } from './purge'

beforeEach(() => {
  resetI18nForTests()
  document.body.innerHTML = '<div id="app"></div>'
})

afterEach(() => {
  toastManager.clear()
})

const row = (id: string, changes: Partial<TrashRow> = {}): TrashRow => ({
  id,
  name: `${id}.mov`,
  type: 'FILE',
  size: '1000',
  deletedAt: '2026-12-01T10:00:00.000Z',
  ...changes,
})

function fakeFiles() {
  const answer = { affected: 3, freedBytes: '1536' }
  return {
    purgeTrash: vi.fn(async () => answer),
    purgeTrashBatch: vi.fn(async () => answer),
    purgeTrashAll: vi.fn(async () => answer),
  }
}

describe('purge modes', () => {
  it.each<[PurgeRequest, string, Record<string, unknown>, string, unknown[]]>([
    [{ mode: 'single', target: row('a'), selection: ['b'] }, 'trash.dialog.purgeOne.desc', { name: 'a.mov' }, 'purgeTrash', ['a']],
    [{ mode: 'batch', target: null, selection: ['a', 'b'] }, 'trash.dialog.purgeBatch.desc', { count: 2 }, 'purgeTrashBatch', [['a', 'b']]],
    // The whole bin, whatever the page shows or the selection holds.
    [{ mode: 'all', target: null, selection: ['a'] }, 'trash.dialog.purgeAll.desc', {}, 'purgeTrashAll', []],
  ])('%o', async (request, key, params, operation, args) => {
    expect(purgeDescription(request)).toEqual({ key, params })
    const files = fakeFiles()
    await expect(runPurge({ files } as never, request)).resolves.toEqual({ affected: 3, freedBytes: '1536' })
    const called = Object.entries(files).filter(([, fn]) => fn.mock.calls.length > 0)
    expect(called.map(([name, fn]) => [name, fn.mock.calls[0]])).toEqual([[operation, args]])
  })

  it('refuses a single purge without its item', async () => {
    await expect(runPurge({ files: fakeFiles() } as never, { mode: 'single', target: null, selection: [] })).rejects.toThrow()
  })

  it.each([
    // selected, rows shown, kept after a reload, after the header checkbox
    [['a', 'b'], ['a', 'b', 'c'], ['a', 'b'], ['a', 'b', 'c']],
    [['a', 'b', 'c'], ['a', 'b', 'c'], ['a', 'b', 'c'], []],
    [['x'], ['a'], [], ['a']],
    [[], [], [], []],
  ])('selection %j over rows %j', (selected, rows, kept, toggled) => {
    const shown = rows.map((id) => ({ id }))
    expect([...trimSelection(new Set(selected), shown)]).toEqual(kept)
    expect([...toggleAll(new Set(selected), shown)]).toEqual(toggled)
  })
})

describe('HbTrashView', () => {
  function mountView(files: Record<string, unknown>, refreshQuota = vi.fn(async () => true)) {
    const session = { api: { files }, refreshQuota, onFilesChanged: () => () => {} }
    const wrapper = mount(HbTrashView, {
      attachTo: '#app',
      global: { plugins: [createAppI18n('en')], provide: { [SESSION_KEY as symbol]: session } },
    })
    return { wrapper, refreshQuota }
  }
  const confirm = () => (document.querySelector('[data-hb-dialog-confirm]') as HTMLButtonElement).click()

  it('deletes the selection for good and reports the service count and the freed size', async () => {
    let rows = [row('a'), row('b', { type: 'FOLDER', size: null }), row('c')]
    const files = {
      trash: vi.fn(async () => ({ items: rows, total: rows.length })),
      purgeTrashBatch: vi.fn(async (ids: string[]) => {
        rows = rows.filter((r) => !ids.includes(r.id))
        return { affected: 42, freedBytes: '5242880' }
      }),
    }
    const { wrapper, refreshQuota } = mountView(files)
    await flushPromises()
    expect(wrapper.find('[data-hb-trash-row="b"]').text()).toContain('—')
    await wrapper.find('[data-hb-trash-row="a"] [data-hb-trash-select]').trigger('change')
    await wrapper.find('[data-hb-trash-row="b"] [data-hb-trash-select]').trigger('change')
    await wrapper.find('[data-hb-trash-purge-selected]').trigger('click')
    await flushPromises()
    expect(document.querySelector('.hb-dialog-panel')!.textContent).toContain(
      'Permanently delete 2 selected items and all their contents? This cannot be undone.',
    )
    confirm()
    await flushPromises()
    expect(files.purgeTrashBatch).toHaveBeenCalledWith(['a', 'b'])
    expect(refreshQuota).toHaveBeenCalled()
    expect(wrapper.findAll('[data-hb-trash-row]')).toHaveLength(1)
    expect(wrapper.find('[data-hb-trash-purge-selected]').text()).toContain('(0)')
    expect(toastManager.toasts[0]).toMatchObject({
      title: { key: 'trash.toast.purged', params: { count: 42 } },
      description: { key: 'trash.toast.freed', params: { size: '5.0 MB' } },
      status: 'success',
    })
    wrapper.unmount()
  })

  it('keeps the selection when a purge fails', async () => {
    const files = {
      trash: async () => ({ items: [row('a'), row('b')], total: 2 }),
      purgeTrashBatch: async () => Promise.reject(new ApiError(503, 'busy')),
    }
    const { wrapper, refreshQuota } = mountView(files)
    await flushPromises()
    await wrapper.find('[data-hb-trash-select-all]').trigger('change')
    await wrapper.find('[data-hb-trash-purge-selected]').trigger('click')
    await flushPromises()
    confirm()
    await flushPromises()
    expect(wrapper.find('[data-hb-trash-purge-selected]').text()).toContain('(2)')
    expect(toastManager.toasts[0]).toMatchObject({ title: 'trash.toast.purgeFailed', description: 'busy', status: 'error' })
    expect(refreshQuota).not.toHaveBeenCalled()
    wrapper.unmount()
  })

  it('leaves no selection after a page change', async () => {
    const page = (skip: number) => Array.from({ length: skip === 0 ? 50 : 10 }, (_, i) => row(`r${skip + i}`))
    const files = { trash: vi.fn(async (skip: number) => ({ items: page(skip), total: 60 })) }
    const { wrapper } = mountView(files)
    await flushPromises()
    await wrapper.find('[data-hb-trash-select-all]').trigger('change')
    expect(wrapper.find('[data-hb-trash-purge-selected]').text()).toContain('(50)')
    await wrapper.find('[data-hb-page-next]').trigger('click')
    await flushPromises()
    expect(files.trash).toHaveBeenLastCalledWith(50, 50)
    expect(wrapper.find('[data-hb-trash-purge-selected]').text()).toContain('(0)')
    expect((wrapper.find('[data-hb-trash-select-all]').element as HTMLInputElement).checked).toBe(false)
    wrapper.unmount()
  })

  it('never ticks the select-all box of an empty bin', async () => {
    const { wrapper } = mountView({ trash: async () => ({ items: [], total: 0 }) })
    await flushPromises()
    const box = wrapper.get<HTMLInputElement>('[data-hb-trash-select-all]').element
    box.click()
    await flushPromises()
    expect(box.checked).toBe(false)
    expect(wrapper.get('[data-hb-trash-purge-selected]').text()).toContain('(0)')
    wrapper.unmount()
  })

  it('restores without asking and refreshes the quota; empties the whole bin from any page', async () => {
    let rows = [row('a'), row('b')]
    const files = {
      trash: async () => ({ items: rows, total: rows.length }),
      restore: vi.fn(async (id: string) => {
        rows = rows.filter((r) => r.id !== id)
      }),
      purgeTrashAll: vi.fn(async () => {
        rows = []
        return { affected: 1, freedBytes: 0 }
      }),
    }
    const { wrapper, refreshQuota } = mountView(files)
    await flushPromises()
    await wrapper.find('[data-hb-trash-row="a"] [data-hb-trash-restore]').trigger('click')
    await flushPromises()
    expect(document.querySelector('.hb-dialog-panel')).toBeNull()
    expect(files.restore).toHaveBeenCalledWith('a')
    expect(refreshQuota).toHaveBeenCalledTimes(1)
    expect(toastManager.toasts[0]).toMatchObject({ title: 'trash.toast.restored', description: 'a.mov' })
    await wrapper.find('[data-hb-trash-empty]').trigger('click')
    await flushPromises()
    confirm()
    await flushPromises()
    expect(files.purgeTrashAll).toHaveBeenCalledWith()
    expect(wrapper.find('[data-hb-trash-none]').exists()).toBe(true)
    expect((wrapper.find('[data-hb-trash-empty]').element as HTMLButtonElement).disabled).toBe(true)
    wrapper.unmount()
  })
})
