import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createAppI18n, resetI18nForTests } from '../../config/i18n'
import { ApiError } from '../api/errors'
import { SESSION_KEY } from '../session/session'
import { toastManager } from '../ui/toast'
import { copyText } from './copyText'
import HbShareDialog from './HbShareDialog.vue'
import HbSharesView from './HbSharesView.vue'
import SharesPage from '../pages/SharesPage.vue'
import { TRANSFER_KEY } from '../transferKey'
import {
  changePasswordMode,
  freshShareForm,
  regeneratePassword,
  shareRequest,
  typedPassword,
  type ShareForm,
} from './shareForm'
import {
  buildShareLink,
  isLiveShareStatus,
  pickSimpleShareCode,
  randomShareCode,
  reportShareError,
  shareStatusClass,
  shareStatuses,
  simpleShareCodes,
  type ShareRecord,
} from './shareModel'
import { shareCopyProducer } from './sharesPageActions'
import { webAppOrigin } from './webAppOrigin'

const reported = vi.hoisted(() => [] as unknown[])
vi.mock('../telemetry/reporter', () => ({
  reportError: (error: unknown, details: unknown) => reported.push([error, details]),
}))

beforeEach(() => {
  resetI18nForTests()
  createAppI18n('en')
  reported.length = 0
  document.body.innerHTML = '<div id="app"></div>'
})

afterEach(() => {
  toastManager.clear()
  vi.useRealTimers()
})

const toastTitles = (): unknown[] => toastManager.toasts.map((t) => t.title)

describe('share statuses and links', () => {
  it.each([
    ['PENDING', true, 'hb-cyan'],
    ['ACTIVE', true, 'hb-success'],
    ['EXPIRED', false, 'text-hb-muted'],
    ['REVOKED', false, 'text-hb-muted'],
    ['BLOCKED', false, 'hb-danger'],
    ['SOURCE_MISSING', false, 'hb-danger'],
  ])('%s: live %s, badge %s', (status, live, colour) => {
    expect(isLiveShareStatus(status)).toBe(live)
    expect(shareStatusClass(status)).toContain(colour)
  })

  it('keeps the filter order of the statuses', () => {
    expect(shareStatuses).toEqual(['PENDING', 'ACTIVE', 'EXPIRED', 'REVOKED', 'BLOCKED', 'SOURCE_MISSING'])
  })

  it.each([
    ['https://web.example', 'AbC_-9', 'https://web.example/shares/AbC_-9'],
    ['https://web.example/', 'a b', 'https://web.example/shares/a%20b'],
    ['https://web.example/app/terms', 'x/y?z#w', 'https://web.example/shares/x%2Fy%3Fz%23w'],
    ['https://127.0.0.1', 'tok%', 'https://127.0.0.1/shares/tok%25'],
  ])('link on %s for %j', (origin, token, link) => {
    expect(buildShareLink(origin, token)).toBe(link)
  })

  it('takes the web app origin from the edition terms page', () => {
    expect(webAppOrigin({ legal: { terms: 'https://www.example.cn/legal/terms', privacy: '', consumer: '' } })).toBe(
      'https://www.example.cn',
    )
  })
})

describe('share codes', () => {
  it('makes six random digits from the cryptographic source', () => {
    const spy = vi.spyOn(crypto, 'getRandomValues').mockImplementation((array) => {
      ;(array as Uint32Array).set([10, 21, 32, 4294967295, 5, 99])
      return array
    })
    expect(randomShareCode()).toBe('012559')
    spy.mockRestore()
    for (let i = 0; i < 20; i++) expect(randomShareCode()).toMatch(/^\d{6}$/)
  })

  it('never picks the simple code already shown', () => {
    for (const current of simpleShareCodes) {
      for (let i = 0; i < 30; i++) {
        const next = pickSimpleShareCode(current)
        expect(next).not.toBe(current)
        expect(simpleShareCodes).toContain(next)
      }
    }
    const spy = vi.spyOn(crypto, 'getRandomValues').mockImplementation((array) => {
      ;(array as Uint32Array).set([7 + 7 * 3])
      return array
    })
    // 28 % 7 candidates = index 0 of the list without the current code.
    expect(pickSimpleShareCode('515151')).toBe('909090')
    spy.mockRestore()
  })
})

