import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests, translate } from '../../config/i18n'
import type { SelectionFile, UploadSelection } from '../../transfer/adapter'
import { HbToaster, toastManager } from '../ui'
import { draggedNodes, nodesToMove } from './dragRules'
import type { FileNode } from './fileNode'
import { canGeneratePreview, isAutoPreviewEligible } from './previewEligibility'
import { useAutoPreviewQueue } from './useAutoPreviewQueue'
import { useFilesActions, type FilesActionsHost } from './useFilesActions'
import { filterUploadSelection } from './uploadFilter'
import { runUploadFlow, type UploadFlowHost } from './uploadFlow'

beforeEach(() => {
  resetI18nForTests()
})
afterEach(() => {
  toastManager.clear()
  vi.useRealTimers()
})

function node(id: string, extra: Partial<FileNode> = {}): FileNode {
  return { id, name: id, type: 'FILE', mimeType: null, size: '10', parentId: null, path: `/${id}`, updatedAt: '', createdAt: '', ...extra }
}
const folder = (id: string, path: string, parentId: string | null = null, extra: Partial<FileNode> = {}): FileNode =>
  node(id, { type: 'FOLDER', path, parentId, ...extra })

function withSetup<T>(fn: () => T) {
  let out!: T
  const wrapper = mount(defineComponent({ setup: () => ((out = fn()), () => h('i')) }), { global: { plugins: [createAppI18n('en')] } })
  return { out, wrapper }
}

describe('drag targets and refusals', () => {
  // The open folder is /shoot (id "shoot"); rows below it.
  const a = folder('a', '/shoot/a', 'shoot')
  const b = folder('b', '/shoot/b', 'shoot')
  const f1 = node('f1', { parentId: 'shoot', path: '/shoot/f1' })
  const f2 = node('f2', { parentId: 'shoot', path: '/shoot/f2' })
  const system = folder('sys', '/shoot/sys', 'shoot', { protectedRole: 'app-data' })
  const aChild = folder('a1', '/shoot/a/a1', 'a')
  const shoot = folder('shoot', '/shoot', null)
  const ab = folder('ab', '/shoot/ab', 'shoot') // a sibling whose path starts with "a"

  it.each([
    ['a file onto a folder', f1, [], b, ['f1']],
    ['a file onto a file', f1, [], f2, []],
    ['a folder onto itself', a, [], a, []],
    ['a folder onto its own subfolder', a, [], aChild, []],
    ['a folder onto a sibling whose path shares its prefix', a, [], ab, ['a']],
    ['anything onto its current parent', f1, [], shoot, []],
    ['the selection, the target itself left out', f1, [f1, f2, b], b, ['f1', 'f2']],
    ['a selected folder dropped into the subfolder of another selected folder', f1, [f1, a], aChild, []],
    ['a selection holding a protected folder moves the rest', f1, [f1, system, f2], b, ['f1', 'f2']],
    ['a dragged node outside the selection goes alone', f1, [f2, b], a, ['f1']],
    ['no target at all', f1, [], null, []],
  ])('%s', (_label, dragged, selection, target, moved) => {
    const carried = draggedNodes(dragged, selection)
    expect(nodesToMove(dragged, carried, target).map((n) => n.id)).toEqual(moved)
  })

  it('carries the selection only when the dragged node is among several selected', () => {
    expect(draggedNodes(f1, [f1]).map((n) => n.id)).toEqual(['f1'])
    expect(draggedNodes(f1, [f1, system, f2]).map((n) => n.id)).toEqual(['f1', 'f2'])
  })
})

describe('preview eligibility', () => {
  it.each([
    ['a video without a preview', { mimeType: 'video/mp4', size: '2147483648' }, true, true],
    ['a video just above 2 GiB', { mimeType: 'video/mp4', size: '2147483649' }, true, false],
    ['an image at 64 MiB', { mimeType: 'image/png', size: '67108864' }, true, true],
    ['an image above 64 MiB', { mimeType: 'image/jpeg', size: '67108865' }, true, false],
    ['an SVG', { mimeType: 'image/svg+xml', size: '10' }, false, false],
    ['a size that is not a number', { mimeType: 'image/png', size: 'many' }, true, false],
    ['a file whose generation left a "none" record', { mimeType: 'image/png', preview: { v: 1, status: 'none' } }, true, false],
    ['a file with a list thumbnail', { mimeType: 'image/png', preview: { list: { url: 'https://x/l.webp' } } }, false, false],
    ['a text file', { mimeType: 'text/plain' }, false, false],
    ['a folder', { type: 'FOLDER' as const, mimeType: 'video/mp4' }, false, false],
  ])('%s', (_label, extra, manual, automatic) => {
    const n = node('n', extra as Partial<FileNode>)
    expect([canGeneratePreview(n), isAutoPreviewEligible(n)]).toEqual([manual, automatic])
  })
})

