import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApiClient } from '../api/client'
import { ApiError } from '../api/errors'
import { createTokenStore } from '../api/tokens'
import type { RealtimeCallbacks } from '../realtime/realtime'
import { createSession, type ExternalAuth, type UploadQueue } from './session'

const BASE = 'https://api.example/v1'
const USAGE = { quotaBytes: '100', usedBytes: '10', reservedBytes: '0', freeBytes: '90' }

type Handler = (path: string, init: RequestInit) => Response | Promise<Response>

const json = (body: unknown, status = 200): Response =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

function harness(options: { handler?: Handler; signedIn?: boolean; externalAuth?: ExternalAuth; queue?: UploadQueue } = {}) {
  const requests: string[] = []
  const handler: Handler =
    options.handler ??
    ((path) => {
      if (path === '/auth/me') return json({ id: 'u1', nickname: 'One' })
      if (path === '/files/usage') return json(USAGE)
      if (path === '/auth/logout') return new Response(null, { status: 204 })
      return json({}, 404)
    })
  vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
    const path = url.slice(BASE.length)
    requests.push(`${init?.method ?? 'GET'} ${path}`)
    return Promise.resolve(handler(path, init ?? {}))
  })
  const tokens = createTokenStore()
  if (options.signedIn) tokens.write({ accessToken: 'a1', refreshToken: 'r1', expiresIn: 900 })
  const channels: { callbacks: RealtimeCallbacks; closed: boolean }[] = []
  const tokenChanges: (string | null)[] = []
  const session = createSession(createApiClient(BASE, tokens), {
    externalAuth: options.externalAuth ?? { start: vi.fn(), cancel: vi.fn(async () => {}) },
    onTokenChange: (t) => tokenChanges.push(t),
    createUploadQueue: options.queue ? () => options.queue! : undefined,
    connectRealtime: (_client, callbacks) => {
      const channel = { callbacks, closed: false }
      channels.push(channel)
      return { close: () => (channel.closed = true) }
    },
  })
  return { session, requests, tokens, channels, tokenChanges }
}

const settle = async (): Promise<void> => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0))
}

const answer = (id: string) => ({ accessToken: `a-${id}`, refreshToken: `r-${id}`, expiresIn: 900, user: { id, nickname: id } })

beforeEach(() => localStorage.clear())
afterEach(() => vi.unstubAllGlobals())

describe('restore', () => {
  it('without stored tokens settles signed out with no request', async () => {
    const { session, requests } = harness()
    await session.restore()
    expect(session.restored.value).toBe(true)
    expect(session.isLoggedIn.value).toBe(false)
    expect(requests).toEqual([])
  })

  it('shares one /auth/me between concurrent calls, then loads the quota', async () => {
    const { session, requests, tokenChanges } = harness({ signedIn: true })
    await Promise.all([session.restore(), session.restore()])
    await settle()
    expect(requests.filter((r) => r === 'GET /auth/me')).toHaveLength(1)
    expect(session.user.value?.nickname).toBe('One')
    expect(session.quota.value.freeBytes).toBe('90')
    expect(tokenChanges).toEqual(['a1'])
    await session.restore()
    expect(requests.filter((r) => r === 'GET /auth/me')).toHaveLength(1)
  })

  it('a network failure keeps the tokens and the next call asks again; a 401 signs out', async () => {
    let mode: 'down' | 'refused' = 'down'
    const { session, requests, tokens } = harness({
      signedIn: true,
      handler: (path) => {
        if (mode === 'down') throw new TypeError('Load failed')
        if (path === '/auth/refresh') return json({ code: 'REFRESH_TOKEN_INVALID' }, 401)
        return json({ code: 'UNAUTHORIZED' }, 401)
      },
    })
    await session.restore()
    expect(session.restored.value).toBe(false)
    expect(tokens.read()).not.toBeNull()
    mode = 'refused'
    await session.restore()
    expect(requests.filter((r) => r === 'GET /auth/me')).toHaveLength(2)
    expect(session.restored.value).toBe(true)
    expect(tokens.read()).toBeNull()
  })
})