describe('share form', () => {
  const form = (changes: Partial<ShareForm>): ShareForm => ({ ...freshShareForm(), password: '123456', ...changes })

  it('switches password modes, and a repeated mode changes nothing', () => {
    const f = form({})
    changePasswordMode(f, 'simple')
    const simple = f.password
    expect(simpleShareCodes).toContain(simple)
    changePasswordMode(f, 'simple')
    expect(f.password).toBe(simple)
    for (let i = 0; i < 20; i++) {
      const shown = f.password
      regeneratePassword(f)
      expect(f.password).not.toBe(shown)
    }
    changePasswordMode(f, 'none')
    expect(f.password).toBe('')
    regeneratePassword(f)
    expect(f.password).toBe('')
    changePasswordMode(f, 'random')
    expect(f.password).toMatch(/^\d{6}$/)
  })

  it.each([
    ['12-34 ab56', '123456'],
    ['1 2 3 4 5 6 7 8', '123456'],
    ['abc', ''],
    ['０１２', ''],
  ])('typing %j keeps %j', (typed, kept) => {
    expect(typedPassword(typed)).toBe(kept)
  })

  const start = '2030-05-01T10:00'
  const startIso = new Date(start).toISOString()
  it.each<[string, Partial<ShareForm>, string | Record<string, unknown>]>([
    ['defaults: no times, downloads', {}, { password: '123456', expiresAt: null, allowDownload: true }],
    ['no password', { passwordMode: 'none', password: '' }, { password: null, expiresAt: null, allowDownload: true }],
    ['short password', { password: '12345' }, 'shares.validation.passwordInvalid'],
    ['scheduled start without a date', { startsMode: 'scheduled', startsAt: '' }, 'shares.validation.invalid'],
    ['scheduled expiry without a date', { expiresMode: 'scheduled', expiresAt: ' ' }, 'shares.validation.invalid'],
    ['a date that is no date', { expiresMode: 'scheduled', expiresAt: 'soon' }, 'shares.validation.invalid'],
    ['expiry in the same minute', { startsMode: 'scheduled', startsAt: start, expiresMode: 'scheduled', expiresAt: start }, 'shares.validation.timeOrder'],
    ['expiry before the start', { startsMode: 'scheduled', startsAt: start, expiresMode: 'scheduled', expiresAt: '2030-05-01T09:59' }, 'shares.validation.timeOrder'],
    ['start only', { startsMode: 'scheduled', startsAt: start, allowDownload: false }, { startsAt: startIso, expiresAt: null, allowDownload: false }],
    ['an expiry in the past goes as it is', { expiresMode: 'scheduled', expiresAt: '2001-01-01T00:00' }, { expiresAt: new Date('2001-01-01T00:00').toISOString() }],
    // A start chosen and then set back to "now" sends no start.
    ['start back to now', { startsMode: 'now', startsAt: start }, { expiresAt: null }],
  ])('%s', (_name, changes, expected) => {
    const result = shareRequest(form(changes), 'n1')
    if (typeof expected === 'string') {
      expect(result).toEqual({ ok: false, messageKey: expected })
      return
    }
    expect(result.ok).toBe(true)
    if (!result.ok) return
    expect(result.body).toMatchObject({ nodeId: 'n1', ...expected })
    expect('startsAt' in result.body).toBe(changes.startsMode === 'scheduled')
  })
})

