import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '../../core/api/errors'
import { createUploadControl } from '../engine/control'
import { classifyUploadError, parseNativeUploadError, UploadCancelledError, UploadStallError } from '../engine/errors'
import { retryDelayMs, withRetry, type NetworkWatcher } from '../engine/retry'
import { createPartScheduler, stallTimeoutFor, withStallTimeout } from '../engine/scheduler'
import { progressPercent, uploadFile, type EngineSource } from '../engine/upload'
import { createServiceDouble, flush, json, type ServiceDouble } from './serviceDouble'

const online: NetworkWatcher = { isOnline: () => true, waitForOnline: async () => {} }

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('error classification', () => {
  it.each([
    ['UPLOAD_NETWORK:reset:连接被重置', 0, 'UPLOAD_NETWORK', { kind: 'reset' }, '连接被重置'],
    ['UPLOAD_NETWORK:timeout:', 0, 'UPLOAD_TIMEOUT', { kind: 'timeout' }, '网络请求失败，请稍后重试'],
    ['UPLOAD_NETWORK:weird:x', 0, 'UPLOAD_NETWORK', { kind: 'connect' }, 'x'],
    ['UPLOAD_PART_FAILED:403:分片上传失败', 403, 'UPLOAD_PART_FAILED', { status: 403 }, '分片上传失败'],
    ['UPLOAD_PART_FAILED:500:line\nbreak', 500, 'UPLOAD_PART_FAILED', { status: 500 }, 'line\nbreak'],
  ])('parses %j', (text, status, code, params, message) => {
    const error = parseNativeUploadError(text)!
    expect(error).toBeInstanceOf(ApiError)
    expect([error.status, error.code, error.params, error.message]).toEqual([status, code, params, message])
  })

  it.each(['上传已取消', 'UPLOAD_NETWORK:Reset:x', 'UPLOAD_NETWORK:reset', 'UPLOAD_PART_FAILED:4a:x', 'XUPLOAD_NETWORK:tls:x'])(
    'leaves %j alone',
    (text) => expect(parseNativeUploadError(text)).toBeNull(),
  )

  it.each([
    [new UploadStallError(60000), 'timeout', true, 0, 'UPLOAD_STALL'],
    [new ApiError(0, 'offline'), 'connect', true, 0, 'NETWORK'],
    [new ApiError(0, 'x', 'UPLOAD_NETWORK', { kind: 'tls' }), 'tls', true, 0, 'UPLOAD_NETWORK'],
    [new ApiError(0, 'x', 'UPLOAD_SOURCE_CHANGED'), 'connect', false, 0, 'UPLOAD_SOURCE_CHANGED'],
    [new ApiError(403, 'x', 'UPLOAD_PART_FAILED'), 'http', true, 403, 'UPLOAD_PART_FAILED'],
    [new ApiError(404, 'x', 'UPLOAD_PART_FAILED'), 'http', false, 404, 'UPLOAD_PART_FAILED'],
    [new ApiError(403, 'x', 'FORBIDDEN'), 'http', false, 403, 'FORBIDDEN'],
    [new ApiError(429, 'x'), 'http', true, 429, 'HTTP_429'],
    [new ApiError(503, 'x', 'BUSY'), 'http', true, 503, 'BUSY'],
    [new ApiError(409, 'x', 'UPLOAD_COMPLETING'), 'http', true, 409, 'UPLOAD_COMPLETING'],
    [new TypeError('Failed to fetch'), 'connect', true, 0, 'UPLOAD_NETWORK'],
    ['UPLOAD_NETWORK:timeout:slow', 'timeout', true, 0, 'UPLOAD_TIMEOUT'],
    ['文件读写失败', 'permanent', false, 0, 'UPLOAD_FAILED'],
    [new UploadCancelledError(), 'permanent', false, 0, 'UPLOAD_FAILED'],
  ])('%o is %s, retryable %s', (error, category, retryable, status, code) => {
    expect(classifyUploadError(error)).toMatchObject({ category, retryable, status, code })
  })
})

