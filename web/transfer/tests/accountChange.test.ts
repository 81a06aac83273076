// Uploads across a change of account, through the real session, REST client,
// queue, engine, adapter and restore, against the service double: a request
// of an upload carries the token of the account that started it or is not
// sent, the next account never sees a row of the previous one, and what the
// previous account left unfinished waits in the journal for its next sign-in,
// even when it signs in again while its abandoned uploads are still stopping
// or while a restore of the stored tokens is still under way.
import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createAppI18n, resetI18nForTests } from '../../config/i18n'
import { createApiClient } from '../../core/api/client'
import { createTokenStore } from '../../core/api/tokens'
import { createSession, SESSION_KEY } from '../../core/session/session'
import { runUploadFlow, type UploadFlowHost } from '../../core/files/uploadFlow'
import { createDesktopTransfer } from '../adapter'
import { createUploadQueue, SIGNED_OUT_MESSAGE, type BatchResult, type UploadQueue } from '../queue'
import HbTransferPanel from '../panel/HbTransferPanel.vue'
import { restorePendingUploads, UNOWNED_MESSAGE } from '../restore'
import { uploadQueueOf } from '../useUploads'
import { cancelFlags, HASH_READ_MS } from './cancelFlags'
import { commandsOf, createFakeShell, type CommandHandler, type FakeShell } from './fakeShell'
import { createServiceDouble, flush, json, SERVICE_BASE } from './serviceDouble'

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

const bearer = (account: string): string => `Bearer a-${account}`
/** The account a bearer, access or refresh token names (a rotated one carries "~n"). */
const accountOf = (token: string): string => token.replace(/^(Bearer )?[ar]-/, '').replace(/~\d+$/, '')
const sizes: Record<string, number> = { 'alice-a.mov': 5, 'alice-b.mov': 25, 'bob.txt': 3 }
const ownerOf = (name: string): string => name.split(/[-.]/)[0]

/**
 * The service as far as accounts go: each upload session answers only the
 * token of the account that opened it. The first request to a path ending in
 * `held` hangs 11 s and then fails as a busy service does. "/auth/me" and
 * "/auth/refresh" answer the account their token names, 401 for an `expired`
 * one, after 2 s on the `slow` one of them. A `revoked` account (the list may
 * grow during a test) is refused everywhere: 401 for its token and its refresh.
 * With `live`, the service keeps the refresh tokens it handed out and still
 * honours there: a refresh rotates the pair (the token it was made from is no
 * longer valid), a sign-out revokes the one it names, and `stale` access
 * tokens are refused with 401 (their refresh token still works).
 */
function accountService(
  held: string,
  {
    slow,
    expired = [],
    revoked = [],
    live,
    stale = [],
  }: { slow?: string; expired?: string[]; revoked?: string[]; live?: Set<string>; stale?: string[] } = {},
) {
  // The double answers the upload routes; this fetch wraps its own.
  createServiceDouble()
  const serve = globalThis.fetch
  const sent: { call: string; bearer: string; owner: string | null; body: Record<string, unknown> }[] = []
  const sessionOwner = new Map<string, string>()
  let holding = true
  let rotations = 0
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const path = url.slice(SERVICE_BASE.length)
    const method = init.method ?? 'GET'
    const auth = String((init.headers as Record<string, string>).Authorization ?? '')
    const body = typeof init.body === 'string' ? (JSON.parse(init.body) as Record<string, unknown>) : {}
    const session = /^\/uploads\/([^/]+)/.exec(path)?.[1]
    const owner = path === '/uploads/init' ? ownerOf(String(body.name)) : session ? (sessionOwner.get(session) ?? null) : null
    sent.push({ call: `${method} ${path}`, bearer: auth, owner, body })
    if (path === '/auth/logout') {
      live?.delete(String(body.refreshToken))
      return new Response(null, { status: 204 })
    }
    const signingIn = path === '/auth/refresh' || path === '/auth/oidc/ticket'
    if (stale.includes(auth.replace(/^Bearer /, '')) && !signingIn) return json({ code: 'UNAUTHORIZED', message: 'stale' }, 401)
    if (revoked.includes(accountOf(auth)) && path !== '/auth/refresh') {
      return json({ code: 'UNAUTHORIZED', message: 'revoked' }, 401)
    }
    if (path === '/files/usage') return json({ quotaBytes: '9', usedBytes: '0', reservedBytes: '0', freeBytes: '9' })
    if (path === '/auth/oidc/ticket') {
      const id = String(body.ticket)
      live?.add(`r-${id}`)
      return json({ accessToken: `a-${id}`, refreshToken: `r-${id}`, expiresIn: 900, user: { id } })
    }
    if (path === '/auth/me' || path === '/auth/refresh') {
      const id = accountOf(path === '/auth/me' ? auth : String(body.refreshToken))
      const refused = expired.includes(id) || revoked.includes(id) || (path === '/auth/refresh' && live && !live.has(String(body.refreshToken)))
      let pair = `${id}`
      if (!refused && path === '/auth/refresh' && live) {
        live.delete(String(body.refreshToken))
        pair = `${id}~${++rotations}`
        live.add(`r-${pair}`)
      }
      // Decided when the request arrives, answered (late on the slow path) after.
      const answer = refused
        ? json({ code: 'UNAUTHORIZED', message: 'expired' }, 401)
        : json(path === '/auth/me' ? { id } : { accessToken: `a-${pair}`, refreshToken: `r-${pair}`, expiresIn: 900 })
      if (path !== slow) return answer
      return new Promise<Response>((resolve, reject) => {
        const timer = setTimeout(() => resolve(answer), 2000)
        init.signal?.addEventListener('abort', () => (clearTimeout(timer), reject(init.signal!.reason)))
      })
    }
    if (owner !== null && accountOf(auth) !== owner) return json({ code: 'NOT_FOUND', message: 'no session' }, 404)
    if (holding && path.endsWith(held)) {
      holding = false
      return new Promise<Response>((resolve, reject) => {
        const timer = setTimeout(() => resolve(json({ code: 'BUSY', message: 'busy' }, 503)), 11_000)
        init.signal?.addEventListener('abort', () => (clearTimeout(timer), reject(init.signal!.reason)))
      })
    }
    const answer = await serve(url, init)
    if (path === '/uploads/init') sessionOwner.set(String((await answer.clone().json()).sessionId), owner!)
    return answer
  })
  return sent
}

