import { recordApiSample } from '../../connectivity/hooks'
import { reportApiFailure } from '../telemetry/reporter'
import { ApiError } from './errors'
import type { TokenPair, TokenStore } from './tokens'

export interface RequestOptions {
  method?: string
  body?: unknown
  skipRefresh?: boolean
  /**
   * The request's own abort: once aborted it is not sent (nor refreshed for),
   * one under way is given up, and it fails with the signal's reason.
   */
  signal?: AbortSignal
  /**
   * The bearer to send instead of the stored one's: a sign-out revokes the
   * session it ends, not one that was stored while it waited.
   */
  accessToken?: string
}

export type RefreshOutcome = 'success' | 'invalid' | 'unavailable'

export interface ApiClient {
  readonly baseUrl: string
  readonly tokens: TokenStore
  request<T = unknown>(path: string, options?: RequestOptions): Promise<T>
  refresh(): Promise<RefreshOutcome>
  /**
   * Calls the listener each time a refused refresh drops the stored tokens
   * (the session then signs out); returns the unsubscribe. Stand-ins of the
   * client may leave it out.
   */
  onTokensDropped?(listener: () => void): () => void
  /**
   * Calls the listener with every pair the service handed out for a refresh
   * token, and whether it was stored (it is not when the stored tokens changed
   * while the refresh ran); returns the unsubscribe. The old refresh token is
   * no longer valid on the service, the new one is until revoked.
   */
  onTokensRefreshed?(listener: (sent: string, next: TokenPair, stored: boolean) => void): () => void
}

const now = (): number => (typeof performance !== 'undefined' ? performance.now() : Date.now())

function failureText(error: unknown): string {
  if (error instanceof Error) return error.message
  return String(error)
}

async function errorFromAnswer(response: Response): Promise<ApiError> {
  let message = response.statusText
  let code: string | undefined
  let params: Record<string, unknown> | undefined
  try {
    const body: unknown = await response.json()
    if (body !== null && typeof body === 'object') {
      const b = body as Record<string, unknown>
      if (Array.isArray(b.message)) message = b.message.map(String).join('；')
      else if (b.message !== undefined && b.message !== null) message = String(b.message)
      if (b.code !== undefined && b.code !== null) code = b.code as string
      if (b.params !== undefined && b.params !== null) params = b.params as Record<string, unknown>
    }
  } catch {
    // not JSON: the status text stays
  }
  return new ApiError(response.status, message, code, params)
}

/** The request helper over the service's REST interface. */
export function createApiClient(baseUrl: string, tokens: TokenStore): ApiClient {
  const base = baseUrl.replace(/\/+$/, '')
  let refreshing: Promise<RefreshOutcome> | null = null
  const droppedListeners = new Set<() => void>()
  const refreshedListeners = new Set<(sent: string, next: TokenPair, stored: boolean) => void>()

  function dropTokens(): void {
    tokens.write(null)
    for (const listener of [...droppedListeners]) listener()
  }

  async function send(
    path: string,
    method: string,
    body: unknown,
    signal: AbortSignal | undefined,
    accessToken: string | undefined,
  ): Promise<Response> {
    // Checked in the same step as the token is read: whoever aborts the signal
    // before the stored tokens change keeps them off this request.
    signal?.throwIfAborted()
    const headers: Record<string, string> = {}
    if (body !== undefined) headers['Content-Type'] = 'application/json'
    const bearer = accessToken ?? tokens.read()?.accessToken
    if (bearer) headers.Authorization = `Bearer ${bearer}`
    const started = now()
    try {
      const response = await fetch(base + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal,
      })
      recordApiSample(response.status < 500, now() - started)
      return response
    } catch (error) {
      signal?.throwIfAborted()
      recordApiSample(false, now() - started)
      reportApiFailure({ status: 0, code: 'NETWORK', path, method })
      throw new ApiError(0, failureText(error), 'NETWORK')
    }
  }

  async function runRefresh(): Promise<RefreshOutcome> {
    const pair = tokens.read()
    if (!pair || !pair.refreshToken) return 'invalid'
    const sent = pair.refreshToken
    // The answer belongs to the session that sent this refresh token: once the
    // user signed out or switched account meanwhile, it is not written back.
    const stillSameSession = (): boolean => tokens.read()?.refreshToken === sent
    let response: Response
    try {
      response = await fetch(`${base}/auth/refresh`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ refreshToken: sent }),
      })
    } catch {
      return 'unavailable'
    }
    if (response.status >= 200 && response.status < 300) {
      let next: TokenPair
      try {
        next = (await response.json()) as TokenPair
      } catch {
        return 'unavailable'
      }
      const stored = stillSameSession()
      if (stored) tokens.write(next)
      for (const listener of [...refreshedListeners]) listener(sent, next, stored)
      return stored ? 'success' : 'invalid'
    }
    if (response.status === 401 || response.status === 403) {
      if (stillSameSession()) dropTokens()
      return 'invalid'
    }
    return 'unavailable'
  }

  function refresh(): Promise<RefreshOutcome> {
    if (refreshing) return refreshing
    refreshing = runRefresh().finally(() => {
      refreshing = null
    })
    return refreshing
  }

  async function request<T>(path: string, options: RequestOptions = {}): Promise<T> {
    const method = options.method ?? 'GET'
    const { signal, accessToken } = options
    let response = await send(path, method, options.body, signal, accessToken)
    if (response.status === 401 && !options.skipRefresh) {
      signal?.throwIfAborted()
      const outcome = await refresh()
      if (outcome === 'success') {
        response = await send(path, method, options.body, signal, accessToken)
      } else if (outcome === 'unavailable') {
        throw new ApiError(0, 'Authentication service is temporarily unavailable', 'AUTH_TEMP_UNAVAILABLE')
      }
    }
    if (response.status < 200 || response.status > 299) {
      const error = await errorFromAnswer(response)
      signal?.throwIfAborted()
      if (response.status >= 500) {
        reportApiFailure({ status: response.status, code: error.code, path, method })
      }
      throw error
    }
    if (response.status === 204) return undefined as T
    try {
      return (await response.json()) as T
    } catch (error) {
      signal?.throwIfAborted()
      throw error
    }
  }

  function onTokensDropped(listener: () => void): () => void {
    // A wrapper, so that the same function subscribed twice counts twice.
    const entry = (): void => listener()
    droppedListeners.add(entry)
    return () => void droppedListeners.delete(entry)
  }

  function onTokensRefreshed(listener: (sent: string, next: TokenPair, stored: boolean) => void): () => void {
    const entry = (sent: string, next: TokenPair, stored: boolean): void => listener(sent, next, stored)
    refreshedListeners.add(entry)
    return () => void refreshedListeners.delete(entry)
  }

  return { baseUrl: base, tokens, request, refresh, onTokensDropped, onTokensRefreshed }
}
