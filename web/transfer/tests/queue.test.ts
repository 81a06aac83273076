import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, shallowRef } from 'vue'
import { createApiClient } from '../../core/api/client'
import { createTokenStore } from '../../core/api/tokens'
import { createSession } from '../../core/session/session'
import { createDesktopTransfer, type TransferAdapter, type UploadSelection } from '../adapter'
import type { UploadControl } from '../engine/control'
import { createUploadJournal } from '../journal'
import { createSlotLimiter } from '../limiter'
import { createUploadQueue, ensureUploadFolders, retryWorthReporting } from '../queue'
import { restorePendingUploads } from '../restore'
import { createRowList } from '../rowList'
import { uploadQueueOf } from '../useUploads'
import { createFakeShell, type FakeShell } from './fakeShell'
import { createServiceDouble, flush, json, SERVICE_BASE, type ServiceDouble } from './serviceDouble'
import { countStoreVisits } from './storeVisits'

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

const file = (name: string, size = 5, path: string[] = [name]) => ({
  source: { path: `/home/u/${path.join('/')}`, name, size, mimeType: null },
  path,
})

/** A back end whose put_part waits until the test opens the gate of that file. */
function backEnd() {
  const gates = new Map<string, Array<() => void>>()
  const shell = createFakeShell({
    hash_file: () => 'ab'.repeat(32),
    put_part: (args) =>
      new Promise((resolve) => {
        const path = String(args.path)
        const list = gates.get(path) ?? []
        list.push(() => resolve(`"${path}-${String(args.start)}"`))
        gates.set(path, list)
      }),
  })
  const open = (name: string): void => {
    for (const [path, list] of gates) if (path.endsWith('/' + name)) list.splice(0).forEach((go) => go())
  }
  const sending = (): string[] => [...gates].filter(([, list]) => list.length > 0).map(([path]) => path.split('/').pop()!)
  return { shell, open, sending }
}

describe('ensureUploadFolders', () => {
  let svc: ServiceDouble
  beforeEach(() => {
    svc = createServiceDouble()
  })

  it('creates folders shallowest first whatever the given order; equal names share one folder', async () => {
    for (const dirs of [[['A'], ['A', 'B'], ['A', 'B', 'C']], [['A', 'B', 'C'], ['A', 'B'], ['A'], ['A']]]) {
      svc.folders.length = 0
      const ids = await ensureUploadFolders(svc.api, 'T', dirs, () => false)
      expect(svc.folders.map((f) => [f.name, f.parentId === 'T' ? 'T' : svc.folders.find((p) => p.id === f.parentId)?.name])).toEqual([
        ['A', 'T'],
        ['B', 'A'],
        ['C', 'B'],
      ])
      expect(ids.get('A/B/C')).toBe(svc.folders[2].id)
      expect(ids.get('')).toBe('T')
    }
  })

  it('fails with the missing parent key', async () => {
    await expect(ensureUploadFolders(svc.api, null, [['A', 'B']], () => false)).rejects.toThrow('上传目录缺少父级：A')
  })
})

