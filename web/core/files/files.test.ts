import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../../config/i18n'
import type { FilesListOptions } from '../api/api'
import { ApiError } from '../api/errors'
import { SESSION_KEY } from '../session/session'
import { toastManager } from '../ui'
import HbMoveDialog from './HbMoveDialog.vue'
import { nodeMedia, listThumb, type FileNode } from './fileNode'
import { loadMoveLevel } from './loadMoveLevel'
import { isForbiddenDestination, isPointlessMove } from './moveRules'
import { moveNodes } from './moveNodes'
import { validateNodeName } from './nameRule'
import { nodeMenuEntries } from './nodeMenu'
import { splitTrail, trailAfterOpening } from './trail'
import { useCursorPagedList, type CursorPage } from './useCursorPagedList'
import { useFilesBrowser } from './useFilesBrowser'
import { effectiveSortOf, parseSort, parseViewMode, useFilesSort, useFilesViewMode } from './viewPrefs'

const reported = vi.hoisted(() => [] as unknown[])
vi.mock('../telemetry/reporter', () => ({
  reportError: (error: unknown, details: unknown) => reported.push([error, details]),
}))

beforeEach(() => {
  localStorage.clear()
  resetI18nForTests()
  reported.length = 0
})
afterEach(() => {
  toastManager.clear()
  vi.useRealTimers()
  document.body.innerHTML = ''
})

function node(id: string, extra: Partial<FileNode> = {}): FileNode {
  return {
    id,
    name: id,
    type: 'FOLDER',
    mimeType: null,
    size: '0',
    parentId: null,
    path: `/${id}`,
    updatedAt: '2026-01-01T00:00:00Z',
    createdAt: '2026-01-01T00:00:00Z',
    ...extra,
  }
}

/** Runs a composable inside a mounted component (for its watchers and unmount hooks). */
function withSetup<T>(fn: () => T): T {
  let out!: T
  mount(defineComponent({ setup: () => ((out = fn()), () => h('i')) }), { global: { plugins: [createAppI18n('en')] } })
  return out
}

describe('stored view mode and sort', () => {
  it.each([
    ['grid', 'grid'],
    ['list', 'list'],
    ['GRID', 'list'],
    [null, 'list'],
  ])('view mode %s reads as %s', (stored, mode) => {
    expect(parseViewMode(stored)).toBe(mode)
  })

  it.each([
    ['{"key":"size","order":"up"}', { key: 'size', order: 'desc' }],
    ['{"key":"name"}', { key: 'name', order: 'asc' }],
    ['{"key":"owner","order":"asc"}', { key: 'createdAt', order: 'asc' }],
    ['{"key":"updatedAt","order":"asc"}', { key: 'updatedAt', order: 'asc' }],
    ['not json', { key: 'createdAt', order: 'desc' }],
    ['null', { key: 'createdAt', order: 'desc' }],
    [null, { key: 'createdAt', order: 'desc' }],
  ])('sort %s reads as %o', (stored, choice) => {
    expect(parseSort(stored)).toEqual(choice)
  })

  it('stores the view mode on change and survives a storage that throws', async () => {
    const mode = withSetup(() => useFilesViewMode())
    mode.value = 'grid'
    await nextTick()
    expect(localStorage.getItem('hb-files-view-mode')).toBe('grid')
    const denied = (): never => {
      throw new Error('denied')
    }
    const spies = [vi.spyOn(localStorage, 'getItem').mockImplementation(denied), vi.spyOn(localStorage, 'setItem').mockImplementation(denied)]
    try {
      const other = withSetup(() => useFilesViewMode())
      expect(other.value).toBe('list')
      other.value = 'grid'
      await nextTick()
    } finally {
      for (const spy of spies) spy.mockRestore()
    }
  })

  it.each([
    [false, 'size', 'size'],
    [true, 'size', 'name'],
    [true, 'updatedAt', 'name'],
    [true, 'createdAt', 'createdAt'],
    [true, 'name', 'name'],
  ] as const)('searching %s with %s sends %s', (searching, key, sent) => {
    expect(effectiveSortOf(key, searching)).toBe(sent)
  })

  it('toggle flips the order of the current key and takes a new key with its default order', async () => {
    localStorage.setItem('hb-files-sort', '{"key":"size","order":"asc"}')
    const searching = ref(true)
    const sort = withSetup(() => useFilesSort(searching))
    expect(sort.effectiveSort.value).toBe('name')
    // The order button while searching by "size" toggles the effective key.
    sort.toggle(sort.effectiveSort.value)
    await nextTick()
    expect(JSON.parse(localStorage.getItem('hb-files-sort') as string)).toEqual({ key: 'name', order: 'asc' })
    sort.toggle('name')
    expect(sort.sortOrder.value).toBe('desc')
    sort.toggle('updatedAt')
    expect([sort.sortKey.value, sort.sortOrder.value]).toEqual(['updatedAt', 'desc'])
    sort.toggle('name')
    expect([sort.sortKey.value, sort.sortOrder.value]).toEqual(['name', 'asc'])
  })
})

