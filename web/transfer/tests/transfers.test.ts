import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest'
import { nextTick, toRaw } from 'vue'
import { createAppI18n, resetI18nForTests, translate } from '../../config/i18n'
import { SESSION_KEY } from '../../core/session/session'
import { createDesktopTransfer, previewExtension, toArrayBuffer, type TransferAdapter } from '../adapter'
import { runDownload } from '../download'
import { downloadPercent, downloadTasks } from '../downloads'
import { createUploadControl, type UploadControl } from '../engine/control'
import { UploadCancelledError } from '../engine/errors'
import { createUploadQueue, type UploadRow } from '../queue'
import HbTransferPanel from '../panel/HbTransferPanel.vue'
import { downloadStatusText, etaText } from '../panel/panelText'
import { cancelFlags, HASH_READ_MS } from './cancelFlags'
import { commandsOf, createFakeShell } from './fakeShell'
import { countStoreVisits } from './storeVisits'
import { createServiceDouble, flush } from './serviceDouble'

beforeEach(() => {
  vi.useFakeTimers()
  resetI18nForTests()
  createAppI18n('en')
})
afterEach(() => {
  for (const row of downloadTasks.tasks.value) downloadTasks.remove(row.id)
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

const t = (key: string, params?: Record<string, unknown>) => translate(key, params)

describe('download rows', () => {
  it('needs more than 0.2 s of samples before showing speed and remaining time', async () => {
    downloadTasks.add({ id: 'd', name: 'a.mov', size: 1000, cancel: () => {} })
    downloadTasks.pushProgress('d', 100, 1000)
    await vi.advanceTimersByTimeAsync(100)
    downloadTasks.pushProgress('d', 200, 1000)
    let [row] = downloadTasks.tasks.value
    expect([row.downloaded, row.speed, row.eta]).toEqual([200, 0, null])
    await vi.advanceTimersByTimeAsync(200)
    downloadTasks.pushProgress('d', 400, 1000)
    ;[row] = downloadTasks.tasks.value
    expect(row.speed).toBeCloseTo(1000)
    expect(row.eta).toBeCloseTo(0.6)
    expect(downloadStatusText(t, row)).toBe('1000 B/s · 1s left · 40%')
    downloadTasks.pushProgress('ghost', 1, 1)
    expect(downloadTasks.tasks.value).toHaveLength(1)
  })

  it('takes the size from the events when the listing had none; without either no percentage', () => {
    downloadTasks.add({ id: 'a', name: 'a', size: null, cancel: () => {} })
    downloadTasks.add({ id: 'b', name: 'b', size: null, cancel: () => {} })
    downloadTasks.pushProgress('a', 50, 200)
    downloadTasks.pushProgress('b', 50, null)
    const [a, b] = downloadTasks.tasks.value
    expect([a.size, downloadPercent(a)]).toEqual([200, 25])
    expect([b.size, downloadPercent(b), b.eta]).toEqual([null, 0, null])
  })

  it.each([
    [59.2, '60s'],
    [61, '2 min'],
    [0.3, '1s'],
  ])('remaining %s s reads %s', (eta, text) => expect(etaText(t, eta)).toBe(text))

  it('a done row goes after 3 s, a failed one after 8 s with its error text', async () => {
    downloadTasks.add({ id: 'ok', name: 'ok', size: 1, cancel: () => {} })
    downloadTasks.add({ id: 'bad', name: 'bad', size: 1, cancel: () => {} })
    downloadTasks.settle('ok', 'done')
    downloadTasks.settle('bad', 'failed', 'disk full')
    expect(downloadTasks.tasks.value.map((r) => downloadStatusText(t, r))).toEqual(['Completed', 'Download failed：disk full'])
    await vi.advanceTimersByTimeAsync(3000)
    expect(downloadTasks.tasks.value.map((r) => r.id)).toEqual(['bad'])
    await vi.advanceTimersByTimeAsync(5000)
    expect(downloadTasks.tasks.value).toEqual([])
  })
})

describe('runDownload', () => {
  it('fetches a new address on expiry at most three times and fails with the fourth expiry', async () => {
    for (const [expiries, outcome] of [
      [3, 'done'],
      [4, 'failed'],
    ] as const) {
      let left: number = expiries
      const shell = createFakeShell({
        download_file: () => (left-- > 0 ? Promise.reject('DOWNLOAD_URL_EXPIRED: 下载地址已过期') : null),
      })
      let fresh = 0
      await runDownload(shell, 'f.bin', 10, 'u0', '/tmp/f.bin', async () => `u${++fresh}`)
      const urls = shell.calls.filter((c) => c.command === 'download_file').map((c) => c.args.url)
      expect(urls).toEqual(['u0', 'u1', 'u2', 'u3'])
      const row = downloadTasks.tasks.value.at(-1)!
      expect(row.status).toBe(outcome)
      if (outcome === 'failed') expect(row.error).toContain('DOWNLOAD_URL_EXPIRED')
      expect(commandsOf(shell, 'finish_download')).toHaveLength(1)
    }
  })

  it('a cancelled download disappears at once', async () => {
    const shell = createFakeShell({ download_file: () => Promise.reject('DOWNLOAD_CANCELLED') })
    await runDownload(shell, 'f.bin', 10, 'u0', '/tmp/f.bin', async () => 'x')
    expect(downloadTasks.tasks.value).toEqual([])
  })
})

describe('transfer adapter', () => {
  it('normalises byte answers and refuses other shapes', () => {
    expect(new Uint8Array(toArrayBuffer([1, 2, 3]))).toEqual(new Uint8Array([1, 2, 3]))
    const view = new Uint8Array([9, 1, 2, 9]).subarray(1, 3)
    expect(new Uint8Array(toArrayBuffer(view))).toEqual(new Uint8Array([1, 2]))
    expect(() => toArrayBuffer('x')).toThrow('IPC 字节响应形态不受支持')
    expect([previewExtension('CLIP.MOV'), previewExtension('a.verylongext'), previewExtension('none')]).toEqual(['.mov', '', ''])
  })

  it('an upload cancelled while hashing sends cancel_upload once, then finish_upload after its answer', async () => {
    const svc = createServiceDouble()
    let answerCancel!: () => void
    const control = createUploadControl()
    const shell = createFakeShell({
      hash_file: () => (control.cancel(), control.cancel(), Promise.reject('上传已取消')),
      cancel_upload: () => new Promise<void>((resolve) => (answerCancel = resolve)),
    })
    const adapter = createDesktopTransfer(svc.api, shell)
    const source = { path: '/a', name: 'a', size: 5, mimeType: null }
    const run = adapter.upload(source, null, () => {}, control, null).catch((e: unknown) => e)
    await flush(vi)
    expect(commandsOf(shell, 'cancel_upload', 'finish_upload')).toEqual(['cancel_upload'])
    answerCancel()
    await run
    expect(commandsOf(shell, 'cancel_upload', 'finish_upload')).toEqual(['cancel_upload', 'finish_upload'])
  })

  it('each run of a task is cancelled under its own key: a run still stopping does not stop the next run of that task', async () => {
    const svc = createServiceDouble()
    const shell = createFakeShell(cancelFlags())
    const adapter = createDesktopTransfer(svc.api, shell)
    const source = { path: '/a', name: 'a', size: 5, mimeType: null }
    const first = createUploadControl({ taskId: 't1' })
    const stopped = adapter.upload(source, null, () => {}, first, null).catch((e: unknown) => e)
    await vi.advanceTimersByTimeAsync(HASH_READ_MS / 2)
    first.cancel()
    // The first run's hash_file sees its flag only at its next read.
    const second = createUploadControl({ taskId: 't1' })
    const next = adapter.upload(source, null, () => {}, second, null)
    await vi.advanceTimersByTimeAsync(10 * HASH_READ_MS)
    expect(await stopped).toBeInstanceOf(UploadCancelledError)
    await expect(next).resolves.toMatchObject({ size: '5' })
  })

  it('a part attempt aborted while put_part runs sends cancel_upload_attempt, and finish_upload_part only after it', async () => {
    const svc = createServiceDouble()
    let answerPut!: (v: unknown) => void
    let answerAttemptCancel!: () => void
    const shell = createFakeShell({
      hash_file: () => 'ab'.repeat(32),
      put_part: () => new Promise((_, reject) => (answerPut = reject)),
      cancel_upload_attempt: () => new Promise<void>((resolve) => (answerAttemptCancel = resolve)),
    })
    const adapter = createDesktopTransfer(svc.api, shell)
    const control = createUploadControl()
    const run = adapter.upload({ path: '/a', name: 'a', size: 5, mimeType: null }, null, () => {}, control, null).catch((e) => e)
    await flush(vi)
    expect(commandsOf(shell, 'put_part')).toEqual(['put_part'])
    control.cancel()
    await flush(vi)
    answerPut('上传已取消')
    await flush(vi)
    const order = () => commandsOf(shell, 'put_part', 'cancel_upload_attempt', 'finish_upload_part', 'cancel_upload', 'finish_upload')
    // The attempt's cancel is not answered yet: its part is not finished.
    expect(order()).toEqual(['put_part', 'cancel_upload', 'cancel_upload_attempt'])
    answerAttemptCancel()
    await run
    expect(order()).toEqual(['put_part', 'cancel_upload', 'cancel_upload_attempt', 'finish_upload_part', 'finish_upload'])
  })

  it('a dropped folder answers the same selection as picking it', async () => {
    const scan = { files: [{ path: '/S/p.png', name: 'p.png', size: 6, mimeType: 'image/png', relativePath: ['S', 'p.png'] }], directories: [['S'], ['S', 'E']] }
    const shell = createFakeShell({ scan_upload_paths: () => scan })
    shell.openDialog = async () => ['/S']
    const adapter = createDesktopTransfer(createServiceDouble().api, shell)
    const picked = await adapter.pickDirectory()
    const dropped: unknown[] = []
    const hovering: boolean[] = []
    const stop = adapter.onDrop({ hovering: (on) => hovering.push(on), drop: (s) => dropped.push(s), error: () => {} })
    await flush(vi)
    shell.dropHandlers[0]({ type: 'enter', paths: ['/S'] })
    shell.dropHandlers[0]({ type: 'drop', paths: ['/S'] })
    await flush(vi)
    expect(dropped).toEqual([picked])
    expect(picked.files[0]).toEqual({ source: { path: '/S/p.png', name: 'p.png', size: 6, mimeType: 'image/png' }, path: ['S', 'p.png'] })
    expect(hovering).toEqual([true, false])
    stop()
    expect(shell.dropHandlers).toEqual([])
    shell.openDialog = async () => null
    expect(await adapter.pick()).toEqual({ files: [], directories: [] })
  })
})

describe('HbTransferPanel', () => {
  function mountPanel(queue = createUploadQueue(createServiceDouble().api)) {
    const session = { uploads: queue, refreshQuota: async () => true }
    const wrapper = mount(HbTransferPanel, {
      attachTo: document.body,
      global: { provide: { [SESSION_KEY as symbol]: session }, plugins: [createAppI18n('en')] },
    })
    return { wrapper, queue }
  }

  it('shows itself with rows, collapses to a summary line and disappears with the last row', async () => {
    const { wrapper } = mountPanel()
    expect(wrapper.find('[data-hb-transfer-panel]').exists()).toBe(false)
    downloadTasks.add({ id: 'd1', name: 'movie.mov', size: 100, cancel: () => {} })
    await flush(vi)
    expect(wrapper.find('[data-hb-download-row="d1"]').text()).toContain('movie.mov')
    await wrapper.find('[data-hb-transfer-collapse]').trigger('click')
    expect(wrapper.find('[data-hb-transfer-summary]').text()).toBe('Uploading 0 file(s) · Downloading 1 file(s)')
    expect(wrapper.find('[data-hb-transfer-body]').attributes('style')).toContain('display: none')
    downloadTasks.remove('d1')
    await flush(vi)
    expect(wrapper.find('[data-hb-transfer-panel]').exists()).toBe(false)
    wrapper.unmount()
  })

  it('a cancelled upload still stopping after a few seconds offers a dismiss that takes it off the list', async () => {
    const svc = createServiceDouble()
    const queue = createUploadQueue(svc.api)
    const { wrapper } = mountPanel(queue)
    // The file's read never returns: its run cannot stop.
    const shell = createFakeShell({ hash_file: () => new Promise(() => {}) })
    const source = { path: '/l/a.mov', name: 'a.mov', size: 5, mimeType: null }
    void queue.submit(createDesktopTransfer(svc.api, shell), { files: [{ source, path: ['a.mov'] }], directories: [] }, null)
    await flush(vi)
    const button = () => wrapper.find('[data-hb-upload-cancel]')
    await button().trigger('click')
    await flush(vi)
    expect([button().attributes('disabled'), button().attributes('title')]).toEqual(['', t('upload.cancel')])
    await vi.advanceTimersByTimeAsync(5000)
    expect([button().attributes('disabled'), button().attributes('title')]).toEqual([undefined, t('upload.dismiss')])
    await button().trigger('click')
    await flush(vi)
    expect(queue.tasks).toEqual([])
    expect(wrapper.find('[data-hb-transfer-panel]').exists()).toBe(false)
    wrapper.unmount()
  })

  it('cancel all asks first, then cancels active downloads; the confirmation closes when nothing can be cancelled', async () => {
    const { wrapper } = mountPanel()
    const cancel = vi.fn()
    const onBody = (selector: string) => document.body.querySelector<HTMLElement>(selector)
    downloadTasks.add({ id: 'd1', name: 'a', size: 1, cancel })
    await flush(vi)
    await wrapper.find('[data-hb-transfer-cancel-all]').trigger('click')
    onBody('[data-hb-transfer-confirm-yes]')!.click()
    await flush(vi)
    expect(cancel).toHaveBeenCalledTimes(1)
    await wrapper.find('[data-hb-transfer-cancel-all]').trigger('click')
    expect(onBody('[data-hb-transfer-confirm]')).not.toBeNull()
    downloadTasks.settle('d1', 'failed', 'x')
    await flush(vi)
    expect(onBody('[data-hb-transfer-confirm]')).toBeNull()
    expect(wrapper.find('[data-hb-transfer-cancel-all]').attributes('disabled')).toBeDefined()
    wrapper.unmount()
  })

  it('the confirmation\'s layer lies over the whole window, outside the blurred panel, and a click on it closes', async () => {
    const { wrapper } = mountPanel()
    downloadTasks.add({ id: 'd1', name: 'a', size: 1, cancel: () => {} })
    await flush(vi)
    await wrapper.find('[data-hb-transfer-cancel-all]').trigger('click')
    const layer = document.body.querySelector<HTMLElement>('[data-hb-transfer-confirm-layer]')!
    // A blurred ancestor would be the containing block of this fixed layer.
    for (let node = layer.parentElement; node; node = node.parentElement) {
      expect(node.className).not.toMatch(/backdrop-blur|transform|filter/)
      expect(node.hasAttribute('data-hb-transfer-panel')).toBe(false)
    }
    expect(layer.className).toContain('inset-0')
    layer.click()
    await flush(vi)
    expect(document.body.querySelector('[data-hb-transfer-confirm]')).toBeNull()
    wrapper.unmount()
  })

  describe('with a long upload list', () => {
    // Uploads that fail at once, or, once `succeed` is set, wait until the
    // test lets them through one by one.
    function scriptedAdapter() {
      const waiting: Array<() => void> = []
      const mode = { succeed: false }
      const adapter = {
        trackUpload() {},
        settleUpload() {},
        upload: async (source: { name: string }, _parent: unknown, _progress: unknown, control: UploadControl) => {
          if (!mode.succeed) {
            control.finish('failed')
            throw new Error('offline')
          }
          control.transition('uploading')
          await new Promise<void>((go) => waiting.push(go))
          control.finish('completed')
          return { id: 'n-' + source.name, name: source.name }
        },
      } as unknown as TransferAdapter
      return { adapter, waiting, mode }
    }

    /** A queue holding `n` failed rows, then the panel open over it. */
    async function panelOverFailedRows(n: number) {
      const scripted = scriptedAdapter()
      const queue = createUploadQueue(createServiceDouble().api)
      const files = Array.from({ length: n }, (_, i) => ({
        source: { path: `/seq/f${i}.dpx`, name: `f${i}.dpx`, size: 1, mimeType: null },
        path: [`f${i}.dpx`],
        taskId: `f${i}`,
      }))
      await queue.submit(scripted.adapter, { files, directories: [] }, null)
      expect(queue.failedRetryableCount.value).toBe(n)
      const { wrapper } = mountPanel(queue)
      await nextTick()
      expect(wrapper.find('[data-hb-transfer-uploads] span').text()).toBe(`Uploading ${n} file(s)`)
      return { ...scripted, queue, wrapper }
    }

    /** Counts every read of a row's key from now on, by the queue, the list and the panel alike. */
    function countKeyReads(rows: readonly UploadRow[]) {
      const counter = { reads: 0 }
      for (const row of rows) {
        const raw = toRaw(row)
        const id = raw.id
        Object.defineProperty(raw, 'id', { get: () => ((counter.reads += 1), id), enumerable: true, configurable: true })
      }
      return counter
    }

    // A removal reads its row's key a few times; a render reads the keys of
    // the rows it shows a few times each. A walk of the list reads them all.
    const KEY_READS_PER_CHANGE = 10
    const KEY_READS_PER_RENDER = 300
    // Below this many rows the panel shows them all; above, the rows in view.
    const ALL_ROWS_FROM = 40
    const IN_VIEW = 12
    const renderedRows = (wrapper: { element: Element }) => [...wrapper.element.querySelectorAll<HTMLElement>('[data-hb-upload-row]')]

    it('removing 20,000 rows newest first with the panel open costs each removal and render the same', async () => {
      const n = 20_000
      // The row list's own slots, seen by every reader whatever it reads of a row.
      const stores = countStoreVisits()
      onTestFinished(() => stores.stop())
      const { wrapper, queue } = await panelOverFailedRows(n)
      const keys = countKeyReads(queue.tasks)
      stores.visits = 0
      // A render reads a few slots for each level of the count tree and row shown.
      const visitsPerRender = ALL_ROWS_FROM * 2 * Math.log2(n)
      let renderVisits = 0
      // Each removal as much as a row read, and the slots packed each time
      // half are empty: a few visits a slot, half as many slots each time.
      const changesVisitAtMost = (changes: number) => expect(stores.visits - renderVisits).toBeLessThanOrEqual(changes * 2 * Math.log2(n) + 8 * n)
      const render = async () => {
        const before = stores.visits
        await nextTick()
        expect(stores.visits - before).toBeLessThanOrEqual(visitsPerRender)
        renderVisits += stores.visits - before
      }

      // Scrolled to the end, the user dismisses the last row.
      const list = wrapper.find('[data-hb-transfer-uploads] ul').element as HTMLElement
      list.scrollTop = n * 68 - 160
      list.dispatchEvent(new Event('scroll'))
      await render()
      const atEnd = renderedRows(wrapper)
      expect(atEnd.length).toBeLessThanOrEqual(IN_VIEW)
      expect(atEnd[atEnd.length - 1].dataset.hbUploadRow).toBe(`f${n - 1}`)
      atEnd[atEnd.length - 1].querySelector<HTMLElement>('[data-hb-upload-cancel]')!.click()
      list.scrollTop = 0
      list.dispatchEvent(new Event('scroll'))
      await render()
      expect(keys.reads).toBeLessThanOrEqual(KEY_READS_PER_CHANGE + 2 * KEY_READS_PER_RENDER)

      // The rest go newest first. The panel renders after each removal near
      // both ends of the list, after every 1000th in between (a render costs
      // the same each time, but a lot in this test's document).
      let checked = keys.reads
      let changes = 0
      for (let left = n - 1; left > 0; left -= 1) {
        queue.dismiss(`f${left - 1}`)
        changes += 1
        if (left > n - 100 || left <= 100 || left % 1000 === 0) {
          changesVisitAtMost(n - left + 1)
          await render()
          expect(keys.reads - checked).toBeLessThanOrEqual(changes * KEY_READS_PER_CHANGE + KEY_READS_PER_RENDER)
          const shown = renderedRows(wrapper)
          if (left - 1 < ALL_ROWS_FROM) expect(shown.length).toBe(left - 1)
          else expect(shown.length).toBeLessThanOrEqual(IN_VIEW)
          if (shown.length > 0) expect(shown[0].dataset.hbUploadRow).toBe('f0')
          checked = keys.reads
          changes = 0
        }
      }
      expect(queue.failedRetryableCount.value).toBe(0)
      expect(wrapper.find('[data-hb-transfer-panel]').exists()).toBe(false)
      changesVisitAtMost(n)
      wrapper.unmount()
    }, 300_000)

    it('retrying 1,500 failed rows from the open panel costs each row the same, however many are left', async () => {
      const n = 1500
      const { wrapper, queue, waiting, mode } = await panelOverFailedRows(n)
      const keys = countKeyReads(queue.tasks)
      mode.succeed = true
      await wrapper.find('[data-hb-transfer-retry-failed]').trigger('click')
      await flush(vi)
      // every row has been sent back to the line: a few key reads each
      expect(queue.failedRetryableCount.value).toBe(0)
      expect(waiting).toHaveLength(3)
      expect(keys.reads).toBeLessThanOrEqual(n * KEY_READS_PER_CHANGE + KEY_READS_PER_RENDER)
      for (let left = n; left > 0; left -= 3) {
        const checked = keys.reads
        // the three uploads under way end, their rows go, the next three start
        for (const go of waiting.splice(0)) go()
        for (let turn = 0; turn < 30; turn += 1) await Promise.resolve()
        expect(queue.activeCount.value).toBe(Math.max(0, left - 3))
        expect(renderedRows(wrapper).length).toBeLessThanOrEqual(ALL_ROWS_FROM)
        expect(keys.reads - checked).toBeLessThanOrEqual(6 * KEY_READS_PER_CHANGE + KEY_READS_PER_RENDER)
      }
      expect(wrapper.find('[data-hb-transfer-panel]').exists()).toBe(false)
      wrapper.unmount()
    }, 300_000)
  })
})