describe('copyText', () => {
  function fakeClipboard(options: { writeFails?: boolean; textFails?: boolean } = {}) {
    const events: string[] = []
    const written: string[] = []
    const clipboard = {
      write: vi.fn(async (items: ClipboardItem[]) => {
        events.push('write')
        if (options.writeFails) throw new Error('write refused')
        const blob = (await items[0].getType('text/plain')) as Blob
        written.push(await blob.text())
      }),
      writeText: vi.fn(async (text: string) => {
        events.push('writeText')
        if (options.textFails) throw new Error('writeText refused')
        written.push(text)
      }),
    }
    return { clipboard, events, written }
  }

  it('starts the write inside the gesture, before the text arrives', async () => {
    const { clipboard, events, written } = fakeClipboard()
    let resolve!: (text: string) => void
    const copying = copyText(
      () =>
        new Promise<string>((r) => {
          resolve = r
        }),
      clipboard,
    )
    // Nothing was awaited yet: the write call already happened.
    expect(events).toEqual(['write'])
    resolve('515151')
    await expect(copying).resolves.toBe('515151')
    expect(written).toEqual(['515151'])
    expect(clipboard.writeText).not.toHaveBeenCalled()
  })

  it.each([
    ['item refused, plain text taken', { writeFails: true }, 'ok', ['write', 'writeText']],
    ['both refused: the first error', { writeFails: true, textFails: true }, 'write refused', ['write', 'writeText']],
  ])('%s', async (_name, options, outcome, calls) => {
    const { clipboard, events } = fakeClipboard(options)
    const copying = copyText(async () => 'text', clipboard)
    if (outcome === 'ok') await expect(copying).resolves.toBe('text')
    else await expect(copying).rejects.toThrow(outcome)
    expect(events).toEqual(calls)
  })

  it('lets a producer failure through, not the clipboard error', async () => {
    const { clipboard, written } = fakeClipboard()
    await expect(copyText(() => Promise.reject(new Error('no password')), clipboard)).rejects.toThrow('no password')
    expect(written).toEqual([])
  })

  it('writes plain text where clipboard items do not exist', async () => {
    const saved = globalThis.ClipboardItem
    // @ts-expect-error the engine without clipboard items
    delete globalThis.ClipboardItem
    try {
      const { clipboard, events } = fakeClipboard()
      await expect(copyText(async () => 'plain', clipboard)).resolves.toBe('plain')
      expect(events).toEqual(['writeText'])
    } finally {
      globalThis.ClipboardItem = saved
    }
  })
})

describe('shares page copies and errors', () => {
  const api = (password: unknown) => ({ shares: { copyCredentials: vi.fn(async () => ({ password })) } })

  it.each([
    ['link', '246810', 'https://web.example/shares/t%201'],
    ['password', '246810', '246810'],
    ['combined', '246810', 'Share link: https://web.example/shares/t%201\nAccess password: 246810'],
  ] as const)('%s', async (kind, password, text) => {
    const fake = api(password)
    await expect(shareCopyProducer(fake as never, 'https://web.example', { id: 's1', token: 't 1' }, kind)()).resolves.toBe(text)
    expect(fake.shares.copyCredentials).toHaveBeenCalledTimes(kind === 'link' ? 0 : 1)
  })

  it.each([[undefined], [null], ['']])('a password the service cannot give back (%j) fails with the reason', async (password) => {
    const producer = shareCopyProducer(api(password) as never, 'https://web.example', { id: 's1', token: 't' }, 'password')
    await expect(producer()).rejects.toThrow('The old password cannot be recovered. Create a new link instead.')
  })

  it('reports only failures that are not service errors', () => {
    reportShareError(new ApiError(500, 'boom', 'X'))
    reportShareError('plain text')
    expect(reported).toHaveLength(1)
    const [error, details] = reported[0] as [Error, unknown]
    expect(error).toBeInstanceOf(Error)
    expect(error.message).toBe('plain text')
    expect(details).toEqual({ source: 'feature:shares' })
  })
})

function share(changes: Partial<ShareRecord>): ShareRecord {
  return {
    id: 's1',
    token: 'tok',
    nodeId: 'n1',
    rootType: 'FILE',
    rootName: 'clip.mov',
    path: '/clip.mov',
    status: 'ACTIVE',
    hasPassword: true,
    password: '135790',
    allowDownload: true,
    expiresAt: null,
    viewCount: 0,
    downloadCount: 0,
    ...changes,
  }
}