describe('upload queue', () => {
  let svc: ServiceDouble
  beforeEach(() => {
    svc = createServiceDouble()
  })

  it('uploads at most 3 files at once; the 4th starts when one ends', async () => {
    const { shell, open, sending } = backEnd()
    const adapter = createDesktopTransfer(svc.api, shell)
    const queue = createUploadQueue(svc.api)
    const selection: UploadSelection = { files: ['a', 'b', 'c', 'd', 'e'].map((n) => file(n)), directories: [] }
    const batch = queue.submit(adapter, selection, null)
    await flush(vi)
    expect(queue.tasks.map((t) => t.phase)).toEqual(['uploading', 'uploading', 'uploading', 'queued', 'queued'])
    expect(sending()).toEqual(['a', 'b', 'c'])
    open('b')
    await flush(vi)
    expect(sending()).toEqual(['a', 'c', 'd'])
    expect([queue.activeCount.value, queue.cancellableCount.value]).toEqual([4, 4])
    for (const n of ['a', 'c', 'd', 'e']) {
      open(n)
      await flush(vi)
    }
    expect(await batch).toEqual({ succeeded: 5, cancelled: 0, failures: [] })
    expect(queue.tasks).toEqual([])
    expect([queue.activeCount.value, queue.cancellableCount.value]).toEqual([0, 0])
  })

  it('puts the files of a folder tree into their created folders', async () => {
    const shell = createFakeShell({ hash_file: () => 'ab'.repeat(32), put_part: () => '"e"' })
    const queue = createUploadQueue(svc.api)
    const selection: UploadSelection = {
      files: [file('x', 5, ['A', 'B', 'x']), file('y', 5, ['A', 'y'])],
      directories: [['A'], ['A', 'B'], ['A', 'E']],
    }
    const result = await queue.submit(createDesktopTransfer(svc.api, shell), selection, 'T')
    expect(result.succeeded).toBe(2)
    const byName = Object.fromEntries(svc.folders.map((f) => [f.name, f.id]))
    const registered = shell.calls.filter((c) => c.command === 'register_upload_task').map((c) => [c.args.localPath, c.args.parentId])
    expect(registered).toEqual([
      ['/home/u/A/B/x', byName.B],
      ['/home/u/A/y', byName.A],
    ])
  })

  it('a failed folder creation removes every row of the batch and fails submit', async () => {
    svc.next.set('POST /files/folders', [() => new Response(JSON.stringify({ code: 'NAME_TAKEN', message: 'taken' }), { status: 409 })])
    const queue = createUploadQueue(svc.api)
    const adapter = createDesktopTransfer(svc.api, createFakeShell())
    await expect(queue.submit(adapter, { files: [file('x', 5, ['A', 'x'])], directories: [['A']] }, null)).rejects.toMatchObject({
      code: 'NAME_TAKEN',
    })
    expect(queue.tasks).toEqual([])
  })

  it('a file cancelled while waiting for a slot ends cancelled and its journal row is deleted', async () => {
    const { shell, open } = backEnd()
    const queue = createUploadQueue(svc.api)
    const batch = queue.submit(createDesktopTransfer(svc.api, shell), { files: ['a', 'b', 'c', 'd'].map((n) => file(n)), directories: [] }, null)
    await flush(vi)
    const waiting = queue.tasks[3]
    queue.cancel(waiting.id)
    await flush(vi)
    for (const n of ['a', 'b', 'c']) open(n)
    await flush(vi)
    expect(await batch).toEqual({ succeeded: 3, cancelled: 1, failures: [] })
    const journal = shell.calls.filter((c) => c.args.taskId === waiting.id).map((c) => `${c.command}:${String(c.args.outcome ?? '')}`)
    expect(journal).toEqual(['register_upload_task:', 'settle_upload_task:cancelled'])
  })

  it('a failed upload stays for retry, which sends only the missing parts; dismiss deletes its journal row', async () => {
    let failing = true
    const shell = createFakeShell({
      hash_file: () => 'ab'.repeat(32),
      put_part: (args) => {
        if (failing && args.start === 10) return Promise.reject('文件读写失败')
        return `"e${String(args.start)}"`
      },
    })
    const queue = createUploadQueue(svc.api)
    const adapter = createDesktopTransfer(svc.api, shell)
    const first = await queue.submit(adapter, { files: [file('big', 25)], directories: [] }, null)
    expect(first.failures.map((f) => [f.path, f.error])).toEqual([['big', '文件读写失败']])
    const [row] = queue.tasks
    expect([row.phase, row.canRetry, queue.failedRetryableCount.value, queue.activeCount.value]).toEqual(['failed', true, 1, 0])
    const [session] = svc.sessions.values()
    session.stored.set(1, '"e0"')
    session.stored.set(3, '"e20"')
    failing = false
    shell.calls.length = 0
    expect(await queue.retry(row.id)).toEqual({ succeeded: 1, cancelled: 0, failures: [] })
    expect(shell.calls.filter((c) => c.command === 'put_part').map((c) => c.args.start)).toEqual([10])
    expect(queue.tasks).toEqual([])
    expect(queue.failedRetryableCount.value).toBe(0)

    failing = true
    await queue.submit(adapter, { files: [file('other', 25)], directories: [] }, null)
    const failed = queue.tasks[0]
    queue.dismiss(failed.id)
    await flush(vi)
    expect(queue.tasks).toEqual([])
    expect(shell.calls.filter((c) => c.args.taskId === failed.id && c.command === 'settle_upload_task').map((c) => c.args.outcome)).toEqual([
      'failed',
      'dismissed',
    ])
  })

  it('a row retried while its batch still runs belongs to the retry: the batch leaves it, cancel still reaches it', async () => {
    const { shell, open } = backEnd()
    svc.next.set('POST /uploads/init', [() => json({ code: 'UPLOAD_INIT_INVALID', message: 'refused' }, 400)])
    const queue = createUploadQueue(svc.api)
    const batch = queue.submit(createDesktopTransfer(svc.api, shell), { files: [file('a'), file('b')], directories: [] }, null)
    await flush(vi)
    const [a] = queue.tasks
    expect([a.phase, a.canRetry, queue.tasks[1].phase]).toEqual(['failed', true, 'uploading'])
    const retried = queue.retry(a.id)
    await flush(vi)
    open('b')
    await flush(vi)
    expect(await batch).toMatchObject({ succeeded: 1 })
    expect(queue.tasks.map((t) => [t.id, t.phase])).toEqual([[a.id, 'uploading']])
    expect(queue.activeCount.value).toBe(1)
    queue.cancel(a.id)
    open('a')
    await flush(vi)
    expect(await retried).toEqual({ succeeded: 0, cancelled: 1, failures: [] })
    expect(queue.tasks).toEqual([])
    expect(queue.activeCount.value).toBe(0)
    const journal = shell.calls.filter((c) => c.args.taskId === a.id && c.command === 'settle_upload_task').map((c) => c.args.outcome)
    expect(journal).toEqual(['failed', 'cancelled'])
  })

  it('a selection that cannot be taken leaves nothing registered', async () => {
    const { shell, open } = backEnd()
    const queue = createUploadQueue(svc.api)
    const adapter = createDesktopTransfer(svc.api, shell)
    const first = queue.submit(adapter, { files: [{ ...file('a'), taskId: 't-a' }], directories: [] }, null)
    await flush(vi)
    const calls = shell.calls.length
    const again = { files: [{ ...file('new'), taskId: 't-new' }, { ...file('a'), taskId: 't-a' }], directories: [] }
    await expect(queue.submit(adapter, again, null)).rejects.toThrow('t-a')
    expect(queue.tasks.map((t) => t.id)).toEqual(['t-a'])
    expect([queue.activeCount.value, shell.calls.length]).toEqual([1, calls])
    open('a')
    expect(await first).toMatchObject({ succeeded: 1 })
  })

  it('restoring and retrying long lists looks at each row a bounded number of times', async () => {
    const n = 500
    let failing = false
    const adapter = {
      trackUpload() {},
      settleUpload() {},
      // Ends the control as the engine does.
      upload: async (source: { name: string }, _parent: unknown, _progress: unknown, control: UploadControl) => {
        await Promise.resolve()
        control.finish(failing ? 'failed' : 'completed')
        if (failing) throw new Error('文件读写失败')
        return { id: 'n', name: source.name }
      },
    } as unknown as TransferAdapter
    const queue = createUploadQueue(svc.api)
    const submitAll = (prefix: string) =>
      Promise.all(
        Array.from({ length: n }, (_, i) =>
          queue.submit(adapter, { files: [{ ...file(`${prefix}${i}`), taskId: `${prefix}${i}` }], directories: [] }, null),
        ),
      )
    // Which rows go is decided by looking their ids up: count those looks.
    const has = vi.spyOn(Set.prototype, 'has')
    const looks = () => has.mock.calls.filter(([key]) => typeof key === 'string' && /^[rf]\d+$/.test(key)).length
    // One file per batch, as the restore submits them, all in the list at once.
    await submitAll('r')
    expect(queue.tasks).toEqual([])
    expect(looks()).toBeLessThanOrEqual(5 * n)
    has.mockClear()
    failing = true
    await submitAll('f')
    failing = false
    expect(queue.failedRetryableCount.value).toBe(n)
    expect(await queue.retryFailures()).toMatchObject({ succeeded: n })
    expect(queue.tasks).toEqual([])
    expect(looks()).toBeLessThanOrEqual(5 * n)
    has.mockRestore()
  })

  it('shutdown gives up waiting for a stuck upload after 10 s', async () => {
    const shell = createFakeShell({ hash_file: () => new Promise(() => {}) })
    const queue = createUploadQueue(svc.api)
    void queue.submit(createDesktopTransfer(svc.api, shell), { files: [file('a')], directories: [] }, null)
    await flush(vi)
    let done = false
    void queue.shutdown().then(() => (done = true))
    await vi.advanceTimersByTimeAsync(9999)
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(done).toBe(true)
  })

  it('does not report retries that are the network or the service having a bad moment', () => {
    const base = { error: null, category: 'http' as const, retryable: true, attempt: 1, delayMs: 0, durationMs: 0 }
    expect(retryWorthReporting({ ...base, status: 0, code: 'NETWORK' })).toBe(false)
    expect(retryWorthReporting({ ...base, status: 503, code: 'BUSY' })).toBe(false)
    expect(retryWorthReporting({ ...base, status: 503, code: 'UPLOAD_PART_FAILED' })).toBe(true)
    expect(retryWorthReporting({ ...base, status: 0, code: 'UPLOAD_STALL' })).toBe(true)
  })
})