describe('automatic preview queue', () => {
  function setup(initial: FileNode[]) {
    const rows = ref<FileNode[]>(initial)
    const runs: { id: string; finish: () => void; fail: () => void }[] = []
    const run = vi.fn(
      (n: FileNode) =>
        new Promise<void>((resolve, reject) => {
          runs.push({ id: n.id, finish: resolve, fail: () => reject(new Error('broken')) })
        }),
    )
    const onIdle = vi.fn()
    const { out, wrapper } = withSetup(() => useAutoPreviewQueue(rows, run, onIdle))
    return { rows, runs, run, onIdle, remaining: out.remaining, wrapper }
  }
  const img = (id: string, extra: Partial<FileNode> = {}) => node(id, { mimeType: 'image/png', ...extra })

  it('runs eligible rows one at a time in row order and counts what is left', async () => {
    const q = setup([img('i1'), node('t1', { mimeType: 'text/plain' }), img('i2'), node('v1', { mimeType: 'video/mp4' })])
    expect(q.runs.map((r) => r.id)).toEqual(['i1'])
    expect(q.remaining.value).toBe(3)
    q.runs[0].finish()
    await flushPromises()
    expect(q.runs.map((r) => r.id)).toEqual(['i1', 'i2'])
    expect(q.remaining.value).toBe(2)
    q.runs[1].fail() // a failure moves on like a success
    await flushPromises()
    expect(q.runs.map((r) => r.id)).toEqual(['i1', 'i2', 'v1'])
    expect(q.onIdle).not.toHaveBeenCalled()
    q.runs[2].finish()
    await flushPromises()
    expect([q.remaining.value, q.onIdle.mock.calls.length]).toEqual([0, 1])
  })

  it('judges queued nodes on their current rows and queues each node once', async () => {
    const q = setup([img('i1'), img('i2'), img('i3')])
    expect(q.remaining.value).toBe(3)
    // i2 got a preview elsewhere, i3 left the page, i4 arrived; i1 reloads still without a preview.
    q.rows.value = [img('i1'), img('i2', { preview: { v: 1, status: 'none' } }), img('i4')]
    await nextTick()
    expect(q.remaining.value).toBe(2)
    q.runs[0].finish()
    await flushPromises()
    expect(q.runs.map((r) => r.id)).toEqual(['i1', 'i4'])
    // The node in progress stops counting once its row has a preview.
    q.rows.value = [img('i1', { preview: { v: 1, status: 'none' } }), img('i4', { preview: { list: { url: 'https://x/l' } } })]
    await nextTick()
    expect(q.remaining.value).toBe(0)
    q.runs[1].finish()
    await flushPromises()
    expect(q.runs.map((r) => r.id)).toEqual(['i1', 'i4'])
    expect(q.onIdle).toHaveBeenCalledTimes(1)
  })

  it('stops and forgets the queue when the page goes away', async () => {
    const q = setup([img('i1'), img('i2')])
    q.wrapper.unmount()
    q.runs[0].finish()
    await flushPromises()
    expect([q.run.mock.calls.length, q.remaining.value, q.onIdle.mock.calls.length]).toEqual([1, 0, 0])
  })
})

const file = (...path: string[]): SelectionFile => ({ source: { path: `/local/${path.join('/')}`, name: path.at(-1) as string, size: 1, mimeType: null }, path })