describe('useCursorPagedList', () => {
  it('walks forward and back through its cursor history', async () => {
    const pages: Record<string, CursorPage<string>> = {
      first: { items: ['a'], total: 3, nextCursor: 'c2' },
      c2: { items: ['b'], total: 3, nextCursor: 'c3' },
      c3: { items: ['c'], total: 3 },
    }
    const asked: (string | undefined)[] = []
    const list = useCursorPagedList<string>(async (cursor) => (asked.push(cursor), pages[cursor ?? 'first']), vi.fn())
    expect([await list.back(), await list.next()]).toEqual([false, false])
    await list.reset()
    expect([list.canPrevious.value, list.canNext.value]).toEqual([false, true])
    await list.next()
    await list.next()
    expect([list.items.value, list.canPrevious.value, list.canNext.value]).toEqual([['c'], true, false])
    expect(await list.next()).toBe(false)
    await list.refresh(true)
    await list.back()
    expect(list.items.value).toEqual(['b'])
    await list.back()
    expect([list.items.value, list.canPrevious.value]).toEqual([['a'], false])
    expect(asked).toEqual([undefined, 'c2', 'c3', 'c3', 'c2', undefined])
  })

  it('keeps rows on a failure and drops answers of older loads', async () => {
    const onError = vi.fn()
    const answers: ((page: CursorPage<string>) => void)[] = []
    const list = useCursorPagedList<string>(() => new Promise((resolve) => answers.push(resolve)), onError)
    const older = list.reset()
    const newer = list.refresh()
    answers[1]({ items: ['new'], total: 1 })
    answers[0]({ items: ['old'], total: 1, nextCursor: 'x' })
    expect([await older, await newer, list.items.value, list.canNext.value]).toEqual([false, true, ['new'], false])
    const failing = useCursorPagedList<string>(() => Promise.reject(new Error('x')), onError)
    expect(await failing.reset()).toBe(false)
    expect([failing.loading.value, onError.mock.calls.length]).toEqual([false, 1])
  })
})

describe('name rule', () => {
  it.each([
    ['', 'required'],
    ['   ', 'required'],
    ['a'.repeat(256), 'length'],
    ['a'.repeat(255), null],
    ['a/b', 'characters'],
    ['a:b', 'characters'],
    ['a\u0001b', 'characters'],
    ['.', 'dot'],
    ['..', 'dot'],
    ['clips.', 'trailing'],
    ['CON ', 'trailing'],
    ['con.txt', 'reserved'],
    ['LPT1.tar.gz', 'reserved'],
    ['aux', 'reserved'],
    ['COM0', null],
    ['素材 第1集.mov', null],
  ])('%j → %s', (name, code) => {
    expect(validateNodeName(name)).toBe(code)
  })
})