describe('upload queue of a session', () => {
  it('sign-out and account switch leave no row of the previous account; the next one cannot retry it', async () => {
    const svc = createServiceDouble()
    const serve = globalThis.fetch
    const inits: string[] = []
    vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
      const path = url.slice(SERVICE_BASE.length)
      if (path === '/auth/logout') return new Response(null, { status: 204 })
      if (path === '/files/usage') return json({ quotaBytes: '9', usedBytes: '0', reservedBytes: '0', freeBytes: '9' })
      if (path === '/uploads/init') inits.push(String((init.headers as Record<string, string>).Authorization))
      return serve(url, init)
    })
    const accounts = ['alice', 'bob']
    const session = createSession(createApiClient(SERVICE_BASE, createTokenStore()), {
      externalAuth: {
        start: async () => {
          const id = accounts.shift()!
          return { accessToken: `a-${id}`, refreshToken: `r-${id}`, expiresIn: 900, user: { id } }
        },
      },
      createUploadQueue: (api, context) => createUploadQueue(api, { accountId: context.accountId }),
    })
    const queue = uploadQueueOf(session)
    const shell = createFakeShell({ hash_file: () => 'ab'.repeat(32), put_part: () => '"e"' })
    const adapter = createDesktopTransfer(session.api, shell)
    await session.loginWithTalvenor()
    svc.next.set('POST /uploads/init', [() => json({ code: 'UPLOAD_INIT_INVALID', message: 'refused' }, 400)])
    await queue.submit(adapter, { files: [file('a')], directories: [] }, null)
    const [failed] = queue.tasks
    expect([failed.phase, failed.canRetry, queue.failedRetryableCount.value]).toEqual(['failed', true, 1])

    await session.switchAccount()
    expect(session.user.value?.id).toBe('bob')
    expect(queue.tasks).toEqual([])
    expect(queue.failedRetryableCount.value).toBe(0)
    expect(await queue.retry(failed.id)).toEqual({ succeeded: 0, cancelled: 0, failures: [] })
    expect(await queue.retryFailures()).toEqual({ succeeded: 0, cancelled: 0, failures: [] })
    await flush(vi)
    expect(inits).toEqual(['Bearer a-alice'])
    // Alice's journal row stays as it was, for her.
    const journal = shell.calls
      .filter((c) => c.args.taskId === failed.id && c.command.endsWith('_upload_task'))
      .map((c) => `${c.command}:${String(c.args.outcome ?? c.args.accountId)}`)
    expect(journal).toEqual(['register_upload_task:alice', 'settle_upload_task:failed'])
  })

  it('an upload still running when another account signs in stops and leaves at once; its journal row stays pending', async () => {
    const svc = createServiceDouble()
    const { shell, open } = backEnd()
    const account = shallowRef<string | null>('alice')
    const queue = createUploadQueue(svc.api, { accountId: () => account.value })
    const batch = queue.submit(createDesktopTransfer(svc.api, shell), { files: [file('a')], directories: [] }, null)
    await flush(vi)
    expect(queue.tasks.map((t) => t.phase)).toEqual(['uploading'])
    const sentBefore = svc.calls.length
    account.value = 'bob'
    expect([queue.tasks, queue.activeCount.value]).toEqual([[], 0])
    open('a')
    await flush(vi)
    expect(await batch).toEqual({ succeeded: 0, cancelled: 1, failures: [] })
    // Nothing more went to the service, no DELETE either, and the journal row waits for Alice.
    expect(svc.calls.slice(sentBefore)).toEqual([])
    expect(shell.calls.filter((c) => c.command.endsWith('_upload_task')).map((c) => c.command)).toEqual(['register_upload_task'])
  })
})