function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok
    reject = fail
  })
  return { promise, resolve, reject }
}

describe('HbShareDialog', () => {
  function mountDialog(api: Record<string, unknown>) {
    return mount(HbShareDialog, {
      props: { baseUrl: 'https://web.example', target: { id: 'n1', name: 'clip.mov', type: 'FILE' }, open: true },
      attachTo: '#app',
      global: { plugins: [createAppI18n('en')], provide: { [SESSION_KEY as symbol]: { api: { shares: api } } } },
    })
  }
  const q = (css: string) => document.querySelector(css)

  it('opens on the note, creates a share and shows it in the list', async () => {
    let live: ShareRecord[] = []
    const create = vi.fn(async () => {
      live = [share({ id: 's9', password: '111222' })]
      return live[0]
    })
    const wrapper = mountDialog({ activeForNode: vi.fn(async () => ({ items: live })), create })
    await flushPromises()
    expect(q('[data-hb-share-none]')!.textContent).toContain('No active shares. Create one below.')
    ;(q('[data-hb-share-create-another]') as HTMLButtonElement).click()
    await flushPromises()
    const input = q('[data-hb-share-password-input]') as HTMLInputElement
    input.value = '11-12 22x'
    input.dispatchEvent(new Event('input'))
    await flushPromises()
    expect(input.value).toBe('111222')
    ;(q('[data-hb-dialog-confirm]') as HTMLButtonElement).click()
    await flushPromises()
    expect(create).toHaveBeenCalledWith({ nodeId: 'n1', password: '111222', expiresAt: null, allowDownload: true })
    expect(q('[data-hb-share-card="s9"]')).not.toBeNull()
    expect(q('[data-hb-share-password]')!.textContent).toContain('111222')
    expect(wrapper.emitted('saved')).toEqual([[live[0]]])
    expect(toastTitles()).toEqual(['shares.toast.created'])
    wrapper.unmount()
  })

  it('keeps the confirm disabled while a scheduled start has no date', async () => {
    const wrapper = mountDialog({ activeForNode: async () => ({ items: [] }), create: vi.fn() })
    await flushPromises()
    ;(q('[data-hb-share-create-another]') as HTMLButtonElement).click()
    await flushPromises()
    ;(q('[data-hb-share-starts="scheduled"]') as HTMLInputElement).click()
    await flushPromises()
    expect((q('[data-hb-dialog-confirm]') as HTMLButtonElement).disabled).toBe(true)
    wrapper.unmount()
  })

  it.each([
    // when the dialog closes, live list loads in all (the first on opening)
    ['while the creation runs', 'create', 1],
    ['while the live list reloads after it', 'reload', 2],
  ])('ignores a creation when the dialog closes %s', async (_label, closeDuring, loads) => {
    const answer = deferred<ShareRecord>()
    const reload = deferred<{ items: ShareRecord[] }>()
    const create = vi.fn(() => answer.promise)
    const activeForNode = vi.fn().mockResolvedValueOnce({ items: [] }).mockReturnValueOnce(reload.promise)
    const wrapper = mountDialog({ activeForNode, create })
    await flushPromises()
    ;(q('[data-hb-share-create-another]') as HTMLButtonElement).click()
    await flushPromises()
    ;(q('[data-hb-dialog-confirm]') as HTMLButtonElement).click()
    expect(create).toHaveBeenCalledTimes(1)
    if (closeDuring === 'reload') {
      answer.resolve(share({}))
      await flushPromises()
    }
    await wrapper.setProps({ open: false })
    answer.resolve(share({}))
    reload.resolve({ items: [share({})] })
    await flushPromises()
    // The late answer is dropped: no event, no toast, and no further reload of the live list.
    expect(wrapper.emitted('saved')).toBeUndefined()
    expect(toastTitles()).toEqual([])
    expect(activeForNode).toHaveBeenCalledTimes(loads)
    wrapper.unmount()
  })

  it('shows the legacy note and allows only the link copy for a password it cannot show', async () => {
    const wrapper = mountDialog({ activeForNode: async () => ({ items: [share({ password: undefined })] }), create: vi.fn() })
    await flushPromises()
    expect(q('[data-hb-share-legacy]')).not.toBeNull()
    const disabled = [...document.querySelectorAll<HTMLButtonElement>('[data-hb-share-copy]')].map((b) => [
      b.dataset.hbShareCopy,
      b.disabled,
    ])
    expect(disabled).toEqual([
      ['link', false],
      ['password', true],
      ['combined', true],
    ])
    wrapper.unmount()
  })

  it('shows a failed live list inside the dialog', async () => {
    const wrapper = mountDialog({ activeForNode: async () => Promise.reject(new ApiError(404, 'Node not found')), create: vi.fn() })
    await flushPromises()
    expect(q('[data-hb-share-error]')!.textContent).toContain('Node not found')
    wrapper.unmount()
  })
})

