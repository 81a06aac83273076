// A small stand-in for the service's upload endpoints, reached through the
// real REST client over a stubbed fetch: it speaks the same JSON.
import { vi } from 'vitest'
import { createApi } from '../../core/api/api'
import { createApiClient } from '../../core/api/client'
import { createTokenStore } from '../../core/api/tokens'

export const SERVICE_BASE = 'https://svc.test/v1'
const BASE = SERVICE_BASE

export interface UploadSessionState {
  id: string
  size: number
  partSize: number
  totalParts: number
  stored: Map<number, string>
  aborted: boolean
}

export interface ServiceDouble {
  api: ReturnType<typeof createApi>
  calls: string[]
  sessions: Map<string, UploadSessionState>
  folders: { id: string; name: string; parentId: string | null }[]
  /** Overrides the next answers of a route ("POST /uploads/init"). */
  next: Map<string, Array<(body: Record<string, unknown>) => Response>>
  partSize: number
  instant: boolean
  /** Added to the part count the init answers (a faulty service). */
  extraParts: number
}

export const json = (body: unknown, status = 200): Response =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })

export function createServiceDouble(): ServiceDouble {
  const double: ServiceDouble = {
    api: undefined as never,
    calls: [],
    sessions: new Map(),
    folders: [],
    next: new Map(),
    partSize: 10,
    instant: false,
    extraParts: 0,
  }
  let seq = 0
  const route = (method: string, path: string, body: Record<string, unknown>): Response => {
    const key = `${method} ${path.replace(/\/uploads\/(?!init$)[^/]+/, '/uploads/:id')}`
    const override = double.next.get(key)?.shift()
    if (override) return override(body)
    if (method === 'POST' && path === '/files/folders') {
      const folder = { id: `f${++seq}`, name: String(body.name), parentId: (body.parentId as string) ?? null }
      double.folders.push(folder)
      return json(folder)
    }
    if (method === 'POST' && path === '/uploads/init') {
      if (double.instant) return json({ instant: true, node: { id: `n${++seq}`, name: body.name } })
      const size = Number(body.size)
      const totalParts = Math.max(1, Math.ceil(size / double.partSize)) + double.extraParts
      const s: UploadSessionState = { id: `s${++seq}`, size, partSize: double.partSize, totalParts, stored: new Map(), aborted: false }
      double.sessions.set(s.id, s)
      return json({ sessionId: s.id, partSize: s.partSize, totalParts, presignExpires: 900 })
    }
    const m = /^\/uploads\/([^/]+)(\/parts|\/complete)?$/.exec(path)
    const s = m ? double.sessions.get(decodeURIComponent(m[1])) : undefined
    if (!s) return json({ code: 'NOT_FOUND', message: 'no session' }, 404)
    if (method === 'GET' && m![2] === '/parts') {
      return json({ parts: [...s.stored].map(([partNumber, etag]) => ({ partNumber, etag })) })
    }
    if (method === 'POST' && m![2] === '/parts') {
      const numbers = body.partNumbers as number[]
      return json({ parts: numbers.map((n) => ({ partNumber: n, url: `https://store.test/${s.id}/${n}?v=${++seq}` })) })
    }
    if (method === 'POST' && m![2] === '/complete') {
      return json({ node: { id: `n-${s.id}`, name: 'file', size: String(s.size), parts: body.parts } })
    }
    if (method === 'DELETE' && !m![2]) {
      s.aborted = true
      return new Response(null, { status: 204 })
    }
    return json({ code: 'NOT_FOUND' }, 404)
  }
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const path = url.slice(BASE.length)
    const method = init.method ?? 'GET'
    double.calls.push(`${method} ${path}`)
    const body = typeof init.body === 'string' && init.body !== '' ? JSON.parse(init.body) : {}
    return route(method, path, body)
  })
  const tokens = createTokenStore()
  tokens.write({ accessToken: 'a', refreshToken: 'r', expiresIn: 900 })
  double.api = createApi(createApiClient(BASE, tokens))
  return double
}

/** Lets every queued promise callback and zero-delay timer run (fake timers). */
export async function flush(vi_: typeof vi, rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await vi_.advanceTimersByTimeAsync(0)
  }
}
