import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, shallowRef } from 'vue'
import { createDesktopTransfer, type UploadSelection } from '../adapter'
import { createUploadJournal } from '../journal'
import { createUploadQueue, ensureUploadFolders, retryWorthReporting } from '../queue'
import { restorePendingUploads } from '../restore'
import { createFakeShell, type FakeShell } from './fakeShell'
import { createServiceDouble, flush, type ServiceDouble } from './serviceDouble'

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
  function setup(rows: Array<{ taskId: string; localPath: string; accountId: string | null }>, shell: FakeShell) {
    shell.handlers.set('list_pending_upload_tasks', (args) =>
      rows
        .filter((r) => !args.accountId || r.accountId === null || r.accountId === args.accountId)
        .map((r) => ({ ...r, parentId: 'p', clientRequestId: `req-${r.taskId}` })),
    )
    shell.handlers.set('file_info', (args) => {
      if (String(args.path).includes('gone')) return Promise.reject('文件读写失败')
      return { path: args.path, name: String(args.path).split('/').pop(), size: 5, mimeType: null }
    })
  }

  it('submits the signed-in account\'s rows with their task ids, drops vanished files, and waits for other accounts', async () => {
    const svc = createServiceDouble()
    const shell = createFakeShell()
    setup(
      [
        { taskId: 'a1', localPath: '/x/one', accountId: 'alice' },
        { taskId: 'a2', localPath: '/x/gone', accountId: 'alice' },
        { taskId: 'b1', localPath: '/x/bobs', accountId: 'bob' },
      ],
      shell,
    )
    const submitted: Array<{ taskId?: string; clientRequestId?: string; parent: string | null }> = []
    const user = shallowRef<Record<string, unknown> | null>(null)
    const uploads = {
      submit: async (_a: unknown, selection: UploadSelection, parent: string | null) => {
        for (const f of selection.files) submitted.push({ taskId: f.taskId, clientRequestId: f.clientRequestId, parent })
        return { succeeded: 1, cancelled: 0, failures: [] }
      },
    }
    restorePendingUploads({ user, uploads }, createDesktopTransfer(svc.api, shell))
    await flush(vi)
    expect(submitted).toEqual([])
    user.value = { id: 'bob' }
    await nextTick()
    await flush(vi)
    expect(submitted).toEqual([{ taskId: 'b1', clientRequestId: 'req-b1', parent: 'p' }])
    user.value = { id: 'alice' }
    await nextTick()
    await flush(vi)
    expect(submitted.map((s) => s.taskId)).toEqual(['b1', 'a1'])
    expect(shell.calls.filter((c) => c.command === 'settle_upload_task').map((c) => [c.args.taskId, c.args.outcome])).toEqual([
      ['a2', 'cancelled'],
    ])
    // Each account once per page life.
    user.value = { id: 'bob' }
    await nextTick()
    await flush(vi)
    expect(submitted).toHaveLength(2)
  })
})