describe('HbSharesView', () => {
  const counts = { ALL: 4, PENDING: 0, ACTIVE: 1, EXPIRED: 1, REVOKED: 1, BLOCKED: 0, SOURCE_MISSING: 1 }

  function mountView(shares: Record<string, unknown>) {
    return mount(HbSharesView, {
      props: { baseUrl: 'https://web.example', transfer: null },
      attachTo: '#app',
      global: { plugins: [createAppI18n('en')], provide: { [SESSION_KEY as symbol]: { api: { shares, files: {} } } } },
    })
  }

  it('opens on active shares with every count, and "all" sends no status', async () => {
    const list = vi.fn(async (status?: string) => ({
      items: status ? [share({})] : [share({}), share({ id: 's2', status: 'EXPIRED' })],
      total: status ? 1 : 2,
      counts,
    }))
    const wrapper = mountView({ list })
    await flushPromises()
    expect(list).toHaveBeenCalledWith('ACTIVE', 0, 50)
    const chips = wrapper.findAll('[data-hb-share-filter]').map((c) => c.text())
    expect(chips).toEqual(['All 4', 'Scheduled 0', 'Active 1', 'Expired 1', 'Revoked 1', 'Blocked 0', 'Source deleted 1'])
    await wrapper.find('[data-hb-share-filter="ALL"]').trigger('click')
    await flushPromises()
    expect(list).toHaveBeenLastCalledWith(undefined, 0, 50)
    expect(wrapper.findAll('[data-hb-share-row]')).toHaveLength(2)
    wrapper.unmount()
  })

  it('takes the counts only from the answer the list applies, not from a late stale one', async () => {
    const stale = deferred<unknown>()
    const list = vi.fn((status?: string) =>
      status === 'ACTIVE' ? stale.promise : Promise.resolve({ items: [share({}), share({ id: 's2' })], total: 2, counts: { ...counts, ALL: 9 } }),
    )
    const wrapper = mountView({ list })
    await flushPromises()
    await wrapper.find('[data-hb-share-filter="ALL"]').trigger('click')
    await flushPromises()
    stale.resolve({ items: [share({})], total: 1, counts: { ...counts, ALL: 1 } })
    await flushPromises()
    expect(wrapper.findAll('[data-hb-share-row]')).toHaveLength(2)
    expect(wrapper.get('[data-hb-share-filter="ALL"]').text()).toBe('All 9')
    wrapper.unmount()
  })

  it('gives actions to live shares only, and a clickable name to previewable files only', async () => {
    const rows = [
      share({ id: 'a', file: { id: 'n1', name: 'clip.mov', type: 'FILE' } }),
      share({ id: 'b', status: 'PENDING', rootType: 'FOLDER' }),
      share({ id: 'c', status: 'SOURCE_MISSING', file: { id: 'n2', name: 'x', type: 'FILE' } }),
      share({ id: 'd', status: 'EXPIRED', file: { id: 'n3', name: 'y', type: 'FILE' } }),
      share({ id: 'e', status: 'REVOKED' }),
    ]
    const wrapper = mountView({ list: async () => ({ items: rows, total: rows.length, counts }) })
    await flushPromises()
    const seen = wrapper.findAll('[data-hb-share-row]').map((r) => [
      r.attributes('data-hb-share-row'),
      r.find('[data-hb-share-revoke]').exists(),
      r.find('[data-hb-share-preview]').exists(),
    ])
    expect(seen).toEqual([
      ['a', true, true],
      ['b', true, false],
      ['c', false, false],
      ['d', false, true],
      ['e', false, false],
    ])
    await wrapper.find('[data-hb-share-row="a"] [data-hb-share-preview]').trigger('click')
    const [[request]] = wrapper.emitted('preview') as [[{ file: { id: string }; items: { id: string }[] }]]
    expect(request.file.id).toBe('n1')
    expect(request.items.map((f) => f.id)).toEqual(['n1', 'n3'])
    wrapper.unmount()
  })

  it('shows the hover card over a previewable name only, and clears it when the preview opens', async () => {
    const poster = { video: { poster: { url: 'https://x/p.webp', width: 640, height: 360 } } }
    const rows = [
      share({ id: 'a', file: { id: 'n1', name: 'clip.mov', type: 'FILE', preview: poster } }),
      share({ id: 'c', status: 'SOURCE_MISSING', file: { id: 'n2', name: 'gone.mov', type: 'FILE', preview: poster } }),
    ]
    const wrapper = mountView({ list: async () => ({ items: rows, total: rows.length, counts }) })
    await flushPromises()
    vi.useFakeTimers()
    const card = () => document.querySelector('[data-hb-hover-preview]')
    const hoverRow = async (id: string) => {
      wrapper.find(`[data-hb-share-row="${id}"] [data-hb-share-name-cell]`).element.dispatchEvent(new PointerEvent('pointerenter', { clientX: 0, clientY: 0 }))
      vi.advanceTimersByTime(300)
      await nextTick()
    }
    await hoverRow('c')
    expect(card()).toBeNull()
    await hoverRow('a')
    expect(card()?.textContent).toContain('clip.mov')
    await wrapper.find('[data-hb-share-row="a"] [data-hb-share-preview]').trigger('click')
    await nextTick()
    expect(card()).toBeNull()
    wrapper.unmount()
  })

  it('drops a revoke whose confirmation was closed while it ran: no toast, no reload', async () => {
    const answer = deferred<unknown>()
    const list = vi.fn(async () => ({ items: [share({})], total: 1, counts }))
    const wrapper = mountView({ list, revoke: () => answer.promise })
    await flushPromises()
    await wrapper.find('[data-hb-share-revoke]').trigger('click')
    await flushPromises()
    ;(document.querySelector('[data-hb-dialog-confirm]') as HTMLButtonElement).click()
    await flushPromises()
    ;(document.querySelector('[data-hb-dialog-cancel]') as HTMLButtonElement).click()
    answer.resolve(null)
    await flushPromises()
    expect(list).toHaveBeenCalledTimes(1)
    expect(toastTitles()).toEqual([])
    wrapper.unmount()
  })

  it.each([
    ['no transfer adapter', null, 'Something went wrong'],
    ['a failed download', { download: () => Promise.reject(new Error('disk full')) }, 'disk full'],
  ])('reports %s with the download toast', async (_name, transfer, text) => {
    const wrapper = mount(HbSharesView, {
      props: { baseUrl: 'https://web.example', transfer: transfer as never },
      attachTo: '#app',
      global: {
        plugins: [createAppI18n('en')],
        provide: { [SESSION_KEY as symbol]: { api: { shares: { list: async () => ({ items: [], total: 0, counts }) } } } },
      },
    })
    await flushPromises()
    await (wrapper.vm as unknown as { downloadShared(file: unknown): Promise<void> }).downloadShared({ id: 'n1', name: 'a', type: 'FILE' })
    expect(toastManager.toasts[0]).toMatchObject({ title: 'files.toast.downloadFailed', description: text, status: 'error' })
    expect(reported.at(-1)).toMatchObject([expect.anything(), { source: 'feature:download' }])
    wrapper.unmount()
  })

  it('downloads a shared file through the transfer adapter', async () => {
    const download = vi.fn(async () => {})
    const wrapper = mountView({ list: async () => ({ items: [], total: 0, counts }) })
    await wrapper.setProps({ transfer: { download } as never })
    await (wrapper.vm as unknown as { downloadShared(file: unknown): Promise<void> }).downloadShared({ id: 'n1' })
    expect(download).toHaveBeenCalledWith({ id: 'n1' })
    expect(toastManager.toasts).toHaveLength(0)
    wrapper.unmount()
  })

  it('keeps the confirmation open on a failed revoke', async () => {
    const wrapper = mountView({
      list: async () => ({ items: [share({})], total: 1, counts }),
      revoke: () => Promise.reject(new ApiError(500, 'down')),
    })
    await flushPromises()
    await wrapper.find('[data-hb-share-revoke]').trigger('click')
    await flushPromises()
    ;(document.querySelector('[data-hb-dialog-confirm]') as HTMLButtonElement).click()
    await flushPromises()
    expect(toastTitles()).toEqual(['shares.toast.revokeFailed'])
    expect(document.querySelector('[data-hb-dialog-confirm]')).not.toBeNull()
    wrapper.unmount()
  })
})