describe('row list and file slots', () => {
  it('adds, removes and reads rows with work in proportion to the changes', () => {
    let visits = 0
    const list = createRowList<{ id: string }>((row) => (visits += 1, row.id))
    const n = 20_000
    // The restore's pattern: rows come one at a time and each goes on its own.
    for (let i = 0; i < n; i += 1) {
      list.add([{ id: `r${i}` }])
      if (i >= 3) list.remove(`r${i - 3}`)
    }
    expect(list.rows.map((r) => r.id)).toEqual([`r${n - 3}`, `r${n - 2}`, `r${n - 1}`])
    expect(visits).toBeLessThanOrEqual(2 * n)
    // A row added again under the key of one waiting to go stays.
    list.remove('r19999')
    list.add([{ id: 'r19999' }])
    expect(list.rows.map((r) => r.id)).toEqual(['r19997', 'r19998', 'r19999'])
  })

  it('shows the same rows as a plain array through any mix of adds, removals anywhere and repacking', () => {
    let seed = 7
    const random = (below: number): number => {
      seed = (seed * 1103515245 + 12345) % 2147483648
      return seed % below
    }
    const list = createRowList<{ id: string }>((row) => row.id)
    const model: { id: string }[] = []
    let next = 0
    for (let step = 0; step < 20_000; step += 1) {
      const roll = random(10)
      if (roll < 4 || model.length === 0) {
        const added = Array.from({ length: 1 + random(3) }, () => ({ id: `r${next++}` }))
        list.add(added)
        model.push(...added)
      } else {
        // anywhere, or the newest
        const [gone] = model.splice(roll < 8 ? random(model.length) : model.length - 1, 1)
        list.remove(gone.id)
      }
      expect(list.size).toBe(model.length)
      const first = random(model.length + 2)
      const last = first + random(12)
      expect(list.slice(first, last).map((r) => r.id)).toEqual(model.slice(first, last).map((r) => r.id))
    }
    expect(list.rows.map((r) => r.id)).toEqual(model.map((r) => r.id))
  })

  it('visits the slots of the rows a read or a change touches, never the whole list', () => {
    const stores = countStoreVisits()
    try {
      const n = 20_000
      const list = createRowList<{ id: string }>((row) => row.id)
      list.add(Array.from({ length: n }, (_, i) => ({ id: `r${i}` })))
      // Finding a row's slot walks the count tree once from top to bottom,
      // changing its count once from bottom to top.
      const perRow = 2 * Math.log2(n)
      const visitsOf = (work: () => void) => {
        stores.visits = 0
        work()
        return stores.visits
      }
      for (const first of [0, n / 2, n - 12]) expect(visitsOf(() => list.slice(first, first + 12))).toBeLessThanOrEqual(12 * perRow)
      // The newest half goes first, then every other row from the oldest:
      // the slots are packed once on the way, a few visits each.
      const gone = [...Array.from({ length: n / 2 }, (_, i) => n - 1 - i), ...Array.from({ length: n / 4 }, (_, i) => 2 * i)]
      stores.visits = 0
      gone.forEach((i, done) => {
        list.remove(`r${i}`)
        if (stores.visits > (done + 1) * perRow + 4 * n) expect.fail(`${done + 1} removals visited ${stores.visits} slots`)
      })
      expect(list.slice(0, 2).map((row) => row.id)).toEqual(['r1', 'r3'])
      expect(visitsOf(() => list.slice(n / 8, n / 8 + 12))).toBeLessThanOrEqual(12 * perRow)
    } finally {
      stores.stop()
    }
  })

  it('takes a selection of 700,000 rows in one call', () => {
    const list = createRowList<{ id: string }>((row) => row.id)
    list.add(new Array<{ id: string }>(700_000).fill({ id: 'same' }))
    expect(list.rows).toHaveLength(700_000)
  })

  it('serves the waiters that stay in their order, however many left the line and in what order', async () => {
    const slots = createSlotLimiter(1)
    const first = await slots.acquire()
    const controllers = Array.from({ length: 3000 }, () => new AbortController())
    const granted: number[] = []
    const waits = controllers.map((c, i) =>
      slots.acquire(c.signal).then(
        (release) => {
          granted.push(i)
          release()
        },
        () => {},
      ),
    )
    // Every waiter but each 500th leaves, the last in line first.
    for (let i = controllers.length - 1; i >= 0; i -= 1) if (i % 500 !== 0) controllers[i].abort()
    expect(slots.waiting).toBe(6)
    first()
    await Promise.all(waits)
    expect(granted).toEqual([0, 500, 1000, 1500, 2000, 2500])
    expect([slots.held, slots.waiting]).toEqual([0, 0])
  })
})

