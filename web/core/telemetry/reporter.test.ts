import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  batchBody,
  describeError,
  DIGEST_SIGNATURE,
  initErrorReporter,
  pendingEventsForTests,
  reportApiFailure,
  reportError,
  resetReporterForTests,
  REPORTER,
  userAgentLabel,
  userIdFromToken,
  type ErrorEvent,
} from './reporter'
import { redactText } from './redact'

const ENDPOINT = 'https://api.harbelle.cn.example/v1/telemetry/errors'

let batches: ErrorEvent[][]
let bodies: { body: string; keepalive?: boolean }[]
let status: number | 'network'

function init(): void {
  initErrorReporter({
    endpoint: ENDPOINT,
    context: { edition: 'cn', appVersion: '0.4.0', platform: 'linux', deviceId: 'dev-1' },
    getUserId: () => userIdFromToken(),
    getRoute: () => '/',
  })
}

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  batches = []
  bodies = []
  status = 204
  vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
    bodies.push({ body: String(init.body), keepalive: init.keepalive })
    batches.push(JSON.parse(String(init.body)).events)
    if (status === 'network') throw new TypeError('Load failed')
    return new Response(null, { status })
  })
})

afterEach(() => {
  resetReporterForTests()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  localStorage.clear()
})

/** Lets pending promise callbacks run without moving the clock. */
async function settle(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0)
}

function throwAt(message: string): Error {
  const error = new Error(message)
  error.stack = `Error: ${message}\n    at work (harbelle://localhost/assets/index-1.js:10:20)\n    at run (harbelle://localhost/assets/index-1.js?v=1:30:40)`
  return error
}