describe('withRetry', () => {
  it('draws the delays below 1, 2 and 4 s and fails with the fourth failure', async () => {
    const reports: number[] = []
    const failures = [1, 2, 3, 4].map((n) => new ApiError(503, `fail ${n}`))
    const run = withRetry(async (attempt) => Promise.reject(failures[attempt - 1]), {
      random: () => 0.999,
      network: online,
      onRetry: (r) => reports.push(r.delayMs),
    })
    const outcome = run.catch((e: unknown) => e)
    await vi.runAllTimersAsync()
    expect(await outcome).toBe(failures[3])
    expect(reports).toEqual([999, 1998, 3996])
    expect(retryDelayMs(10, () => 0.5)).toBe(15000)
  })

  it('does not retry a permanent failure and stops sleeping when aborted', async () => {
    let calls = 0
    await expect(withRetry(async () => (calls++, Promise.reject('读取分片失败：x')))).rejects.toBe('读取分片失败：x')
    expect(calls).toBe(1)

    const controller = new AbortController()
    const run = withRetry(async () => Promise.reject(new ApiError(0, 'down')), { signal: controller.signal, random: () => 0.9 })
    const outcome = run.catch((e: unknown) => e)
    await flush(vi)
    controller.abort(new UploadCancelledError())
    expect(await outcome).toBeInstanceOf(UploadCancelledError)
  })

  it('waits for the network before a retry while offline, never before a first attempt', async () => {
    const waits: string[] = []
    let release!: () => void
    const offline: NetworkWatcher = {
      isOnline: () => false,
      waitForOnline: () => (waits.push('wait'), new Promise<void>((resolve) => (release = resolve))),
    }
    const attempts: number[] = []
    const run = withRetry(
      async (attempt) => {
        attempts.push(attempt)
        if (attempt === 1) throw new ApiError(0, 'down')
        return 'ok'
      },
      { network: offline, random: () => 0, observer: { waitingForNetwork: () => waits.push('observer') } },
    )
    await flush(vi)
    expect([attempts, waits]).toEqual([[1], ['observer', 'wait']])
    release()
    expect(await run).toBe('ok')
    expect(attempts).toEqual([1, 2])
  })
})

describe('part scheduler', () => {
  it('runs at most `limit` jobs, grows after 16 successes in a row, shrinks per retried failure, stays within 1..8', async () => {
    const scheduler = createPartScheduler()
    const gates: Array<() => void> = []
    const jobs = Array.from({ length: 6 }, () =>
      scheduler.schedule(() => new Promise<void>((resolve) => gates.push(resolve))),
    )
    await flush(vi)
    expect([scheduler.active, gates.length]).toEqual([4, 4])
    for (let i = 0; i < 15; i++) scheduler.succeeded()
    expect(scheduler.limit).toBe(4)
    scheduler.succeeded()
    await flush(vi)
    expect([scheduler.limit, scheduler.active]).toEqual([5, 5])
    scheduler.failed()
    expect(scheduler.limit).toBe(4)
    gates.splice(0).forEach((open) => open())
    await flush(vi)
    gates.splice(0).forEach((open) => open())
    await Promise.all(jobs)
    for (let i = 0; i < 10; i++) scheduler.failed()
    expect(scheduler.limit).toBe(1)
    for (let i = 0; i < 16 * 20; i++) scheduler.succeeded()
    expect(scheduler.limit).toBe(8)
  })

  it('drops a waiting job whose signal aborts', async () => {
    const scheduler = createPartScheduler()
    const block = Array.from({ length: 4 }, () => scheduler.schedule(() => new Promise(() => {})))
    void block
    const controller = new AbortController()
    const waiting = scheduler.schedule(async () => 'ran', controller.signal)
    controller.abort(new UploadCancelledError())
    await expect(waiting).rejects.toBeInstanceOf(UploadCancelledError)
    expect(scheduler.active).toBe(4)
  })
})