describe('epoch', () => {
  it('drops a quota answer that arrives after sign-out started', async () => {
    const usage = deferred<Response>()
    const { session } = harness({
      signedIn: true,
      handler: (path) => (path === '/files/usage' ? usage.promise : path === '/auth/me' ? json({ id: 'u1' }) : new Response(null, { status: 204 })),
    })
    await session.restore()
    const pending = session.refreshQuota()
    const loggingOut = session.logout()
    usage.resolve(json({ ...USAGE, freeBytes: '77' }))
    expect(await pending).toBe(false)
    await loggingOut
    expect(session.quota.value.freeBytes).not.toBe('77')
  })

  it('drops a user refresh of the previous account after a new sign-in', async () => {
    const me = deferred<Response>()
    let first = true
    const { session } = harness({
      signedIn: true,
      handler: (path) => {
        if (path === '/auth/me') {
          if (first) return ((first = false), json({ id: 'old', nickname: 'Old' }))
          return me.promise
        }
        return json(USAGE)
      },
      externalAuth: { start: async () => answer('new') },
    })
    await session.restore()
    session.catchUp() // starts a user refresh of "old"
    await session.loginWithTalvenor()
    me.resolve(json({ id: 'old', nickname: 'Old' }))
    await settle()
    expect(session.user.value?.nickname).toBe('new')
  })
})

describe('a user record that names no account', () => {
  // Each of these would make every such account look like one account, and like nobody.
  const noId: [string, Record<string, unknown>][] = [
    ['no id', { nickname: 'X' }],
    ['an empty id', { id: '', nickname: 'X' }],
    ['a null id', { id: null, nickname: 'X' }],
    ['an object id', { id: { n: 1 }, nickname: 'X' }],
    ['a NaN id', { id: Number.NaN, nickname: 'X' }],
  ]

  it.each(noId)('with %s fails a desktop sign-in and a ticket sign-in, storing nothing', async (_, record) => {
    const { session, tokens, tokenChanges } = harness({
      handler: (path) => (path === '/auth/oidc/ticket' ? json({ ...answer('x'), user: record }) : json(USAGE)),
      externalAuth: { start: async () => ({ ...answer('x'), user: record }) },
    })
    await expect(session.loginWithTalvenor()).rejects.toMatchObject({ code: 'SSO_IDENTITY_INVALID' })
    await expect(session.loginWithTicket('t')).rejects.toMatchObject({ code: 'SSO_IDENTITY_INVALID' })
    expect(session.user.value).toBeNull()
    expect(tokens.read()).toBeNull()
    expect(tokenChanges).toEqual([])
  })

  it.each(noId)('with %s fails a restore: not restored, tokens kept for the next try', async (_, record) => {
    const { session, tokens } = harness({
      signedIn: true,
      handler: (path) => (path === '/auth/me' ? json(record) : json(USAGE)),
    })
    await session.restore()
    expect(session.user.value).toBeNull()
    expect(session.restored.value).toBe(false)
    expect(tokens.read()?.accessToken).toBe('a1')
  })

  it.each(noId)('with %s, or of another account, leaves a user refresh unapplied', async (_, record) => {
    let refreshed: Record<string, unknown> = { id: 'u1', nickname: 'One' }
    const { session } = harness({
      signedIn: true,
      handler: (path) => (path === '/auth/me' ? json(refreshed) : json(USAGE)),
    })
    await session.restore()
    // each catch-up a few seconds after the last, past its once-a-second limit
    let t = 5_000_000
    const clock = vi.spyOn(Date, 'now').mockImplementation(() => (t += 2000))
    for (const next of [record, { id: 'u2', nickname: 'Two' }]) {
      refreshed = next
      session.catchUp()
      await settle()
    }
    expect(session.user.value).toEqual({ id: 'u1', nickname: 'One' })
    // Its own account's record still is.
    refreshed = { id: 'u1', nickname: 'Uno' }
    session.catchUp()
    await settle()
    clock.mockRestore()
    expect(session.user.value?.nickname).toBe('Uno')
  })
})

describe('catch-up', () => {
  it('runs at most once a second and not while signed out', async () => {
    const { session, requests } = harness({ signedIn: true })
    const listener = vi.fn()
    session.catchUp()
    expect(requests).toEqual([])
    await session.restore()
    session.onFilesChanged(listener)
    requests.length = 0
    const now = vi.spyOn(Date, 'now').mockReturnValue(1_000_000)
    session.catchUp()
    session.catchUp()
    now.mockReturnValue(1_000_999)
    session.catchUp()
    expect(listener).toHaveBeenCalledTimes(1)
    now.mockReturnValue(1_001_000)
    session.catchUp()
    expect(listener).toHaveBeenCalledTimes(2)
    await settle()
    expect(requests.filter((r) => r === 'GET /auth/me')).toHaveLength(2)
  })
})