const fileName = (path: unknown): string => String(path).split('/').pop()!

/**
 * The back end: a journal that keeps rows as the real one does, and part
 * uploads of which the first of Alice's large file hangs until cancelled;
 * `commands` replace its own.
 */
function backEnd(commands: Record<string, CommandHandler> = {}) {
  const journal = new Map<string, { localPath: string; accountId: string | null; state: string }>()
  const hanging = new Map<string, (error: string) => void>()
  let hangPart = true
  const cancel = (args: Record<string, unknown>): void => hanging.get(String(args.taskId))?.('上传已取消')
  const shell = createFakeShell({
    register_upload_task: (args) =>
      journal.set(String(args.taskId), {
        ...args,
        localPath: String(args.localPath),
        accountId: args.accountId === undefined || args.accountId === null ? null : String(args.accountId),
        state: 'pending',
      }),
    settle_upload_task: (args) =>
      args.outcome === 'failed' ? (journal.get(String(args.taskId))!.state = 'failed') : journal.delete(String(args.taskId)),
    list_pending_upload_tasks: (args) =>
      [...journal.values()].filter((row) => row.state === 'pending' && (!args.accountId || row.accountId === args.accountId)),
    settle_unowned_upload_tasks: (args) => {
      const unowned = [...journal.values()].filter((row) => row.accountId === null)
      if (!args.accountId) return unowned.map((row) => ((row.state = 'failed'), { ...row }))
      const claimed = unowned.filter((row) => row.state === 'pending')
      return claimed.map((row) => ((row.accountId = String(args.accountId)), { ...row }))
    },
    file_info: (args) => ({ path: args.path, name: fileName(args.path), size: sizes[fileName(args.path)], mimeType: null }),
    hash_file: () => 'ab'.repeat(32),
    put_part: (args) => {
      if (!(hangPart && String(args.path).endsWith('alice-b.mov'))) return `"${String(args.start)}"`
      hangPart = false
      return new Promise((_, reject) => hanging.set(String(args.taskId), reject))
    },
    cancel_upload: cancel,
    cancel_upload_attempt: cancel,
    ...commands,
  })
  const pending = (): string[] =>
    [...journal.values()].map((row) => `${fileName(row.localPath)}:${row.accountId}:${row.state}`).sort()
  return { shell, pending }
}

const selection = (...names: string[]) => ({
  files: names.map((name) => ({ source: { path: `/home/u/${name}`, name, size: sizes[name], mimeType: null }, path: [name] })),
  directories: [],
})

/** A session over the real REST client whose desktop sign-ins answer these accounts in turn, with its queue. */
function sessionOf(shell: FakeShell, accounts: string[]) {
  const session = createSession(createApiClient(SERVICE_BASE, createTokenStore()), {
    externalAuth: {
      start: async () => {
        const id = accounts.shift()!
        return { accessToken: `a-${id}`, refreshToken: `r-${id}`, expiresIn: 900, user: { id } }
      },
    },
    createUploadQueue: (api, context) => createUploadQueue(api, context),
  })
  return { session, queue: uploadQueueOf(session), adapter: createDesktopTransfer(session.api, shell) }
}