describe('trail, media and menu', () => {
  const a = { id: 'a', name: 'A' }
  const b = { id: 'b', name: 'B' }
  const c = { id: 'c', name: 'C' }
  const d = { id: 'd', name: 'D' }

  it('opens folders into the trail and hides the middle of long trails', () => {
    expect(trailAfterOpening([a, b], c, false)).toEqual([a, b, c])
    expect(trailAfterOpening([a, b, c], a, false)).toEqual([a])
    expect(trailAfterOpening([a, b], c, true)).toEqual([c])
    expect(splitTrail([a, b, c])).toEqual({ first: [a, b, c], hidden: [], last: [] })
    expect(splitTrail([a, b, c, d])).toEqual({ first: [a], hidden: [b], last: [c, d] })
  })

  it.each([
    ['none', null, null, null],
    ['status none', { v: 1, status: 'none' }, null, null],
    ['image', { list: { url: 'l', width: 96, height: 96 }, preview: { url: 'p', width: 400, height: 300 } }, 'l', { src: 'p', width: 400, height: 300, video: false, clip: null }],
    ['list only', { list: { url: 'l', width: 96, height: 96 } }, 'l', { src: 'l', width: 96, height: 96, video: false, clip: null }],
    ['video', { video: { poster: { url: 'v', width: 640, height: 360 }, clip: { url: 'c' } } }, 'v', { src: 'v', width: 640, height: 360, video: true, clip: 'c' }],
    ['poster without url', { video: { poster: { key: 'k' } }, list: { key: 'k' } }, null, null],
  ])('media of a node with %s', (_label, preview, thumb, media) => {
    const n = node('f', { type: 'FILE', preview: preview as FileNode['preview'] })
    expect(listThumb(n)?.src ?? null).toBe(thumb)
    expect(nodeMedia(n)).toEqual(media)
  })

  it.each([
    ['FILE', null, [], ['share', 'copyLink', 'rename', 'move', 'delete']],
    ['FOLDER', null, ['share', 'copyLink'], ['rename', 'move', 'delete']],
    ['FILE', 'system', [], ['share', 'copyLink']],
    ['FILE', 'system', ['share', 'copyLink'], []],
  ] as const)('menu of a %s protected=%s hiding %j', (type, role, hide, entries) => {
    expect(nodeMenuEntries({ type, protectedRole: role }, hide)).toEqual(entries)
  })
})

describe('move rules and moveNodes', () => {
  const A = node('A', { path: '/A' })
  const child = node('A1', { path: '/A/A1', parentId: 'A' })
  const sibling = node('AB', { path: '/AB' })
  const file = node('f', { type: 'FILE', path: '/A/f', parentId: 'A' })

  it.each([
    ['the moved folder itself', A, [A], true],
    ['a folder below it', child, [A], true],
    ['a sibling sharing its name prefix', sibling, [A], false],
    ['any folder when only files move', child, [file], false],
    ['below one of several targets', child, [file, A], true],
  ])('%s', (_label, folder, targets, forbidden) => {
    expect(isForbiddenDestination(folder, targets)).toBe(forbidden)
  })

  it('is pointless only when every target already sits in the destination', () => {
    expect(isPointlessMove([file], 'A')).toBe(true)
    expect(isPointlessMove([node('r')], null)).toBe(true)
    expect(isPointlessMove([file, node('r')], 'A')).toBe(false)
    expect(isPointlessMove([], null)).toBe(false)
  })

  it('moves one node with move and several with moveMany, naming failures after the targets', async () => {
    const api = {
      files: {
        move: vi.fn(async () => ({ name: 'f (moved)' })),
        moveMany: vi.fn(async () => ({
          items: [
            { id: 'f', ok: true, node: { name: 'f' } },
            { id: 'A', ok: false, error: 'NODE_PROTECTED' },
            { id: 'zz', ok: false, error: 'gone' },
          ],
          moved: 1,
        })),
      },
    }
    expect(await moveNodes(api, [file], 'B')).toEqual({ total: 1, moved: 1, failures: [], movedNames: ['f (moved)'] })
    expect(api.files.move).toHaveBeenCalledWith('f', 'B')
    expect(await moveNodes(api, [file, A], null)).toEqual({
      total: 3,
      moved: 1,
      failures: [
        { name: 'A', error: 'NODE_PROTECTED' },
        { name: 'zz', error: 'gone' },
      ],
      movedNames: ['f'],
    })
    expect(api.files.moveMany).toHaveBeenCalledWith(['f', 'A'], null)
    api.files.move.mockRejectedValueOnce(new ApiError(400, 'no'))
    await expect(moveNodes(api, [file], 'B')).rejects.toBeInstanceOf(ApiError)
  })

  it('loads a level in whole answers of 200 until 1,000 folders', async () => {
    const list = vi.fn(async (_parent: string | null | undefined, skip = 0, take = 100) => ({
      items: Array.from({ length: Math.max(0, Math.min(take, 1300 - skip)) }, (_, i) => node(`n${skip + i}`, { type: skip + i === 5 ? 'FILE' : 'FOLDER' })),
      total: 1300,
    }))
    const folders = await loadMoveLevel({ files: { list } as never }, 'p')
    expect(list.mock.calls.map((call) => [call[0], call[1], call[2]])).toEqual([0, 200, 400, 600, 800, 1000].map((skip) => ['p', skip, 200]))
    expect(folders.length).toBe(1199)
  })
})