describe('realtime and polling', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] }))
  afterEach(() => vi.useRealTimers())

  it('connects for the first listener, polls while the socket is down, closes with the last', async () => {
    const { session, channels } = harness({ signedIn: true })
    await session.restore()
    expect(channels).toHaveLength(0)
    const listener = vi.fn()
    const off = session.onFilesChanged(listener)
    expect(channels).toHaveLength(1)
    const catchUp = vi.spyOn(Date, 'now')
    let t = 5_000_000
    catchUp.mockImplementation(() => (t += 2000))
    // not connected yet: the 30 s poll runs
    vi.advanceTimersByTime(29_999)
    expect(listener).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(listener).toHaveBeenCalledTimes(1)
    channels[0].callbacks.onConnectionChange?.(true)
    vi.advanceTimersByTime(60_000)
    expect(listener).toHaveBeenCalledTimes(1)
    channels[0].callbacks.onChanged()
    expect(listener).toHaveBeenCalledTimes(2)
    channels[0].callbacks.onConnectionChange?.(false)
    vi.advanceTimersByTime(30_000)
    expect(listener).toHaveBeenCalledTimes(3)
    off()
    expect(channels[0].closed).toBe(true)
    vi.advanceTimersByTime(120_000)
    expect(listener).toHaveBeenCalledTimes(3)
  })

  it('a session the channel reports invalid is lost: uploads cancelled, tokens cleared, channel closed', async () => {
    const queue = { cancelAll: vi.fn(), shutdown: vi.fn(async () => {}) }
    const { session, channels, tokens, tokenChanges } = harness({ signedIn: true, queue })
    await session.restore()
    session.onFilesChanged(() => {})
    channels[0].callbacks.onSessionInvalid()
    expect(queue.cancelAll).toHaveBeenCalledTimes(1)
    expect(tokens.read()).toBeNull()
    expect(session.isLoggedIn.value).toBe(false)
    expect(tokenChanges.at(-1)).toBeNull()
    expect(channels[0].closed).toBe(true)
  })
})

describe('session loss during REST use', () => {
  it('a refresh refused after a 401 of an ordinary call signs out as on "auth:expired"', async () => {
    let expired = false
    const handler: Handler = (path) => {
      if (path === '/auth/refresh') return json({ message: 'revoked' }, 401)
      if (expired) return json({ message: 'expired' }, 401)
      if (path === '/auth/me') return json({ id: 'u1', nickname: 'One' })
      if (path === '/files/usage') return json(USAGE)
      return json({ items: [], total: 0, nextCursor: null })
    }
    const queue = { cancelAll: vi.fn(), shutdown: vi.fn(async () => {}) }
    const { session, requests, tokens, channels, tokenChanges } = harness({ signedIn: true, handler, queue })
    await session.restore()
    session.onFilesChanged(() => {})
    await settle()
    expired = true
    await expect(session.api.files.list(null)).rejects.toMatchObject({ status: 401 })
    expect(requests.filter((r) => r === 'POST /auth/refresh')).toHaveLength(1)
    expect(tokens.read()).toBeNull()
    expect(session.user.value).toBeNull()
    expect(session.isLoggedIn.value).toBe(false)
    expect(queue.cancelAll).toHaveBeenCalledTimes(1)
    expect(tokenChanges.at(-1)).toBeNull()
    expect(channels[0].closed).toBe(true)
    // Answers started before the loss are dropped.
    expect(await session.refreshQuota()).toBe(false)
  })
})