describe('uploads across a change of account', () => {
  it.each([
    ['signs out and Bob signs in', 'sign-out'],
    ['is replaced by Bob through a ticket, without a sign-out', 'ticket'],
  ] as const)('Alice %s while her upload commits: nothing of hers goes out as Bob, shows to him, or is lost', async (_, how) => {
    // Alice's first complete hangs.
    const sent = accountService('/complete')
    const { shell, pending } = backEnd()
    const { session, queue, adapter } = sessionOf(shell, ['alice', 'bob', 'alice'])
    restorePendingUploads(session, adapter)
    const signIn = async (id: string): Promise<void> => {
      if (how === 'ticket') await session.loginWithTicket(id)
      else {
        if (session.user.value !== null) await session.logout()
        await session.loginWithTalvenor()
      }
      expect(session.user.value?.id).toBe(id)
    }

    await signIn('alice')
    const alices = queue.submit(adapter, selection('alice-a.mov', 'alice-b.mov'), null)
    await flush(vi)
    const aliceRows = queue.tasks.map((row) => row.id)
    expect(queue.tasks.map((row) => [row.name, row.phase])).toEqual([
      ['alice-a.mov', 'committing'],
      ['alice-b.mov', 'uploading'],
    ])

    // Bob comes in while her complete hangs; a sign-out first cancels what it
    // can (alice-b, with her token) and waits 10 s for the commit.
    const bobIn = signIn('bob')
    await vi.advanceTimersByTimeAsync(10_000)
    await bobIn
    const seenByBob = (): string[] => queue.tasks.map((row) => row.id).filter((id) => aliceRows.includes(id))
    expect(seenByBob()).toEqual([])
    // Past the hang, the 503 and any back-off of a retry.
    await vi.advanceTimersByTimeAsync(60_000)
    expect(seenByBob()).toEqual([])
    expect(await alices).toEqual({ succeeded: 0, cancelled: 2, failures: [] })
    expect(await queue.submit(adapter, selection('bob.txt'), null)).toMatchObject({ succeeded: 1 })
    expect(seenByBob()).toEqual([])
    // What Alice left unfinished waits for her, not marked failed: the file
    // the sign-out cancelled is gone, the one that could not commit is not.
    expect(pending()).toEqual(
      how === 'ticket' ? ['alice-a.mov:alice:pending', 'alice-b.mov:alice:pending'] : ['alice-a.mov:alice:pending'],
    )

    // Her next sign-in submits it again and it completes, under her token.
    await signIn('alice')
    await flush(vi, 60)
    expect(pending()).toEqual([])
    expect(queue.tasks).toEqual([])
    // The journal saw no failure: Bob's file and her restored ones are done.
    const calls = (command: string) => shell.calls.filter((c) => c.command === command).map((c) => c.args)
    const names = new Map(calls('register_upload_task').map((args) => [args.taskId, fileName(args.localPath)]))
    const settled = calls('settle_upload_task').map((args) => `${names.get(args.taskId)}:${String(args.outcome)}`)
    expect(settled).toEqual(
      how === 'ticket'
        ? ['bob.txt:done', 'alice-a.mov:done', 'alice-b.mov:done']
        : ['alice-b.mov:cancelled', 'bob.txt:done', 'alice-a.mov:done'],
    )

    // Every request of an upload carried the token of its own account; the
    // cancelled one's DELETE went out while Alice was still signed in.
    const uploadCalls = sent.filter((request) => request.owner !== null)
    expect(uploadCalls.filter((request) => request.bearer !== bearer(request.owner!))).toEqual([])
    expect(sent.filter((request) => request.call.startsWith('DELETE')).map((request) => request.bearer)).toEqual(
      how === 'ticket' ? [] : [bearer('alice')],
    )
    // Bob's token went only with his own requests.
    const bobsOther = sent.filter((request) => request.bearer === bearer('bob') && request.owner !== 'bob')
    expect(bobsOther.map((request) => request.call)).toEqual(
      how === 'ticket' ? ['GET /files/usage', 'POST /auth/oidc/ticket'] : ['GET /files/usage', 'POST /auth/logout'],
    )
    expect(uploadCalls.filter((request) => request.owner === 'bob')).toHaveLength(4)
  })

  it('a selection whose folder is still being made when Bob signs in ends cancelled, with nothing sent as Bob', async () => {
    const sent = accountService('/files/folders')
    const { shell } = backEnd()
    const { session, queue, adapter } = sessionOf(shell, [])
    await session.loginWithTicket('alice')
    const inFolder = { files: [{ ...selection('alice-a.mov').files[0], path: ['A', 'alice-a.mov'] }], directories: [['A']] }
    const alices = queue.submit(adapter, inFolder, null)
    await flush(vi)
    expect(queue.tasks.map((row) => row.phase)).toEqual(['queued'])
    await session.loginWithTicket('bob')
    expect(queue.tasks).toEqual([])
    expect(await alices).toEqual({ succeeded: 0, cancelled: 1, failures: [] })
    await vi.advanceTimersByTimeAsync(60_000)
    const folderRequests = sent.filter((request) => request.call === 'POST /files/folders')
    expect(folderRequests.map((request) => request.bearer)).toEqual([bearer('alice')])
    expect(shell.calls.filter((c) => c.command.endsWith('_upload_task'))).toEqual([])
  })
})