/** A files API over an in-memory tree, with answers that can be held back. */
function fakeFilesApi(nodes: FileNode[]) {
  const held: { resolve: () => void }[] = []
  let hold = false
  const list = vi.fn(async (parentId?: string | null, skip = 0, take = 100, options: FilesListOptions = {}) => {
    if (hold) await new Promise<void>((resolve) => held.push({ resolve }))
    if (parentId && !nodes.some((n) => n.id === parentId)) throw new ApiError(404, 'Not found', 'NOT_FOUND')
    const searching = options.category !== undefined
    const items = nodes.filter((n) => (searching ? true : (n.parentId ?? null) === (parentId ?? null)))
    const start = options.cursor ? Number(options.cursor) : skip
    const page = items.slice(start, start + take)
    return { items: page as unknown as Record<string, unknown>[], total: items.length, nextCursor: searching && start + take < items.length ? String(start + take) : undefined }
  })
  return {
    api: { files: { list, createFolder: vi.fn(async () => ({})), move: vi.fn(async (id: string) => ({ name: id })), moveMany: vi.fn<(ids: string[], parentId: string | null) => Promise<{ items: { id: string; ok: boolean; node?: Record<string, unknown> }[]; moved: number }>>() } },
    list,
    holdAnswers: (on: boolean) => (hold = on),
    held,
  }
}

describe('useFilesBrowser', () => {
  it('sends the browse and search queries, debounces search by 300 ms and leaves batch mode', async () => {
    vi.useFakeTimers()
    const tree = [node('A'), ...Array.from({ length: 120 }, (_, i) => node(`f${i}`, { type: 'FILE', parentId: 'A' }))]
    const fake = fakeFilesApi(tree)
    const leaveBatch = vi.fn()
    const browser = withSetup(() => useFilesBrowser(fake.api, leaveBatch))
    browser.openFolder({ id: 'A', name: 'A' })
    await flushPromises()
    expect(fake.list.mock.calls.at(-1)).toEqual(['A', 0, 50, { sort: 'createdAt', order: 'desc', foldersFirst: true }])
    await browser.browse.goToPage(3)
    expect(browser.rows.value.map((n) => n.id)).toEqual(tree.slice(101).map((n) => n.id))

    const calls = fake.list.mock.calls.length
    browser.searchText.value = 'f1'
    browser.matchMode.value = 'prefix'
    vi.advanceTimersByTime(299)
    expect(fake.list.mock.calls.length).toBe(calls)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(fake.list.mock.calls.at(-1)).toEqual([null, 0, 50, { q: 'f1', match: 'prefix', category: 'all', cursor: undefined, sort: 'createdAt', order: 'desc' }])
    expect(leaveBatch).toHaveBeenCalled()
    expect(browser.searching.value).toBe(true)
  })

  it('shows the loading line, not an earlier search, until a new search answers', async () => {
    vi.useFakeTimers()
    const fake = fakeFilesApi([node('a'), node('b')])
    const browser = withSetup(() => useFilesBrowser(fake.api, vi.fn()))
    await browser.reload()
    browser.searchText.value = 'a'
    vi.advanceTimersByTime(300)
    await flushPromises()
    expect([browser.loading.value, browser.rows.value.length]).toEqual([false, 2])
    browser.clearSearch()
    vi.advanceTimersByTime(300)
    await flushPromises()
    browser.category.value = 'folder'
    expect(browser.loading.value).toBe(true)
    fake.list.mockRejectedValueOnce(new Error('down'))
    vi.advanceTimersByTime(300)
    await flushPromises()
    expect(browser.loading.value).toBe(false)
  })

  it('restarts search at page 1 with an empty history when the sort changes on page 2', async () => {
    const tree = Array.from({ length: 120 }, (_, i) => node(`f${i}`, { type: 'FILE' }))
    const fake = fakeFilesApi(tree)
    const browser = withSetup(() => useFilesBrowser(fake.api, vi.fn()))
    browser.category.value = 'image'
    await browser.search.reset()
    await browser.search.next()
    expect([browser.search.canPrevious.value, browser.rows.value[0].id]).toEqual([true, 'f50'])
    browser.toggle('name')
    await flushPromises()
    expect(fake.list.mock.calls.at(-1)?.[3]).toMatchObject({ cursor: undefined, sort: 'name', order: 'asc' })
    expect([browser.search.canPrevious.value, browser.rows.value[0].id]).toEqual([false, 'f0'])
  })

  it.each([
    ['browsing a folder', false, 'A', 'info', 'files.toast.folderGone', null],
    ['searching', true, 'A', 'error', 'files.toast.loadFailed', 'A'],
  ])('a 404 while %s', async (_label, searching, folder, status, title, after) => {
    const tree = [node('A'), node('x', { parentId: 'A' })]
    const fake = fakeFilesApi(tree)
    const browser = withSetup(() => useFilesBrowser(fake.api, vi.fn()))
    browser.openFolder({ id: folder, name: folder })
    await flushPromises()
    tree.splice(0, 1) // the folder goes away elsewhere
    if (searching) {
      fake.list.mockRejectedValueOnce(new ApiError(404, 'gone'))
      browser.searchText.value = 'x'
      await browser.search.reset()
    } else {
      await browser.reload(true)
      await flushPromises()
    }
    expect(toastManager.toasts[0]).toMatchObject({ title, status })
    expect(browser.currentFolderId.value).toBe(after)
    if (!searching) expect(browser.trail.value).toEqual([])
  })
})