describe('stall timer', () => {
  it('is at least 60 s and grows with the part at 16 KiB/s', () => {
    expect(stallTimeoutFor(1024)).toBe(60000)
    expect(stallTimeoutFor(5 * 1024 * 1024)).toBe(320000)
  })

  it('abandons a job after its time with UploadStallError and aborts the job', async () => {
    let jobSignal: AbortSignal | null = null
    const run = withStallTimeout((signal) => ((jobSignal = signal), new Promise(() => {})), new AbortController().signal, 60000)
    const outcome = run.catch((e: unknown) => e)
    await vi.advanceTimersByTimeAsync(59999)
    expect(jobSignal!.aborted).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(await outcome).toBeInstanceOf(UploadStallError)
    expect(jobSignal!.aborted).toBe(true)
  })
})

interface FakeSource extends EngineSource {
  sent: Array<[number, number]>
}

function source(size: number, put?: (url: string, start: number, end: number, signal: AbortSignal) => Promise<string>): FakeSource {
  const sent: Array<[number, number]> = []
  return {
    name: 'clip.mov',
    size,
    mimeType: 'video/quicktime',
    sent,
    sha256: async () => 'ab'.repeat(32),
    putPart: async (url, start, end, signal) => {
      sent.push([start, end])
      return put ? put(url, start, end, signal) : `"etag-${start}"`
    },
  }
}