describe('a restore that runs while another account signs in', () => {
  it.each([
    ['its /auth/me answers Alice only after Bob signed in', { slow: '/auth/me' }],
    ["Alice's token is refused and her refresh answers 401 only after Bob signed in", { slow: '/auth/refresh', expired: ['alice'] }],
    ["Alice's /auth/me would answer 401 only after Bob signed in", { slow: '/auth/me', expired: ['alice'] }],
  ])('%s: Bob stays signed in, nothing of Alice goes out as Bob, her row waits for her', async (_, auth) => {
    const sent = accountService('/none', auth)
    const { shell, pending } = backEnd()
    const row = { taskId: 't-alice', localPath: '/home/u/alice-a.mov', parentId: null, clientRequestId: 'req-a', accountId: 'alice' }
    await shell.invoke('register_upload_task', row)
    createTokenStore().write({ accessToken: 'a-alice', refreshToken: 'r-alice', expiresIn: 900 })
    const { session, adapter } = sessionOf(shell, [])
    restorePendingUploads(session, adapter)

    const restoring = session.restore()
    await vi.advanceTimersByTimeAsync(1000)
    await session.loginWithTicket('bob')
    await vi.advanceTimersByTimeAsync(1500)
    await restoring
    await flush(vi, 60)
    expect(sent[0]).toMatchObject({ call: 'GET /auth/me', bearer: bearer('alice') })
    expect(session.user.value?.id).toBe('bob')
    expect(createTokenStore().read()?.accessToken).toBe('a-bob')
    expect(sent.filter((request) => request.owner === 'alice' && request.bearer !== bearer('alice'))).toEqual([])
    // Her restore never refreshes with Bob's token.
    expect(sent.filter((request) => request.call === 'POST /auth/refresh' && request.body.refreshToken !== 'r-alice')).toEqual([])
    expect(pending()).toEqual(['alice-a.mov:alice:pending'])

    // Her own sign-in takes the row up again, under her token.
    await session.loginWithTicket('alice')
    await flush(vi, 60)
    expect(pending()).toEqual([])
    const hers = sent.filter((request) => request.owner === 'alice')
    expect(hers.map((request) => request.call)).toContain('POST /uploads/init')
    expect(hers.filter((request) => request.bearer !== bearer('alice'))).toEqual([])
  })
})

describe('an account that comes back while its abandoned upload still stops', () => {
  it.each([100, 1000])(
    'Alice uploads, Bob signs in at 1 s, Alice again %i ms later: her file is uploaded once and its row ends done',
    async (backAfterMs) => {
      const sent = accountService('/none')
      const { shell, pending } = backEnd(cancelFlags())
      const { session, queue, adapter } = sessionOf(shell, [])
      restorePendingUploads(session, adapter)
      await session.loginWithTicket('alice')
      const alices = queue.submit(adapter, selection('alice-a.mov'), null)
      await vi.advanceTimersByTimeAsync(1000)
      expect(queue.tasks.map((row) => row.phase)).toEqual(['hashing'])
      await session.loginWithTicket('bob')
      await vi.advanceTimersByTimeAsync(backAfterMs)
      await session.loginWithTicket('alice')
      await vi.advanceTimersByTimeAsync(10_000)
      await flush(vi, 60)

      expect(await alices).toEqual({ succeeded: 0, cancelled: 1, failures: [] })
      const settled = shell.calls.filter((c) => c.command === 'settle_upload_task').map((c) => c.args.outcome)
      expect(settled).toEqual(['done'])
      expect(pending()).toEqual([])
      const hers = sent.filter((request) => request.owner === 'alice')
      expect(hers.filter((request) => /^POST \/uploads\/[^/]+\/complete$/.test(request.call)).map((r) => r.bearer)).toEqual([
        bearer('alice'),
      ])
      expect(hers.filter((request) => request.call === 'POST /uploads/init')).toHaveLength(1)
      // The runs never overlap in the back end: the new one hashes once the abandoned one let go.
      expect(commandsOf(shell, 'hash_file', 'finish_upload')).toEqual(['hash_file', 'finish_upload', 'hash_file', 'finish_upload'])
    },
  )
})