describe('upload filter', () => {
  it.each([
    [
      'a folder ending in a period takes its files along as one rejection',
      { directories: [['clips.']], files: Array.from({ length: 10 }, (_, i) => file('clips.', `f${i}.mov`)) },
      { directories: [], files: [] },
      [{ path: 'clips.', error: 'trailing' }],
    ],
    [
      'a reserved folder below a good one keeps the good one',
      { directories: [['a'], ['a', 'con']], files: [file('a', 'con', 'b.txt'), file('a', 'ok.txt')] },
      { directories: [['a']], files: [['a', 'ok.txt']] },
      [{ path: 'a/con', error: 'reserved' }],
    ],
    [
      'picked files are judged on their own names',
      { directories: [], files: [file('good.png'), file('bad|name.png'), file('LPT1.tar.gz')] },
      { directories: [], files: [['good.png']] },
      [
        { path: 'bad|name.png', error: 'characters' },
        { path: 'LPT1.tar.gz', error: 'reserved' },
      ],
    ],
  ])('%s', (_label, selection, accepted, rejected) => {
    const result = filterUploadSelection(selection as UploadSelection)
    expect({ directories: result.accepted.directories, files: result.accepted.files.map((f) => f.path) }).toEqual(accepted)
    expect(result.rejected).toEqual(rejected)
  })
})

describe('upload flow', () => {
  function host(result: Partial<Awaited<ReturnType<UploadFlowHost['submit']>>> | Error) {
    return {
      transfer: {} as UploadFlowHost['transfer'],
      submit: vi.fn(async () => {
        if (result instanceof Error) throw result
        return { succeeded: 0, cancelled: 0, failures: [], ...result }
      }),
      folderId: () => 'here',
      alive: () => true,
      reload: vi.fn(async () => true),
      refreshQuota: vi.fn(async () => true),
      signedIn: () => true,
      askSignIn: vi.fn(),
    } satisfies UploadFlowHost
  }
  const text = (value: unknown): string => (typeof value === 'function' ? value() : JSON.stringify(value))

  it('shows only the skipped toast when nothing is left to upload', async () => {
    const h = host({})
    await runUploadFlow(h, { directories: [['clips.']], files: [file('clips.', 'a.mov')] })
    expect(h.submit).not.toHaveBeenCalled()
    expect(toastManager.toasts.map((t) => t.title)).toEqual([{ key: 'files.toast.uploadSkipped', params: { count: 1 } }])
    createAppI18n('en')
    expect(text(toastManager.toasts[0].description)).toBe(`clips.：${translate('files.validation.trailing')}`)
  })

  it('lists three failures, counts the rest, and reloads with the quota', async () => {
    const failures = Array.from({ length: 5 }, (_, i) => ({ path: `d/f${i}`, error: `e${i}` }))
    const h = host({ succeeded: 2, failures })
    await runUploadFlow(h, { directories: [['d']], files: [file('d', 'x')] })
    expect(h.submit).toHaveBeenCalledWith(h.transfer, expect.anything(), 'here')
    const failed = toastManager.toasts.find((t) => (t.title as { key: string }).key === 'files.toast.uploadFailed')
    createAppI18n('en')
    expect(text(failed?.description).split('\n')).toEqual(['d/f0：e0', 'd/f1：e1', 'd/f2：e2', translate('files.toast.moreFailures', { count: 2 })])
    expect(toastManager.toasts.some((t) => (t.title as { key: string }).key === 'files.toast.uploaded')).toBe(true)
    expect([h.reload.mock.calls.length, h.refreshQuota.mock.calls.length]).toEqual([1, 1])
  })

  it('while nobody is signed in asks for a sign-in and hands nothing on, picked or dropped', async () => {
    const h = { ...host({}), signedIn: () => false }
    await runUploadFlow(h, { directories: [], files: [file('a.mov')] })
    expect([h.submit.mock.calls.length, h.askSignIn.mock.calls.length, toastManager.toasts.length]).toEqual([0, 1, 0])
    const pick = vi.fn(async () => ({ directories: [], files: [file('a.mov')] }))
    const actions = useFilesActions({
      api: {} as FilesActionsHost['api'],
      transfer: () => ({ pick, pickDirectory: pick }) as unknown as UploadFlowHost['transfer'],
      submit: h.submit,
      refreshQuota: h.refreshQuota,
      folderId: () => null,
      rows: () => [],
      reload: h.reload,
      alive: () => true,
      clearHover: () => {},
      rememberShare: () => {},
      signedIn: () => false,
      askSignIn: h.askSignIn,
    })
    await actions.pickAndUpload('files')
    await actions.pickAndUpload('directory')
    // No file dialog opens for nobody.
    expect([pick.mock.calls.length, h.submit.mock.calls.length, h.askSignIn.mock.calls.length]).toEqual([0, 0, 3])
  })

  it('ends an upload of folders only with the folder toast, and a failed folder creation with its error', async () => {
    const h = host({})
    await runUploadFlow(h, { directories: [['empty']], files: [] })
    expect(toastManager.toasts.map((t) => t.title)).toEqual(['files.toast.folderCreated'])
    toastManager.clear()
    const broken = host(new Error('no room'))
    await runUploadFlow(broken, { directories: [['x']], files: [] })
    expect(toastManager.toasts.map((t) => [t.title, t.description])).toEqual([['files.toast.createFailed', 'no room']])
    expect(broken.reload).not.toHaveBeenCalled()
  })
})