describe('uploadFile', () => {
  let svc: ServiceDouble
  beforeEach(() => {
    svc = createServiceDouble()
  })
  const options = () => ({ network: online, scheduler: createPartScheduler(), random: () => 0 })

  it('sends every part, reports whole percents and completes with the ETags in order', async () => {
    const file = source(35)
    const percents: number[] = []
    const node = await uploadFile(svc.api, file, 'folder-1', (p) => percents.push(p), undefined, null, options())
    expect(file.sent.sort((a, b) => a[0] - b[0])).toEqual([[0, 10], [10, 20], [20, 30], [30, 35]])
    expect(percents[0]).toBe(0)
    expect(percents.at(-1)).toBe(100)
    expect(percents).toEqual([...percents].sort((a, b) => a - b))
    expect(node.parts).toEqual([1, 2, 3, 4].map((n) => ({ partNumber: n, etag: `"etag-${(n - 1) * 10}"` })))
    expect(svc.calls.filter((c) => c.startsWith('POST /uploads/init'))).toHaveLength(1)
    expect(progressPercent(5, 35)).toBe(14)
  })

  it('completes an instant upload and an empty file without any part', async () => {
    const empty = source(0)
    const node = await uploadFile(svc.api, empty, null, () => {}, undefined, null, options())
    expect(empty.sent).toEqual([])
    expect(node.parts).toEqual([])
    svc.instant = true
    const percents: number[] = []
    const control = createUploadControl()
    await uploadFile(svc.api, source(50), null, (p) => percents.push(p), control, null, options())
    expect([percents, control.phase]).toEqual([[100], 'completed'])
  })

  it('refuses a session whose part count does not cover the file (no truncated success)', async () => {
    svc.extraParts = 1
    const file = source(35)
    const control = createUploadControl()
    const error = await uploadFile(svc.api, file, null, () => {}, control, null, options()).catch((e: unknown) => e)
    expect(error).toMatchObject({ code: 'UPLOAD_INIT_INVALID', status: 0 })
    expect([file.sent, control.phase]).toEqual([[], 'failed'])
    svc.extraParts = 0
    svc.next.set('POST /uploads/init', [() => json({ sessionId: 's', partSize: 10 })])
    expect(await uploadFile(svc.api, source(5), null, () => {}, undefined, null, options()).catch((e) => e)).toMatchObject({
      code: 'UPLOAD_INIT_INVALID',
    })
  })

  it('retries a part answered 403 once with a freshly presigned address', async () => {
    const urls: string[] = []
    let refused = false
    const file = source(15, async (url, start) => {
      urls.push(url)
      if (start === 10 && !refused) {
        refused = true
        throw new ApiError(403, '分片上传失败', 'UPLOAD_PART_FAILED', { status: 403 })
      }
      return `"e${start}"`
    })
    const run = uploadFile(svc.api, file, null, () => {}, undefined, null, options())
    await vi.runAllTimersAsync()
    await run
    const part2 = urls.filter((u) => u.includes('/2?'))
    expect(part2).toHaveLength(2)
    expect(part2[0]).not.toBe(part2[1])
  })

  it('a stalled part attempt is abandoned and sent again', async () => {
    let stalled = false
    const aborted: boolean[] = []
    const file = source(5, (_url, _start, _end) => {
      if (!stalled) {
        stalled = true
        return new Promise<string>(() => {})
      }
      return Promise.resolve('"ok"')
    })
    const put = file.putPart
    file.putPart = (url, start, end, signal) => {
      signal.addEventListener('abort', () => aborted.push(signal.reason instanceof UploadStallError))
      return put(url, start, end, signal)
    }
    const run = uploadFile(svc.api, file, null, () => {}, undefined, null, { ...options(), stallTimeoutMs: 1000 })
    await vi.advanceTimersByTimeAsync(1000)
    await vi.runAllTimersAsync()
    await run
    expect(aborted).toEqual([true])
    expect(file.sent).toHaveLength(2)
  })

  it('a failed upload retried in the same run sends only the missing parts; a changed file is refused', async () => {
    let failPart3 = true
    const file = source(35, async (_u, start) => {
      if (start === 20 && failPart3) throw '文件读写失败'
      return `"e${start}"`
    })
    const control = createUploadControl()
    await expect(uploadFile(svc.api, file, null, () => {}, control, null, options())).rejects.toBe('文件读写失败')
    expect(control.phase).toBe('failed')
    const [session] = svc.sessions.values()
    for (const [start] of file.sent) if (start !== 20) session.stored.set(start / 10 + 1, `"e${start}"`)
    failPart3 = false
    file.sent.length = 0
    expect(control.restart()).toBe(true)
    await uploadFile(svc.api, file, null, () => {}, control, control.resume, options())
    expect(file.sent).toEqual([[20, 30]])
    expect(svc.calls.filter((c) => c === 'POST /uploads/init')).toHaveLength(1)

    const changed = { ...source(35), sha256: async () => 'cd'.repeat(32) }
    const again = createUploadControl()
    again.attachSession(svc.api, { sessionId: session.id, partSize: 10, totalParts: 4, sha256: 'ab'.repeat(32) })
    await expect(uploadFile(svc.api, changed, null, () => {}, again, again.resume, options())).rejects.toMatchObject({
      code: 'UPLOAD_SOURCE_CHANGED',
    })
  })

  it('cancelling after init deletes the service session; a failed delete ends "UPLOAD_CLEANUP_PENDING"', async () => {
    for (const deleteFails of [false, true]) {
      const control = createUploadControl()
      if (deleteFails) svc.next.set('DELETE /uploads/:id', [() => json({ code: 'BOOM' }, 400)])
      // The part ends only when its signal aborts, as the back end's attempt does.
      const file = source(35, (_url, _start, _end, signal) => {
        control.cancel()
        return new Promise<string>((_, reject) => {
          if (signal.aborted) reject(signal.reason)
          signal.addEventListener('abort', () => reject(signal.reason))
        })
      })
      const run = uploadFile(svc.api, file, null, () => {}, control, null, options()).catch((e: unknown) => e)
      // No timer runs: a stall timeout must not be what ends the part.
      await flush(vi)
      const error = await Promise.race([run, 'still running'])
      const session = [...svc.sessions.values()].at(-1)!
      if (deleteFails) {
        expect(error).toMatchObject({ code: 'UPLOAD_CLEANUP_PENDING' })
        expect(control.phase).toBe('failed')
      } else {
        expect(error).toBeInstanceOf(UploadCancelledError)
        expect([control.phase, session.aborted]).toEqual(['cancelled', true])
      }
      expect(control.restart()).toBe(false)
    }
  })

  it('cancelling while hashing ends "cancelled" without a DELETE', async () => {
    const control = createUploadControl()
    const file = { ...source(35), sha256: () => (control.cancel(), Promise.reject('上传已取消')) }
    await expect(uploadFile(svc.api, file, null, () => {}, control, null, options())).rejects.toBeInstanceOf(UploadCancelledError)
    expect(svc.calls).toEqual([])
    expect(control.phase).toBe('cancelled')
  })
})