describe('a restore and a sign-out or a later sign-in of the same account', () => {
  it('a sign-out while the restore waits for /auth/me: its late answer leaves the user signed out', async () => {
    accountService('/none', { slow: '/auth/me' })
    const { shell } = backEnd()
    createTokenStore().write({ accessToken: 'a-alice', refreshToken: 'r-alice', expiresIn: 900 })
    const { session } = sessionOf(shell, [])
    const restoring = session.restore()
    await vi.advanceTimersByTimeAsync(500)
    await session.logout()
    await vi.advanceTimersByTimeAsync(2000)
    await restoring
    expect(session.user.value).toBeNull()
    expect(createTokenStore().read()).toBeNull()
  })

  it('Alice signs out and in again while her restore looks a file up: the file is hashed and uploaded once', async () => {
    const sent = accountService('/none')
    const info = (args: Record<string, unknown>) => ({ path: args.path, name: fileName(args.path), size: sizes[fileName(args.path)], mimeType: null })
    const { shell, pending } = backEnd({ file_info: (args) => new Promise((resolve) => setTimeout(() => resolve(info(args)), 2000)) })
    await shell.invoke('register_upload_task', { taskId: 't-alice', localPath: '/home/u/alice-a.mov', parentId: null, clientRequestId: 'req-a', accountId: 'alice' })
    const { session, adapter } = sessionOf(shell, [])
    restorePendingUploads(session, adapter)
    await session.loginWithTicket('alice')
    await vi.advanceTimersByTimeAsync(1000)
    await session.logout()
    await vi.advanceTimersByTimeAsync(500)
    await session.loginWithTicket('alice')
    await vi.advanceTimersByTimeAsync(5000)
    await flush(vi, 60)
    expect(pending()).toEqual([])
    expect(commandsOf(shell, 'hash_file')).toEqual(['hash_file'])
    expect(sent.filter((request) => request.call === 'POST /uploads/init')).toHaveLength(1)
  })
})

describe('a file picked while nobody is signed in', () => {
  it("Alice's refresh is refused with the files page shown: her pick asks for a sign-in, and Bob gets nothing of it", async () => {
    const revoked: string[] = []
    const sent = accountService('/none', { revoked })
    const { shell, pending } = backEnd(cancelFlags())
    createTokenStore().write({ accessToken: 'a-alice', refreshToken: 'r-alice', expiresIn: 900 })
    const { session, queue, adapter } = sessionOf(shell, ['bob'])
    await session.restore()
    restorePendingUploads(session, adapter)
    expect(session.user.value?.id).toBe('alice')
    // Revoked elsewhere: the page's next request and its refresh are refused.
    revoked.push('alice')
    await session.refreshQuota()
    expect(session.user.value).toBeNull()

    // The files page stays on screen and hands her pick to the upload flow as it does.
    const page: UploadFlowHost = {
      transfer: adapter,
      submit: (transfer, picked, parentId) => queue.submit(transfer, picked, parentId),
      folderId: () => null,
      alive: () => true,
      reload: async () => {},
      refreshQuota: () => session.refreshQuota(),
      signedIn: () => session.isLoggedIn.value,
      askSignIn: () => void session.requireLogin(() => {}),
    }
    const picked = runUploadFlow(page, selection('alice-a.mov'))
    await vi.advanceTimersByTimeAsync(1000)
    expect(session.authPrompt.open).toBe(true)
    expect(queue.tasks).toEqual([])
    // Nor does the queue itself take a file for nobody.
    await expect(queue.submit(adapter, selection('alice-b.mov'), null)).rejects.toThrow(SIGNED_OUT_MESSAGE)

    await session.loginWithTalvenor()
    await picked
    await vi.advanceTimersByTimeAsync(10_000)
    await flush(vi, 60)
    expect([session.user.value?.id, session.authPrompt.open]).toEqual(['bob', false])
    expect(commandsOf(shell, 'register_upload_task', 'hash_file')).toEqual([])
    expect(pending()).toEqual([])
    expect(sent.filter((request) => request.call === 'POST /uploads/init')).toEqual([])
  })

  it.each([
    ['is taken by the account the start confirms from the stored tokens', 'alice'],
    ['fails, shown to Bob, when no tokens are stored', null],
    ['fails, shown to Bob, when the stored tokens are refused', 'carol'],
    ['fails, shown to Bob, when the start cannot reach the service', 'unreachable'],
  ])('a journal row naming no account %s: Bob, who signs in then, never gets it, not at his next start either', async (_, stored) => {
    const failedRow = [['alice-a.mov', 'failed', false, true, UNOWNED_MESSAGE]]
    const shownIn = (queue: UploadQueue) =>
      queue.tasks.map((row) => [row.name, row.phase, row.canRetry, row.canDismiss, (row.error as Error | undefined)?.message])
    accountService('/none', { expired: ['carol'] })
    const serve = globalThis.fetch
    let down = stored === 'unreachable'
    vi.stubGlobal('fetch', (url: string, init?: RequestInit) => (down ? Promise.reject(new TypeError('Load failed')) : serve(url, init)))
    const { shell, pending } = backEnd()
    // Written before rows carried an account.
    await shell.invoke('register_upload_task', { taskId: 't-old', localPath: '/home/u/alice-a.mov', parentId: null, clientRequestId: 'req-old' })
    createTokenStore().write(stored ? { accessToken: `a-${stored}`, refreshToken: `r-${stored}`, expiresIn: 900 } : null)
    const first = sessionOf(shell, [])
    await first.session.restore()
    restorePendingUploads(first.session, first.adapter)
    await flush(vi, 60)
    down = false
    await first.session.loginWithTicket('bob')
    await flush(vi, 60)
    const taken = stored === 'alice'
    expect(commandsOf(shell, 'hash_file')).toEqual(taken ? ['hash_file'] : [])
    expect(pending()).toEqual(taken ? [] : ['alice-a.mov:null:failed'])
    // Bob sees it failed, and can only take it off the list.
    expect(shownIn(first.queue)).toEqual(taken ? [] : failedRow)
    expect(await first.queue.retry('t-old')).toEqual({ succeeded: 0, cancelled: 0, failures: [] })

    // Bob's stored tokens are confirmed at the next start: nothing of the row
    // is his; it is shown failed again until dismissed.
    const next = sessionOf(shell, [])
    await next.session.restore()
    restorePendingUploads(next.session, next.adapter)
    await flush(vi, 60)
    expect(next.session.user.value?.id).toBe('bob')
    expect(commandsOf(shell, 'hash_file')).toEqual(taken ? ['hash_file'] : [])
    expect(shownIn(next.queue)).toEqual(taken ? [] : failedRow)
    next.queue.dismiss('t-old')
    await flush(vi)
    expect(pending()).toEqual([])
  })
})