describe('describing errors', () => {
  it('shares one signature for errors that differ only in numbers, addresses or ids', () => {
    const a = describeError(new Error('upload 12 of https://a.example/x?sig=1 for 0f8fad5b-d9cb-469f-a165-70867728950e failed'))
    const b = describeError(new Error('upload 99 of https://b.example/y for 7c9e6679-7425-40de-944b-e07fc1f90ae7 failed'))
    expect(a.signature).toBe(b.signature)
    expect(describeError(new Error('other')).signature).not.toBe(a.signature)
    expect(describeError('plain text').message).toBe('plain text')
    expect(describeError(new TypeError('x')).message).toBe('TypeError: x')
  })

  it('labels user agents', () => {
    const webview2 =
      'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0'
    expect(userAgentLabel(webview2, true)).toBe('WebView2 131 · Windows')
    expect(userAgentLabel(webview2, false)).toBe('Edge 131 · Windows')
    const gtk = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15'
    expect(userAgentLabel(gtk, true)).toBe('WebKitGTK 605 · Linux')
    expect(userAgentLabel(gtk, false)).toBe('Safari 18 · Linux')
    expect(userAgentLabel('', false)).toBe('unknown · unknown')
  })

  it('reads the user id from the stored access token', () => {
    expect(userIdFromToken()).toBeNull()
    const payload = btoa(JSON.stringify({ sub: 'user-ü1' }).replace(/[^\x00-\x7f]/g, ''))
      .replace(/\+/g, '-')
      .replace(/\//g, '_')
      .replace(/=+$/, '')
    localStorage.setItem('hb.access', `h.${payload}.s`)
    expect(userIdFromToken()).toBe('user-1')
    localStorage.setItem('hb.access', 'not-a-jwt')
    expect(userIdFromToken()).toBeNull()
  })
})

describe('reporting', () => {
  it('does nothing before init and never throws', () => {
    expect(() => reportError(new Error('early'))).not.toThrow()
    expect(pendingEventsForTests()).toHaveLength(0)
  })

  it('sends one event for 100 throws, and the count after the dedupe window', async () => {
    init()
    for (let i = 0; i < 100; i++) reportError(throwAt('boom'))
    await vi.advanceTimersByTimeAsync(REPORTER.batchTimerMs)
    expect(batches).toHaveLength(1)
    expect(batches[0]).toHaveLength(1)
    const first = batches[0][0]
    expect(first).toMatchObject({ count: 1, source: 'window', edition: 'cn', version: '0.4.0', userId: null })
    expect(Object.keys(first)).toEqual([
      'at',
      'edition',
      'platform',
      'version',
      'deviceId',
      'userId',
      'ua',
      'count',
      'suppressed',
      'signature',
      'message',
      'stack',
      'source',
      'route',
    ])
    expect(bodies[0].keepalive).toBe(true)
    await vi.advanceTimersByTimeAsync(11 * 60_000)
    reportError(throwAt('boom'))
    await vi.advanceTimersByTimeAsync(REPORTER.batchTimerMs)
    expect(batches).toHaveLength(2)
    expect(batches[1][0].count).toBe(100)
  })

  it('sends four events together after 3 s and five at once', async () => {
    init()
    for (let i = 0; i < 4; i++) reportError(new Error(`e${'x'.repeat(i + 1)}`))
    await vi.advanceTimersByTimeAsync(REPORTER.batchTimerMs - 1)
    expect(batches).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(batches.map((b) => b.length)).toEqual([4])
    for (let i = 0; i < 5; i++) reportError(new Error(`f${'y'.repeat(i + 1)}`))
    await settle()
    expect(batches.map((b) => b.length)).toEqual([4, 5])
  })

  it('queues 30 new signatures a minute and folds the 31st into the digest', async () => {
    init()
    for (let i = 0; i < 31; i++) {
      reportError(new Error(`distinct ${'z'.repeat(i + 1)}`))
      await settle()
    }
    await vi.advanceTimersByTimeAsync(REPORTER.digestDelayMs + REPORTER.batchTimerMs)
    const events = batches.flat()
    const digest = events.filter((e) => e.signature === DIGEST_SIGNATURE)
    expect(events.length - digest.length).toBe(30)
    expect(digest).toHaveLength(1)
    expect(digest[0]).toMatchObject({ count: 1, source: 'reporter', stack: '' })
  })

  it('limits known signatures to 10 a minute', async () => {
    init()
    const known = Array.from({ length: 12 }, (_, i) => new Error(`known ${'k'.repeat(i + 1)}`))
    for (const e of known) reportError(e)
    await vi.advanceTimersByTimeAsync(11 * 60_000)
    batches = []
    for (const e of known) reportError(e)
    await vi.advanceTimersByTimeAsync(REPORTER.digestDelayMs + REPORTER.batchTimerMs)
    const events = batches.flat()
    expect(events.filter((e) => e.signature !== DIGEST_SIGNATURE)).toHaveLength(10)
    const digest = events.find((e) => e.signature === DIGEST_SIGNATURE)!
    expect(digest.count).toBe(2)
    expect(digest.message.startsWith('上报器丢弃摘要：')).toBe(true)
    expect(digest.message).toContain('×1；')
  })

  it('retries failed sends after 5, 15, 60 and 300 s and folds the ninth failure', async () => {
    init()
    status = 503
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    reportError(new Error('service down'))
    await vi.advanceTimersByTimeAsync(REPORTER.batchTimerMs)
    expect(batches).toHaveLength(1)
    const delays = [5000, 15_000, 60_000, 300_000, 300_000, 300_000, 300_000, 300_000]
    for (const delay of delays) {
      await vi.advanceTimersByTimeAsync(delay - 1)
      const before = batches.length
      await vi.advanceTimersByTimeAsync(1)
      expect(batches.length).toBe(before + 1)
    }
    expect(batches).toHaveLength(9)
    expect(warn).toHaveBeenCalledWith('[errorReporter] 上报持续失败，本批已并入丢弃摘要')
    expect(pendingEventsForTests()).toHaveLength(0)
    // sending resumes with the digest of the folded batch, about 30 s later
    status = 204
    await vi.advanceTimersByTimeAsync(REPORTER.digestDelayMs + REPORTER.batchTimerMs)
    expect(batches).toHaveLength(10)
    expect(batches[9][0]).toMatchObject({ signature: DIGEST_SIGNATURE, count: 1, suppressed: 1 })
  })

  it('reports API failures with their source and message', async () => {
    init()
    reportApiFailure({ status: 404, code: 'NOT_FOUND', path: '/files/x', method: 'GET' })
    reportApiFailure({ status: 0, code: 'NETWORK', path: '/files?skip=0&take=100', method: 'GET' })
    reportApiFailure({ status: 502, path: '/shares', method: 'POST' })
    await vi.advanceTimersByTimeAsync(REPORTER.batchTimerMs)
    expect(batches.flat().map((e) => [e.source, e.message, e.status, e.path])).toEqual([
      ['api:NETWORK', '网络请求失败：GET /files', 0, '/files'],
      ['api:unknown', 'HTTP 502：POST /shares', 502, '/shares'],
    ])
  })

  it('hooks uncaught errors and unhandled rejections', async () => {
    init()
    window.dispatchEvent(new window.ErrorEvent('error', { error: new Error('uncaught one'), message: 'uncaught one' }))
    const rejection = new Event('unhandledrejection') as Event & { reason?: unknown }
    rejection.reason = undefined
    window.dispatchEvent(rejection)
    await vi.advanceTimersByTimeAsync(REPORTER.batchTimerMs)
    expect(batches.flat().map((e) => [e.source, e.message])).toEqual([
      ['window', 'Error: uncaught one'],
      ['unhandledrejection', 'Error: unhandledrejection'],
    ])
  })
})

describe('mends', () => {
  it('sends what was queued during a send once the send ends', async () => {
    init()
    let release!: () => void
    vi.stubGlobal('fetch', (_url: string, init: RequestInit) => {
      batches.push(JSON.parse(String(init.body)).events)
      return new Promise<Response>((resolve) => {
        release = () => resolve(new Response(null, { status: 204 }))
      })
    })
    for (let i = 0; i < 5; i++) reportError(new Error(`first ${'a'.repeat(i + 1)}`))
    await settle()
    expect(batches).toHaveLength(1)
    reportError(new Error('while sending'))
    // the batch timer fires while the first send still runs
    await vi.advanceTimersByTimeAsync(REPORTER.batchTimerMs)
    expect(batches).toHaveLength(1)
    release()
    await settle()
    await vi.advanceTimersByTimeAsync(REPORTER.batchTimerMs)
    expect(batches).toHaveLength(2)
    expect(batches[1].map((e) => e.message)).toEqual(['Error: while sending'])
  })

  it('never grows the queue past its capacity when a failed batch is put back', async () => {
    init()
    let release!: () => void
    vi.stubGlobal('fetch', () => new Promise<Response>((resolve) => (release = () => resolve(new Response(null, { status: 500 })))))
    for (let i = 0; i < 5; i++) reportError(new Error(`batch ${'b'.repeat(i + 1)}`))
    await settle()
    for (let i = 0; i < 19; i++) reportError(new Error(`later ${'c'.repeat(i + 1)}`))
    expect(pendingEventsForTests()).toHaveLength(19)
    release()
    await settle()
    expect(pendingEventsForTests()).toHaveLength(REPORTER.queueCapacity)
  })

  it('cuts a batch to the keep-alive limit', () => {
    const big: ErrorEvent = {
      at: '2026-01-01T00:00:00.000Z',
      edition: 'cn',
      platform: 'linux',
      version: '0.4.0',
      userId: null,
      ua: 'x',
      count: 1,
      suppressed: 0,
      signature: 's',
      message: '错'.repeat(2000),
      stack: '栈'.repeat(8000),
      source: 'window',
    }
    const body = batchBody([big, big, big, big, big])
    expect(new TextEncoder().encode(body).length).toBeLessThanOrEqual(REPORTER.keepaliveBodyLimit)
    expect(JSON.parse(body).events).toHaveLength(5)
    expect(batchBody([{ ...big, stack: 'short', message: 'm' }])).toContain('"stack":"short"')
  })

  it('cuts long messages and stacks of queued events', async () => {
    init()
    const error = new Error('x'.repeat(10_000))
    error.stack = 'y'.repeat(20_000)
    reportError(error)
    const [event] = pendingEventsForTests()
    expect(event.message.length).toBe(REPORTER.messageCut)
    expect(event.stack.length).toBe(REPORTER.stackCut)
  })

  it('keeps pre-signed queries and local folders out of reports', async () => {
    init()
    reportError(
      new Error(
        'PUT https://store.example/bucket/part?X-Amz-Signature=abc&X-Amz-Credential=k failed for C:\\Users\\ann\\Videos\\clip.mp4 and /home/ann/film/take.mov',
      ),
    )
    const [event] = pendingEventsForTests()
    expect(event.message).toBe(
      'Error: PUT https://store.example/bucket/part?<redacted> failed for <dir>\\clip.mp4 and <dir>/take.mov',
    )
    expect(redactText('GET /files/abc and harbelle://localhost/assets/index.js:1:2')).toBe(
      'GET /files/abc and harbelle://localhost/assets/index.js:1:2',
    )
    expect(redactText('file:///home/ann/a.txt')).toBe('file:///<dir>/a.txt')
    expect(redactText('\\\\server\\share\\dir\\a.txt')).toBe('<dir>\\a.txt')
  })

  // The back end's own error texts put the path right after a full-width colon.
  it.each([
    ['不是文件：/home/ann/项目 素材/clip.fifo', '不是文件：<dir>/clip.fifo'],
    ['不是文件：/srv/footage/2026/rushes', '不是文件：<dir>/rushes'],
    ['不是文件：C:\\Users\\ann\\My Videos\\clip.mp4', '不是文件：<dir>\\clip.mp4'],
    ['不是文件：~/Videos/a.mov', '不是文件：<dir>/a.mov'],
    ['读取分片失败：filesystem error: cannot open: No such file [/media/ann/Card 01/DCIM/C0001.MP4]', '读取分片失败：filesystem error: cannot open: No such file [<dir>/C0001.MP4]'],
    ["open '/data2/cut/take 3.mov' failed", "open '<dir>/take 3.mov' failed"],
    ['ENOENT:/var/lib/x/y.db', 'ENOENT:<dir>/y.db'],
    ['at upload (/opt/harbelle/web/index.js:3:14)', 'at upload (<dir>/index.js:3:14)'],
    ['HTTP 500：GET /files/abc/access-url', 'HTTP 500：GET /files/abc/access-url'],
    ['网络请求失败：DELETE /files/trash/abc?x=1', '网络请求失败：DELETE /files/trash/abc?<redacted>'],
    ['命令 hash_file 的参数 path 无效：expected a string, got the number 1', '命令 hash_file 的参数 path 无效：expected a string, got the number 1'],
    ['upload@harbelle://localhost/assets/index-x.js:1:2', 'upload@harbelle://localhost/assets/index-x.js:1:2'],
    ['one of and/or 1/2/3, a lone /tmp', 'one of and/or 1/2/3, a lone /tmp'],
  ])('redacts %s', (text, expected) => {
    expect(redactText(text)).toBe(expected)
  })

  it('keeps the REST path and route readable and redacts the local path of a back-end text', async () => {
    init()
    reportError(new Error('不是文件：/srv/footage/ann/clip.fifo'), {
      source: 'feature:upload',
      route: '/files/abc?q=secret',
      path: '/files/abc/download-url',
      method: 'GET',
    })
    reportError('不是文件：/home/ann/a.fifo', { path: 'C:\\Users\\ann\\a.fifo' })
    reportApiFailure({ status: 502, code: 'BAD_GATEWAY', path: '/files/abc/access-url?token=t', method: 'GET' })
    const [upload, text, api] = pendingEventsForTests()
    expect(upload).toMatchObject({ message: 'Error: 不是文件：<dir>/clip.fifo', route: '/files/abc?<redacted>', path: '/files/abc/download-url' })
    expect(upload.stack).not.toContain('/srv/footage')
    expect(text).toMatchObject({ message: '不是文件：<dir>/a.fifo', path: '<dir>\\a.fifo' })
    expect(api).toMatchObject({ message: 'HTTP 502：GET /files/abc/access-url', path: '/files/abc/access-url' })
  })
})