describe('HbMoveDialog', () => {
  function mountDialog(targets: FileNode[], fake: ReturnType<typeof fakeFilesApi>) {
    return mount(HbMoveDialog, {
      props: { targets, open: true },
      global: { plugins: [createAppI18n('en')], provide: { [SESSION_KEY as symbol]: { api: fake.api } } },
      attachTo: document.body,
    })
  }

  it('disables the moved folder, notes a pointless move and moves into an entered folder', async () => {
    const tree = [node('A', { path: '/A' }), node('B', { path: '/B' }), node('f', { type: 'FILE', path: '/f' })]
    const fake = fakeFilesApi(tree)
    const wrapper = mountDialog([tree[0], tree[2]], fake)
    await flushPromises()
    const button = (id: string) => document.querySelector<HTMLButtonElement>(`[data-hb-move-folder="${id}"]`)
    expect(button('A')?.disabled).toBe(true)
    expect(button('A')?.title).toBe('Cannot move into itself or its own subfolder')
    expect(document.querySelector('[data-hb-move-here]')).not.toBeNull()
    expect(document.querySelector<HTMLButtonElement>('[data-hb-dialog-confirm]')?.disabled).toBe(true)
    button('A')?.click()
    button('B')?.click()
    await flushPromises()
    expect(fake.list.mock.calls.map((call) => call[0])).toEqual([null, 'B'])
    expect(document.querySelector('[data-hb-move-here]')).toBeNull()
    fake.api.files.moveMany.mockResolvedValue({ items: [{ id: 'A', ok: true, node: { name: 'A' } }, { id: 'f', ok: true, node: { name: 'f' } }], moved: 2 })
    document.querySelector<HTMLButtonElement>('[data-hb-dialog-confirm]')?.click()
    await flushPromises()
    expect(fake.api.files.moveMany).toHaveBeenCalledWith(['A', 'f'], 'B')
    const [result, destination, levels] = wrapper.emitted('moved')?.[0] as unknown[]
    expect(result).toMatchObject({ moved: 2, total: 2 })
    expect(destination).toEqual({ id: 'B', name: 'B' })
    expect(levels).toEqual([{ id: 'B', name: 'B' }])
    expect(wrapper.emitted('update:open')?.at(-1)).toEqual([false])
  })

  it('keeps the level the user opened when an older level answer arrives late', async () => {
    const tree = [node('A', { path: '/A' }), node('B', { path: '/B' }), node('A1', { path: '/A/A1', parentId: 'A' })]
    const fake = fakeFilesApi(tree)
    mountDialog([node('f', { type: 'FILE', parentId: 'B' })], fake)
    await flushPromises()
    fake.holdAnswers(true)
    document.querySelector<HTMLButtonElement>('[data-hb-move-folder="A"]')?.click() // slow level A
    await flushPromises()
    document.querySelector<HTMLButtonElement>('[data-hb-move-level=""]')?.click() // back to the root
    await flushPromises()
    fake.holdAnswers(false)
    fake.held[1].resolve() // the root answers first
    await flushPromises()
    fake.held[0].resolve() // then the stale answer of A
    await flushPromises()
    const shown = [...document.querySelectorAll('[data-hb-move-folder]')].map((el) => el.getAttribute('data-hb-move-folder'))
    expect(shown).toEqual(['A', 'B'])
    expect(document.querySelector('[data-hb-move-loading]')).toBeNull()
  })

  it('drops a level answer that arrives after the dialog closed', async () => {
    const answers: { resolve: (value: unknown) => void; reject: (error: unknown) => void }[] = []
    const list = vi.fn(() => new Promise((resolve, reject) => answers.push({ resolve, reject })))
    const fake = { api: { files: { list } } } as unknown as ReturnType<typeof fakeFilesApi>
    const wrapper = mountDialog([node('f', { type: 'FILE', parentId: 'A' })], fake)
    await flushPromises()
    await wrapper.setProps({ open: false })
    answers[0].reject(new Error('socket closed')) // the root listing fails after the close
    await flushPromises()
    expect(reported).toEqual([])

    await wrapper.setProps({ open: true })
    await flushPromises()
    expect(list).toHaveBeenCalledTimes(2)
    expect(document.querySelector('[data-hb-move-loading]')).not.toBeNull()
    expect(document.querySelector('[data-hb-move-error]')).toBeNull()
    answers[1].resolve({ items: [node('A', { path: '/A' })], total: 1 })
    await flushPromises()
    expect([...document.querySelectorAll('[data-hb-move-folder]')].map((el) => el.getAttribute('data-hb-move-folder'))).toEqual(['A'])
  })

  it('ignores a new folder that answers after the dialog closed, also once it opened again', async () => {
    const fake = fakeFilesApi([node('A', { path: '/A' })])
    const created: { resolve: (value: {}) => void; reject: (error: unknown) => void }[] = []
    fake.api.files.createFolder.mockImplementation(() => new Promise((resolve, reject) => created.push({ resolve, reject })))
    const wrapper = mountDialog([node('f', { type: 'FILE', parentId: 'A' })], fake)
    await flushPromises()
    const askFolder = async (name: string) => {
      document.querySelector<HTMLButtonElement>('[data-hb-move-new-folder]')?.click()
      await flushPromises()
      const input = document.querySelector<HTMLInputElement>('[data-hb-move-new-name]') as HTMLInputElement
      input.value = name
      input.dispatchEvent(new Event('input'))
      await nextTick()
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
      await flushPromises()
    }
    await askFolder('Late')
    await wrapper.setProps({ open: false })
    created[0].resolve({})
    await flushPromises()
    expect(fake.list).toHaveBeenCalledTimes(1)

    const reopen = async () => {
      await wrapper.setProps({ open: false })
      await wrapper.setProps({ open: true })
      await flushPromises()
    }
    await reopen()
    await askFolder('Later')
    await reopen()
    await askFolder('Own') // the new opening's own folder, still on its way
    created[1].reject(new Error('socket closed'))
    await flushPromises()
    expect(toastManager.toasts).toEqual([])
    expect(reported).toEqual([])
    expect(fake.api.files.createFolder).toHaveBeenCalledTimes(3)
    expect(fake.list).toHaveBeenCalledTimes(3) // one per opening, no more
    expect(document.querySelector<HTMLInputElement>('[data-hb-move-new-name]')?.value).toBe('Own')
    expect(document.querySelector<HTMLButtonElement>('[data-hb-move-create-cancel]')?.disabled).toBe(true)
  })

  it('refuses a reserved new folder name with a toast and creates a valid one at the level shown', async () => {
    const fake = fakeFilesApi([node('A', { path: '/A' })])
    mountDialog([node('f', { type: 'FILE', parentId: 'A' })], fake)
    await flushPromises()
    document.querySelector<HTMLButtonElement>('[data-hb-move-new-folder]')?.click()
    await flushPromises()
    const input = document.querySelector<HTMLInputElement>('[data-hb-move-new-name]') as HTMLInputElement
    for (const [typed, created] of [
      ['   ', false],
      ['aux', false],
      [' 新建 folder ', true],
    ] as const) {
      input.value = typed
      input.dispatchEvent(new Event('input'))
      await nextTick()
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
      await flushPromises()
      expect(fake.api.files.createFolder.mock.calls.length > 0).toBe(created)
    }
    expect(toastManager.toasts.map((t) => t.title)).toEqual(['files.validation.reserved'])
    expect(fake.api.files.createFolder).toHaveBeenCalledWith('新建 folder', null)
  })
})