describe('journal', () => {
  it('sends the calls of one task in order, each after the previous one answered', async () => {
    const answered: string[] = []
    const pending: Array<() => void> = []
    const journal = createUploadJournal(
      (command, args) =>
        new Promise((resolve) => {
          pending.push(() => {
            answered.push(`${String(args.taskId)}:${command}:${String(args.outcome ?? '')}`)
            resolve(null)
          })
        }),
      () => {},
    )
    journal.register({ taskId: 't1', localPath: '/a', parentId: null, clientRequestId: 'r' })
    journal.settle('t1', 'failed')
    journal.register({ taskId: 't1', localPath: '/a', parentId: null, clientRequestId: 'r' })
    journal.settle('t1', 'done')
    journal.register({ taskId: 't2', localPath: '/b', parentId: null, clientRequestId: 'r2' })
    await flush(vi)
    // t1's first call and t2's run at once; t1's next waits for its answer.
    expect(pending).toHaveLength(2)
    while (pending.length > 0) {
      pending.pop()!()
      await flush(vi)
    }
    await journal.idle()
    expect(answered.filter((a) => a.startsWith('t1'))).toEqual([
      't1:register_upload_task:',
      't1:settle_upload_task:failed',
      't1:register_upload_task:',
      't1:settle_upload_task:done',
    ])
  })

  it('reports a failing call and goes on with the next one', async () => {
    const errors: unknown[] = []
    const shell = createFakeShell({ register_upload_task: () => Promise.reject('本地数据库错误') })
    const journal = createUploadJournal((c, a) => shell.invoke(c, a), (e) => errors.push(e))
    journal.register({ taskId: 't', localPath: '/a', parentId: null, clientRequestId: 'r', accountId: 'u1' })
    journal.settle('t', 'done')
    await journal.idle()
    expect(errors).toEqual(['本地数据库错误'])
    expect(shell.calls.map((c) => c.command)).toEqual(['register_upload_task', 'settle_upload_task'])
    expect(shell.calls[0].args.accountId).toBe('u1')
  })
})

