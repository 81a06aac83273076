import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApiClient } from './client'
import { createTokenStore } from './tokens'
import { ApiError } from './errors'
import * as reporter from '../telemetry/reporter'
import * as hooks from '../../connectivity/hooks'

interface Sent {
  url: string
  method: string
  headers: Record<string, string>
  body?: string
}

type Reply = { status: number; body?: string; statusText?: string } | Error | Promise<Reply>

let sent: Sent[]
let replies: (sent: Sent) => Reply

const BASE = 'https://api.harbelle.cn.example/v1/'

function json(status: number, body: unknown): Reply {
  return { status, body: JSON.stringify(body) }
}

beforeEach(() => {
  localStorage.clear()
  sent = []
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const s: Sent = {
      url,
      method: init.method ?? 'GET',
      headers: { ...((init.headers ?? {}) as Record<string, string>) },
      body: init.body as string | undefined,
    }
    sent.push(s)
    const reply = await replies(s)
    if (reply instanceof Error) throw reply
    return new Response(reply.body ?? null, { status: reply.status, statusText: reply.statusText ?? '' })
  })
})

afterEach(() => {
  vi.unstubAllGlobals()
  localStorage.clear()
})

function signIn(access = 'a1', refresh = 'r1'): void {
  localStorage.setItem('hb.access', access)
  localStorage.setItem('hb.refresh', refresh)
}

function client() {
  return createApiClient(BASE, createTokenStore())
}

describe('token store', () => {
  it('reads a pair only when both keys hold text', () => {
    const store = createTokenStore()
    expect(store.read()).toBeNull()
    localStorage.setItem('hb.access', 'a')
    expect(store.read()).toBeNull()
    localStorage.setItem('hb.refresh', '')
    expect(store.read()).toBeNull()
    localStorage.setItem('hb.refresh', 'r')
    expect(store.read()).toEqual({ accessToken: 'a', refreshToken: 'r', expiresIn: 0 })
    store.write({ accessToken: 'b', refreshToken: 's', expiresIn: 900 })
    expect(localStorage.getItem('hb.access')).toBe('b')
    store.write(null)
    expect(localStorage.getItem('hb.access')).toBeNull()
    expect(localStorage.getItem('hb.refresh')).toBeNull()
  })
})

describe('request', () => {
  it('strips trailing slashes, sends the bearer and JSON bodies', async () => {
    signIn()
    replies = () => json(200, { ok: true })
    const c = client()
    expect(c.baseUrl).toBe('https://api.harbelle.cn.example/v1')
    await expect(c.request('/files/folders', { method: 'POST', body: { name: 'x' } })).resolves.toEqual({ ok: true })
    expect(sent[0]).toEqual({
      url: 'https://api.harbelle.cn.example/v1/files/folders',
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer a1' },
      body: '{"name":"x"}',
    })
  })

  it('sends no Content-Type on a GET and no bearer with half a pair', async () => {
    localStorage.setItem('hb.access', 'a1')
    replies = () => json(200, [])
    await client().request('/files')
    expect(sent[0].headers).toEqual({})
    expect(sent[0].body).toBeUndefined()
  })

  it('resolves a 204 to nothing and fails on a 2xx that is not JSON', async () => {
    replies = () => ({ status: 204 })
    await expect(client().request('/x', { method: 'DELETE' })).resolves.toBeUndefined()
    replies = () => ({ status: 200, body: 'oops' })
    const error = await client().request('/x').catch((e) => e)
    expect(error).toBeInstanceOf(SyntaxError)
  })

  it('builds ApiError from the error body', async () => {
    replies = () => json(400, { message: ['a', 'b'], code: 'X', params: { n: 1 } })
    const error = (await client().request('/x').catch((e) => e)) as ApiError
    expect(error).toBeInstanceOf(ApiError)
    expect(error.name).toBe('ApiError')
    expect([error.status, error.message, error.code, error.params]).toEqual([400, 'a；b', 'X', { n: 1 }])
    replies = () => ({ status: 404, body: '<html>', statusText: 'Not Found' })
    const plain = (await client().request('/x').catch((e) => e)) as ApiError
    expect([plain.status, plain.message, plain.code, plain.params]).toEqual([404, 'Not Found', undefined, undefined])
  })

  it('reports network failures and 5xx answers, never 4xx', async () => {
    const report = vi.spyOn(reporter, 'reportApiFailure')
    const sample = vi.spyOn(hooks, 'recordApiSample')
    replies = () => new TypeError('Load failed')
    const error = (await client().request('/files?skip=0').catch((e) => e)) as ApiError
    expect([error.status, error.message, error.code]).toEqual([0, 'Load failed', 'NETWORK'])
    expect(report).toHaveBeenLastCalledWith({ status: 0, code: 'NETWORK', path: '/files?skip=0', method: 'GET' })
    expect(sample).toHaveBeenLastCalledWith(false, expect.any(Number))
    replies = () => json(502, { code: 'UPSTREAM' })
    await client().request('/files').catch(() => {})
    expect(report).toHaveBeenLastCalledWith({ status: 502, code: 'UPSTREAM', path: '/files', method: 'GET' })
    expect(sample).toHaveBeenLastCalledWith(false, expect.any(Number))
    report.mockClear()
    replies = () => json(404, {})
    await client().request('/files').catch(() => {})
    expect(report).not.toHaveBeenCalled()
    expect(sample).toHaveBeenLastCalledWith(true, expect.any(Number))
  })
})