describe('a cancel', () => {
  it('during hashing ends the run within one read and leaves no cancel flag behind', async () => {
    accountService('/none')
    const flags = new Map<string, boolean>()
    const { shell, pending } = backEnd(cancelFlags(flags))
    const { session, queue, adapter } = sessionOf(shell, [])
    await session.loginWithTicket('alice')
    let answered: BatchResult | null = null
    void queue.submit(adapter, selection('alice-a.mov'), null).then((result) => (answered = result))
    await vi.advanceTimersByTimeAsync(HASH_READ_MS / 2)
    expect(queue.tasks.map((row) => row.phase)).toEqual(['hashing'])
    queue.cancel(queue.tasks[0].id)
    await vi.advanceTimersByTimeAsync(HASH_READ_MS)
    expect(answered).toEqual({ succeeded: 0, cancelled: 1, failures: [] })
    expect([...flags.keys()]).toEqual([])
    expect(pending()).toEqual([])
  })

  it.each([
    ["the row's cancel", 'is dismissed'],
    ["the panel's cancel all", 'is dismissed'],
    ["the row's cancel", 'ends when the disk answers at last'],
  ] as const)('by %s of a run that cannot stop: its journal row goes at once, the batch answers, and the row, stopping past the grace, %s', async (how, then) => {
    accountService('/none')
    // The file's disk stopped answering: its read returns only when the test says so.
    let diskAnswers = (): void => {}
    const { shell, pending } = backEnd({ hash_file: () => new Promise((resolve) => (diskAnswers = () => resolve('ab'.repeat(32)))) })
    const { session, queue, adapter } = sessionOf(shell, [])
    await session.loginWithTicket('alice')
    resetI18nForTests()
    const panel = mount(HbTransferPanel, {
      attachTo: document.body,
      global: { provide: { [SESSION_KEY as symbol]: session }, plugins: [createAppI18n('en')] },
    })
    let answered: BatchResult | null = null
    void queue.submit(adapter, selection('alice-a.mov'), null).then((result) => (answered = result))
    await flush(vi)
    const [row] = queue.tasks
    if (how === "the row's cancel") await panel.find('[data-hb-upload-cancel]').trigger('click')
    else {
      await panel.find('[data-hb-transfer-cancel-all]').trigger('click')
      document.body.querySelector<HTMLElement>('[data-hb-transfer-confirm-yes]')!.click()
    }
    await flush(vi)
    expect(pending()).toEqual([])
    expect([row.phase, row.canDismiss, queue.activeCount.value]).toEqual(['cancelling', false, 0])

    await vi.advanceTimersByTimeAsync(5000)
    expect(answered).toEqual({ succeeded: 0, cancelled: 1, failures: [] })
    expect(queue.tasks.map((listed) => [listed.phase, listed.canDismiss])).toEqual([['cancelling', true]])
    if (then === 'is dismissed') await panel.find('[data-hb-upload-cancel]').trigger('click')
    else {
      await vi.advanceTimersByTimeAsync(3000)
      diskAnswers()
    }
    await flush(vi)
    expect(queue.tasks).toEqual([])
    expect(panel.find('[data-hb-transfer-panel]').exists()).toBe(false)
    panel.unmount()

    // The next start restores the stored session and uploads nothing.
    const next = sessionOf(shell, [])
    await next.session.restore()
    restorePendingUploads(next.session, next.adapter)
    await flush(vi, 60)
    expect(next.session.user.value?.id).toBe('alice')
    expect(next.queue.tasks).toEqual([])
    expect(commandsOf(shell, 'hash_file')).toEqual(['hash_file'])
  })
})