describe('SharesPage preview', () => {
  it('opens the preview dialog on a shared file, with its neighbours, and downloads through the transfer adapter', async () => {
    const rows = [
      share({ id: 'a', rootName: 'notes.txt', file: { id: 'n1', name: 'notes.txt', type: 'FILE', mimeType: 'text/plain', size: '12' } }),
      share({ id: 'b', rootType: 'FOLDER', rootName: 'dailies' }),
      share({ id: 'c', rootName: 'cut.txt', file: { id: 'n2', name: 'cut.txt', type: 'FILE', mimeType: 'text/plain', size: '40' } }),
    ]
    const accessUrl = vi.fn(async (id: string) => ({ url: `https://store.example/${id}` }))
    const pending = () => new Promise<never>(() => {})
    const transfer = { download: vi.fn(async () => {}), readRemote: vi.fn(pending), readRemoteRange: vi.fn(pending) }
    const wrapper = mount(SharesPage, {
      attachTo: '#app',
      global: {
        plugins: [createAppI18n('en')],
        provide: {
          [SESSION_KEY as symbol]: { api: { shares: { list: async () => ({ items: rows, total: 3, counts: {} }) }, files: { accessUrl } } },
          [TRANSFER_KEY as symbol]: transfer,
        },
      },
    })
    await flushPromises()
    expect(document.querySelector('[data-hb-preview-dialog]')).toBeNull()
    await wrapper.find('[data-hb-share-row="c"] [data-hb-share-preview]').trigger('click')
    await vi.waitFor(() => expect(document.querySelector('[data-hb-preview-name]')?.textContent?.trim()).toBe('cut.txt'))
    // The viewer reads the file at the address the service gave for it, through the adapter.
    await vi.waitFor(() => expect(transfer.readRemote).toHaveBeenCalledWith('https://store.example/n2', expect.any(Number)))
    expect(accessUrl).toHaveBeenCalledWith('n2')
    expect(document.querySelector('[data-hb-preview-counter]')?.textContent?.trim()).toBe('2 / 2')
    expect(document.querySelector('[data-hb-preview-dialog] [title="Copy direct file link"]')).toBeNull()
    ;(document.querySelector('[data-hb-preview-dialog] [title="Download"]') as HTMLButtonElement).click()
    await flushPromises()
    expect(transfer.download).toHaveBeenCalledWith(expect.objectContaining({ id: 'n2', name: 'cut.txt' }))
    expect(toastManager.toasts).toHaveLength(0)
    ;(document.querySelector('[data-hb-preview-close]') as HTMLButtonElement).click()
    await flushPromises()
    expect(document.querySelector('[data-hb-preview-dialog]')).toBeNull()
    wrapper.unmount()
  })
})