describe('sign-in prompt and sign-out', () => {
  it('requireLogin while signed out opens the prompt; sign-in runs the action once and closes it', async () => {
    const { session, tokens } = harness({ externalAuth: { start: async () => answer('u2') } })
    const action = vi.fn()
    await session.requireLogin(action, '/files')
    expect(session.authPrompt).toMatchObject({ open: true, returnTo: '/files' })
    await session.loginWithTalvenor()
    expect(action).toHaveBeenCalledTimes(1)
    expect(session.authPrompt).toMatchObject({ open: false, pending: null, returnTo: null })
    expect(tokens.read()?.refreshToken).toBe('r-u2')
    await session.requireLogin(action)
    expect(action).toHaveBeenCalledTimes(2)
  })

  it('a failed sign-in leaves the prompt; dismissing drops the action and cancels the sign-in', async () => {
    const externalAuth = {
      start: vi.fn(async () => {
        throw new ApiError(0, 'SSO_CANCELLED', 'SSO_CANCELLED')
      }),
      cancel: vi.fn(async () => {}),
    }
    const { session } = harness({ externalAuth })
    const action = vi.fn()
    await session.requireLogin(action)
    await expect(session.loginWithTalvenor()).rejects.toMatchObject({ code: 'SSO_CANCELLED' })
    expect(session.authPrompt.open).toBe(true)
    session.dismissPrompt()
    expect(session.authPrompt).toMatchObject({ open: false, pending: null })
    expect(externalAuth.cancel).toHaveBeenCalledTimes(1)
    expect(action).not.toHaveBeenCalled()
  })

  it('logout waits for the queue, revokes the refresh token, and signs out even when the service fails', async () => {
    const order: string[] = []
    const queue = { cancelAll: vi.fn(), shutdown: vi.fn(async () => void order.push('shutdown')) }
    const { session, tokens, requests } = harness({
      signedIn: true,
      queue,
      handler: (path, init) => {
        if (path === '/auth/logout') {
          order.push(`logout ${JSON.parse(String(init.body)).refreshToken}`)
          return json({ code: 'INTERNAL' }, 500)
        }
        return path === '/auth/me' ? json({ id: 'u1' }) : json(USAGE)
      },
    })
    await session.restore()
    await session.logout()
    expect(order).toEqual(['shutdown', 'logout r1'])
    expect(tokens.read()).toBeNull()
    expect(session.user.value).toBeNull()
    expect(requests).toContain('POST /auth/logout')
  })

  it('switching account signs out, then signs in again with reauthorize', async () => {
    const start = vi.fn(async () => answer('u3'))
    const { session, requests } = harness({ signedIn: true, externalAuth: { start } })
    await session.restore()
    await session.switchAccount()
    expect(requests).toContain('POST /auth/logout')
    expect(start).toHaveBeenCalledWith(undefined, true)
    expect(session.user.value?.id).toBe('u3')
  })
})

describe('the account API handed to the upload queue', () => {
  it('speaks for one account: given up when the tokens change hands, never sent after, kept across its own new sign-in', async () => {
    const sent: string[] = []
    let signIns = 0
    vi.stubGlobal('fetch', (url: string, init: RequestInit = {}) => {
      const path = url.slice(BASE.length)
      sent.push(`${init.method ?? 'GET'} ${path} ${String((init.headers as Record<string, string>).Authorization)}`)
      if (path === '/auth/oidc/ticket') {
        const id = JSON.parse(String(init.body)).ticket as string
        signIns += 1
        return Promise.resolve(json({ ...answer(id), accessToken: `a-${id}-${signIns}` }))
      }
      if (path === '/files/usage') return Promise.resolve(json(USAGE))
      if (path === '/uploads/hung/complete') {
        return new Promise<Response>((_, reject) => init.signal!.addEventListener('abort', () => reject(init.signal!.reason)))
      }
      return Promise.resolve(json({}))
    })
    let context!: { accountApi(): ReturnType<typeof createSession>['api'] }
    const session = createSession(createApiClient(BASE, createTokenStore()), {
      externalAuth: { start: vi.fn() },
      createUploadQueue: (_api, given) => ((context = given), { cancelAll() {}, shutdown: async () => {} }),
    })
    const uploadCalls = () => sent.filter((s) => s.includes('/uploads/'))

    await session.loginWithTicket('alice')
    const alice = context.accountApi()
    const hung = alice.uploads.complete('hung', []).catch((error: unknown) => error)
    // Alice signing in again is still Alice: her requests go on, with her new token.
    await session.loginWithTicket('alice')
    await alice.uploads.listParts('s1')
    await session.loginWithTicket('bob')
    expect(await hung).toMatchObject({ code: 'ACCOUNT_CHANGED' })
    await expect(alice.uploads.abort('s1')).rejects.toMatchObject({ code: 'ACCOUNT_CHANGED' })
    const bob = context.accountApi()
    await bob.uploads.abort('s2')
    await session.logout()
    await expect(bob.uploads.abort('s3')).rejects.toMatchObject({ code: 'ACCOUNT_CHANGED' })
    expect(uploadCalls()).toEqual([
      'POST /uploads/hung/complete Bearer a-alice-1',
      'GET /uploads/s1/parts Bearer a-alice-2',
      'DELETE /uploads/s2 Bearer a-bob-3',
    ])
  })
})