describe('restored rows whose abandoned runs still stop', () => {
  /** Alice's files, of which alice-a's read never returns; the others hash as the back end does. */
  function stuckBackEnd(commands: Record<string, CommandHandler> = {}) {
    const flags = cancelFlags()
    return backEnd({
      ...flags,
      hash_file: (args) => (String(args.path).endsWith('alice-a.mov') ? new Promise(() => {}) : flags.hash_file(args)),
      ...commands,
    })
  }

  it('each is listed at once and taken up when its own run ends: one that never ends holds back no other', async () => {
    const sent = accountService('/none')
    const { shell, pending } = stuckBackEnd()
    const { session, queue, adapter } = sessionOf(shell, [])
    restorePendingUploads(session, adapter)
    await session.loginWithTicket('alice')
    let answered: BatchResult | null = null
    void queue.submit(adapter, selection('alice-a.mov', 'alice-b.mov'), null).then((result) => (answered = result))
    await vi.advanceTimersByTimeAsync(100)
    expect(queue.tasks.map((row) => row.phase)).toEqual(['hashing', 'hashing'])
    await session.loginWithTicket('bob')
    await vi.advanceTimersByTimeAsync(100)
    await session.loginWithTicket('alice')
    await flush(vi)
    expect(queue.tasks.map((row) => [row.name, row.phase])).toEqual([
      ['alice-a.mov', 'queued'],
      ['alice-b.mov', 'queued'],
    ])
    expect(queue.activeCount.value).toBe(2)

    await vi.advanceTimersByTimeAsync(10_000)
    await flush(vi, 60)
    // Nor does the batch that Bob's sign-in stopped wait for the run that cannot end.
    expect(answered).toEqual({ succeeded: 0, cancelled: 2, failures: [] })
    expect(pending()).toEqual(['alice-a.mov:alice:pending'])
    expect(queue.tasks.map((row) => [row.name, row.phase])).toEqual([['alice-a.mov', 'queued']])
    const completes = sent.filter((request) => /^POST \/uploads\/[^/]+\/complete$/.test(request.call))
    expect(completes.map((request) => request.bearer)).toEqual([bearer('alice')])
  })

  it('one whose account leaves again while it waits keeps waiting for the first run, however often the accounts change', async () => {
    accountService('/none')
    const flags = cancelFlags()
    // The first read of the file returns only when the test lets it (failing, as cancelled).
    let release = (): void => {}
    let first = true
    const { shell, pending } = backEnd({
      ...flags,
      hash_file: (args) => {
        if (!first) return flags.hash_file(args)
        first = false
        return new Promise((_, reject) => (release = () => reject('哈希任务失败：上传已取消')))
      },
    })
    const { session, queue, adapter } = sessionOf(shell, [])
    restorePendingUploads(session, adapter)
    await session.loginWithTicket('alice')
    void queue.submit(adapter, selection('alice-a.mov'), null)
    await vi.advanceTimersByTimeAsync(100)
    for (const id of ['bob', 'alice', 'bob', 'alice']) {
      await session.loginWithTicket(id)
      await flush(vi)
    }
    // Nothing of the task runs beside the first run, which still stops.
    expect(commandsOf(shell, 'hash_file')).toEqual(['hash_file'])
    expect(queue.tasks.map((row) => [row.name, row.phase])).toEqual([['alice-a.mov', 'queued']])

    release()
    await vi.advanceTimersByTimeAsync(10_000)
    await flush(vi, 60)
    expect(commandsOf(shell, 'hash_file', 'finish_upload')).toEqual(['hash_file', 'finish_upload', 'hash_file', 'finish_upload'])
    expect(pending()).toEqual([])
    expect(queue.tasks).toEqual([])
  })

  it('a run that ends while the restore looks other rows up: only its own row is taken again', async () => {
    accountService('/none')
    const info = (args: Record<string, unknown>) => ({ path: args.path, name: fileName(args.path), size: sizes[fileName(args.path)], mimeType: null })
    const { shell } = stuckBackEnd({ file_info: (args) => new Promise((resolve) => setTimeout(() => resolve(info(args)), 1000)) })
    const { session, queue, adapter } = sessionOf(shell, [])
    await session.loginWithTicket('alice')
    void queue.submit(adapter, selection('alice-b.mov'), null)
    await vi.advanceTimersByTimeAsync(100)
    await session.loginWithTicket('bob')
    // A row of Alice's from an earlier run of the program waits in the journal too.
    await shell.invoke('register_upload_task', { taskId: 't-old', localPath: '/home/u/bob.txt', parentId: null, clientRequestId: 'req-old', accountId: 'alice' })
    restorePendingUploads(session, adapter)
    await vi.advanceTimersByTimeAsync(100)
    await session.loginWithTicket('alice')
    await vi.advanceTimersByTimeAsync(10_000)
    await flush(vi, 60)
    const looked = shell.calls.filter((c) => c.command === 'file_info').map((c) => fileName(c.args.path))
    expect(looked.sort()).toEqual(['alice-b.mov', 'bob.txt'])
  })
})