describe('restorePendingUploads', () => {
  type Row = { taskId: string; localPath: string; accountId: string | null }
  /** The journal answers every pending row, whoever they belong to: the page must pick its own. */
  function setup(rows: Row[], shell: FakeShell, slow: Map<string, Promise<void>> = new Map()) {
    const settled = new Set<string>()
    shell.handlers.set('list_pending_upload_tasks', () =>
      rows.filter((r) => !settled.has(r.taskId)).map((r) => ({ ...r, parentId: 'p', clientRequestId: `req-${r.taskId}` })),
    )
    shell.handlers.set('settle_upload_task', (args) => settled.add(String(args.taskId)))
    shell.handlers.set('file_info', async (args) => {
      await slow.get(String(args.path))
      if (String(args.path).includes('gone')) throw '文件读写失败'
      return { path: args.path, name: String(args.path).split('/').pop(), size: 5, mimeType: null }
    })
    const user = shallowRef<Record<string, unknown> | null>(null)
    const submitted: string[] = []
    const uploads = {
      submit: async (_a: unknown, selection: UploadSelection, parent: string | null) => {
        for (const f of selection.files) {
          submitted.push(`${f.taskId}@${String(user.value?.id)}:${f.clientRequestId}:${parent}`)
          settled.add(f.taskId!)
        }
        return { succeeded: 1, cancelled: 0, failures: [] }
      },
    }
    const signIn = async (id: string | null) => {
      user.value = id === null ? null : { id }
      await nextTick()
      await flush(vi)
    }
    const listedFor = () => shell.calls.filter((c) => c.command === 'list_pending_upload_tasks').map((c) => c.args.accountId)
    return { user, uploads, submitted, signIn, listedFor }
  }

  it('submits the signed-in account\'s rows with their task ids, drops vanished files, and waits for other accounts', async () => {
    const svc = createServiceDouble()
    const shell = createFakeShell()
    const { user, uploads, submitted, signIn, listedFor } = setup(
      [
        { taskId: 'a1', localPath: '/x/one', accountId: 'alice' },
        { taskId: 'a2', localPath: '/x/gone', accountId: 'alice' },
        { taskId: 'b1', localPath: '/x/bobs', accountId: 'bob' },
      ],
      shell,
    )
    restorePendingUploads({ user, uploads }, createDesktopTransfer(svc.api, shell))
    await flush(vi)
    expect(submitted).toEqual([])
    await signIn('bob')
    expect(submitted).toEqual(['b1@bob:req-b1:p'])
    await signIn('alice')
    expect(submitted).toEqual(['b1@bob:req-b1:p', 'a1@alice:req-a1:p'])
    expect(shell.calls.filter((c) => c.command === 'settle_upload_task').map((c) => [c.args.taskId, c.args.outcome])).toEqual([
      ['a2', 'cancelled'],
    ])
    expect(listedFor()).toEqual(['bob', 'alice'])
    // A later sign-in lists the account's rows again: only what is still pending comes back.
    await signIn('bob')
    expect(submitted).toHaveLength(2)
  })

  it('stops when the account changes while file_info answers slowly; the rest waits for its own account', async () => {
    const svc = createServiceDouble()
    const shell = createFakeShell()
    let answerTwo!: () => void
    const slow = new Map([['/x/two', new Promise<void>((resolve) => (answerTwo = resolve))]])
    const { user, uploads, submitted, signIn } = setup(
      [
        { taskId: 'a1', localPath: '/x/one', accountId: 'alice' },
        { taskId: 'a2', localPath: '/x/two', accountId: 'alice' },
        { taskId: 'a3', localPath: '/x/three', accountId: 'alice' },
        { taskId: 'b1', localPath: '/x/bobs', accountId: 'bob' },
      ],
      shell,
      slow,
    )
    restorePendingUploads({ user, uploads }, createDesktopTransfer(svc.api, shell))
    await signIn('alice')
    expect(submitted).toEqual(['a1@alice:req-a1:p'])
    // The later rows are looked up meanwhile, not one after the other.
    expect(shell.calls.filter((c) => c.command === 'file_info').map((c) => c.args.path)).toEqual(['/x/one', '/x/two', '/x/three'])
    await signIn('bob')
    answerTwo()
    await flush(vi)
    expect(submitted).toEqual(['a1@alice:req-a1:p', 'b1@bob:req-b1:p'])
    await signIn(null)
    await signIn('alice')
    expect(submitted).toEqual(['a1@alice:req-a1:p', 'b1@bob:req-b1:p', 'a2@alice:req-a2:p', 'a3@alice:req-a3:p'])
  })
})