describe('refresh on 401', () => {
  it('shares one refresh between two 401s and retries each once', async () => {
    signIn('old', 'r1')
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    replies = (s) => {
      if (s.url.endsWith('/auth/refresh')) return gate.then(() => json(200, { accessToken: 'new', refreshToken: 'r2', expiresIn: 900 }))
      return s.headers.Authorization === 'Bearer new' ? json(200, { path: s.url }) : json(401, {})
    }
    const c = client()
    const both = Promise.all([c.request('/a'), c.request('/b')])
    await vi.waitFor(() => expect(sent.filter((s) => s.url.endsWith('/auth/refresh'))).toHaveLength(1))
    release()
    await expect(both).resolves.toEqual([{ path: `${c.baseUrl}/a` }, { path: `${c.baseUrl}/b` }])
    const refreshes = sent.filter((s) => s.url.endsWith('/auth/refresh'))
    expect(refreshes).toHaveLength(1)
    expect(refreshes[0].headers).toEqual({ 'Content-Type': 'application/json' })
    expect(refreshes[0].body).toBe('{"refreshToken":"r1"}')
    expect(sent.filter((s) => !s.url.endsWith('/auth/refresh'))).toHaveLength(4)
    expect(localStorage.getItem('hb.access')).toBe('new')
    expect(localStorage.getItem('hb.refresh')).toBe('r2')
  })

  it('does not refresh a retried 401 again', async () => {
    signIn()
    replies = (s) =>
      s.url.endsWith('/auth/refresh') ? json(200, { accessToken: 'a2', refreshToken: 'r2', expiresIn: 1 }) : json(401, {})
    const error = (await client().request('/a').catch((e) => e)) as ApiError
    expect(error.status).toBe(401)
    expect(sent.map((s) => s.url.replace(client().baseUrl, ''))).toEqual(['/a', '/auth/refresh', '/a'])
  })

  it('keeps the tokens and fails with AUTH_TEMP_UNAVAILABLE on a refresh 503', async () => {
    signIn()
    replies = (s) => (s.url.endsWith('/auth/refresh') ? json(503, {}) : json(401, {}))
    const error = (await client().request('/a').catch((e) => e)) as ApiError
    expect([error.status, error.code, error.message]).toEqual([
      0,
      'AUTH_TEMP_UNAVAILABLE',
      'Authentication service is temporarily unavailable',
    ])
    expect(localStorage.getItem('hb.access')).toBe('a1')
    expect(localStorage.getItem('hb.refresh')).toBe('r1')
  })

  it('clears the tokens on a refresh 403 and surfaces the 401', async () => {
    signIn()
    replies = (s) => (s.url.endsWith('/auth/refresh') ? json(403, {}) : json(401, { message: 'expired' }))
    const c = client()
    const dropped = vi.fn()
    c.onTokensDropped!(dropped)
    const error = (await c.request('/a').catch((e) => e)) as ApiError
    expect([error.status, error.message]).toEqual([401, 'expired'])
    expect(localStorage.getItem('hb.access')).toBeNull()
    expect(localStorage.getItem('hb.refresh')).toBeNull()
    // The session hears of it (and signs out).
    expect(dropped).toHaveBeenCalledTimes(1)
  })

  it('sends no refresh without a refresh token, and none with skipRefresh', async () => {
    replies = () => json(401, {})
    await client().request('/a').catch(() => {})
    signIn()
    const error = (await client().request('/health', { skipRefresh: true }).catch((e) => e)) as ApiError
    expect(error.status).toBe(401)
    expect(sent.filter((s) => s.url.endsWith('/auth/refresh'))).toHaveLength(0)
  })

  it('treats a network failure of the refresh as unavailable', async () => {
    signIn()
    replies = (s) => (s.url.endsWith('/auth/refresh') ? new TypeError('down') : json(401, {}))
    await expect(client().refresh()).resolves.toBe('unavailable')
  })

  it('does not write a refreshed pair back after the user signed out meanwhile', async () => {
    signIn('a1', 'r1')
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    replies = (s) =>
      s.url.endsWith('/auth/refresh')
        ? gate.then(() => json(200, { accessToken: 'a2', refreshToken: 'r2', expiresIn: 1 }))
        : json(401, {})
    const c = client()
    const pending = c.request('/a').catch((e) => e)
    await vi.waitFor(() => expect(sent).toHaveLength(2))
    c.tokens.write(null) // signed out while the refresh was in flight
    release()
    expect(((await pending) as ApiError).status).toBe(401)
    expect(localStorage.getItem('hb.access')).toBeNull()
    expect(localStorage.getItem('hb.refresh')).toBeNull()
  })

  it('neither writes nor clears another account\'s tokens after a switch', async () => {
    signIn('a1', 'r1')
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    replies = (s) => (s.url.endsWith('/auth/refresh') ? gate.then(() => json(403, {})) : json(401, {}))
    const c = client()
    const dropped = vi.fn()
    c.onTokensDropped!(dropped)
    const pending = c.refresh()
    signIn('b1', 'other') // another account signed in meanwhile
    release()
    await expect(pending).resolves.toBe('invalid')
    expect(dropped).not.toHaveBeenCalled()
    expect(localStorage.getItem('hb.access')).toBe('b1')
    expect(localStorage.getItem('hb.refresh')).toBe('other')
  })
})