describe('an account change while a sign-out waits for the uploads', () => {
  it('a sign-in landing meanwhile keeps its session: only the ending one is revoked, with its own token', async () => {
    const sent = accountService('/complete')
    const { shell } = backEnd()
    const { session, queue, adapter } = sessionOf(shell, [])
    await session.loginWithTicket('alice')
    void queue.submit(adapter, selection('alice-a.mov'), null)
    await flush(vi)
    expect(queue.tasks.map((row) => row.phase)).toEqual(['committing'])
    const signingOut = session.logout()
    await vi.advanceTimersByTimeAsync(1000)
    await session.loginWithTicket('bob')
    await vi.advanceTimersByTimeAsync(10_000)
    await signingOut
    expect(session.user.value?.id).toBe('bob')
    expect(createTokenStore().read()?.refreshToken).toBe('r-bob')
    const revokes = sent.filter((request) => request.call === 'POST /auth/logout')
    expect(revokes.map((request) => [request.body.refreshToken, request.bearer])).toEqual([['r-alice', bearer('alice')]])
  })

  it.each([
    ['is refreshed during the wait', { refreshAt: 2000 }],
    ['is refreshed, then Bob signs in during the wait', { refreshAt: 2000, bobAt: 5000 }],
    ['is being refreshed when Bob signs in', { refreshAt: 4000, bobAt: 5000, slow: true }],
    ['is still being refreshed when the wait ends', { refreshAt: 9000, slow: true }],
  ] as [string, { refreshAt: number; bobAt?: number; slow?: boolean }][])('a session that %s: the sign-out leaves none of its refresh tokens valid, and Bob keeps his', async (_, how) => {
    const live = new Set<string>()
    const stale: string[] = []
    const sent = accountService('/none', { live, stale, slow: how.slow ? '/auth/refresh' : undefined })
    // The file's read never returns: the sign-out waits its full 10 s.
    const { shell } = backEnd({ hash_file: () => new Promise(() => {}) })
    const { session, queue, adapter } = sessionOf(shell, [])
    await session.loginWithTicket('alice')
    void queue.submit(adapter, selection('alice-a.mov'), null)
    await flush(vi)
    const signingOut = session.logout()
    await vi.advanceTimersByTimeAsync(how.refreshAt)
    // Her access token runs out: the page's next request refreshes the pair.
    stale.push('a-alice')
    void session.refreshQuota()
    if (how.bobAt) {
      await vi.advanceTimersByTimeAsync(how.bobAt - how.refreshAt)
      await session.loginWithTicket('bob')
    }
    await vi.advanceTimersByTimeAsync(15_000)
    await signingOut
    await flush(vi)

    const refreshes = sent.filter((request) => request.call === 'POST /auth/refresh').map((request) => request.body.refreshToken)
    expect(refreshes).toEqual(['r-alice'])
    expect([...live]).toEqual(how.bobAt ? ['r-bob'] : [])
    expect(createTokenStore().read()?.refreshToken ?? null).toBe(how.bobAt ? 'r-bob' : null)
    expect(session.user.value?.id ?? null).toBe(how.bobAt ? 'bob' : null)
    // Each revoke went with the access token of its own pair.
    const revokes = sent.filter((request) => request.call === 'POST /auth/logout')
    expect(revokes.filter((request) => request.bearer.replace('Bearer a-', 'r-') !== request.body.refreshToken)).toEqual([])
  })

  it('a task whose abandoned run still stops is not taken again by a plain submit until that run has ended', async () => {
    accountService('/none')
    const { shell } = backEnd(cancelFlags())
    const { session, queue, adapter } = sessionOf(shell, [])
    await session.loginWithTicket('alice')
    void queue.submit(adapter, selection('alice-a.mov'), null)
    await vi.advanceTimersByTimeAsync(100)
    const [{ id }] = queue.tasks
    await session.loginWithTicket('bob')
    await session.loginWithTicket('alice')
    const again = { files: [{ ...selection('alice-a.mov').files[0], taskId: id }], directories: [] }
    await expect(queue.submit(adapter, again, null)).rejects.toThrow(id)
    await vi.advanceTimersByTimeAsync(HASH_READ_MS)
    const second = queue.submit(adapter, again, null)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(await second).toMatchObject({ succeeded: 1 })
    expect(commandsOf(shell, 'hash_file', 'finish_upload')).toEqual(['hash_file', 'finish_upload', 'hash_file', 'finish_upload'])
  })
})