describe('node actions', () => {
  function setup(overrides: Partial<FilesActionsHost['api']['files']> = {}) {
    const files = {
      createFolder: vi.fn(async () => ({})),
      rename: vi.fn(async (_id: string, name: string) => ({ name })),
      remove: vi.fn(async () => ({})),
      accessUrl: vi.fn(async () => ({ url: 'https://objects.test/a', expiresIn: 3600 })),
      ...overrides,
    }
    const host = {
      api: { files } as unknown as FilesActionsHost['api'],
      transfer: () => null,
      submit: vi.fn(),
      refreshQuota: vi.fn(async () => true),
      folderId: () => 'here',
      rows: () => [],
      reload: vi.fn(async () => true),
      alive: () => true,
      clearHover: () => {},
      rememberShare: () => {},
      signedIn: () => true,
      askSignIn: vi.fn(),
    } satisfies FilesActionsHost
    return { files, host, actions: useFilesActions(host) }
  }

  it('keeps the dialog open on a bad name and sends nothing for an unchanged one', async () => {
    const { files, actions } = setup()
    actions.openRename(node('n', { name: 'cut.mov' }))
    actions.renameDialog.name = 'cut?.mov'
    await actions.confirmRename()
    expect([actions.renameDialog.open, toastManager.toasts[0].title]).toEqual([true, 'files.validation.characters'])
    actions.renameDialog.name = '  cut.mov '
    await actions.confirmRename()
    expect(actions.renameDialog.open).toBe(false)
    expect(files.rename).not.toHaveBeenCalled()
  })

  it('creates a folder in the open folder and reloads silently', async () => {
    const { files, host, actions } = setup()
    actions.openNewFolder()
    actions.folderDialog.name = ' Dailies '
    await actions.confirmNewFolder()
    expect(files.createFolder).toHaveBeenCalledWith('Dailies', 'here')
    expect(host.reload).toHaveBeenCalled()
    expect(toastManager.toasts[0]).toMatchObject({ title: 'files.toast.folderCreated', description: 'Dailies', status: 'success' })
  })

  it('shows a name that reads like a message key as it stands, never translated', async () => {
    document.body.innerHTML = '<div id="app"></div>'
    const toaster = mount(HbToaster, { global: { plugins: [createAppI18n('zh-CN')] }, attachTo: '#app' })
    try {
      const { actions } = setup()
      actions.openNewFolder()
      actions.folderDialog.name = 'common.cancel'
      await actions.confirmNewFolder()
      await nextTick()
      const toast = document.querySelector('[data-hb-toast="success"]')!
      expect(toast.querySelector('[data-hb-toast-title]')!.textContent).toBe(translate('files.toast.folderCreated'))
      expect(toast.querySelector('[data-hb-toast-description]')!.textContent!.trim()).toBe('common.cancel')
    } finally {
      toaster.unmount()
      document.body.innerHTML = ''
    }
  })

  it.each([
    ['an expiring address', { url: 'https://objects.test/a', expiresIn: 3600 }, { key: 'files.toast.linkCopiedTemporary', params: { minutes: 60 } }],
    ['an address without expiry', { url: 'https://objects.test/a' }, 'files.toast.linkCopied'],
  ])('copies %s with its toast', async (_label, answer, title) => {
    const written: string[] = []
    vi.stubGlobal('navigator', { clipboard: { write: undefined, writeText: async (value: string) => void written.push(value) } })
    try {
      const { actions } = setup({ accessUrl: vi.fn(async () => answer) as never })
      await actions.copyLink(node('n', { name: 'cut.mov' }))
      expect(written).toEqual(['https://objects.test/a'])
      expect(toastManager.toasts[0]).toMatchObject({ title, description: 'cut.mov', status: 'success' })
    } finally {
      vi.unstubAllGlobals()
    }
  })
})
