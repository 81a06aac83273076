import { computed, inject, reactive, shallowRef, type ComputedRef, type InjectionKey, type ShallowRef } from 'vue'
import { setApiProbeUrl } from '../../connectivity/hooks'
import { createApi, type Api, type QuotaRecord, type SessionAnswer } from '../api/api'
import type { ApiClient } from '../api/client'
import type { TokenPair } from '../api/tokens'
import { ApiError } from '../api/errors'
import { accountIdOf } from './accountId'
import { connectRealtime as openRealtime, type RealtimeCallbacks, type RealtimeChannel } from '../realtime/realtime'

type UserRecord = Record<string, unknown> & { nickname?: string }

export interface ExternalAuth {
  start(returnTo?: string | null, reauthorize?: boolean): Promise<SessionAnswer>
  cancel?(): Promise<void>
}

/** What the session needs of the upload queue. */
export interface UploadQueue {
  cancelAll(): void
  /** Cancels every upload and waits for them to settle (bounded by the queue). */
  shutdown(): Promise<void>
}

interface UploadQueueContext {
  /**
   * The id of the signed-in account, or null; reactive, so that the queue
   * drops the rows of an account when it signs out or another signs in.
   */
  accountId(): string | null
  /**
   * The API of the account signed in now: its requests carry that account's
   * token or are not sent. Once the stored tokens are another account's (or
   * nobody's), those under way are given up and the rest fail unsent with
   * the code ACCOUNT_CHANGED.
   */
  accountApi(): Api
}

interface SessionOptions {
  externalAuth: ExternalAuth
  onTokenChange?: (accessToken: string | null) => void
  realtimeUrl?: string
  /**
   * The upload queue over the session's API, told how to read the signed-in
   * account; an idle one when none is given.
   */
  createUploadQueue?: (api: Api, context: UploadQueueContext) => UploadQueue
  /** For tests: replaces the realtime channel. */
  connectRealtime?: (client: ApiClient, callbacks: RealtimeCallbacks, realtimeUrl?: string) => RealtimeChannel
}

interface AuthPrompt {
  open: boolean
  pending: (() => void) | null
  returnTo: string | null
}

const SESSION_TIMING = { catchUpMinMs: 1000, pollMs: 30_000 } as const

function emptyQuota(): QuotaRecord {
  return { quotaBytes: '0', usedBytes: '0', reservedBytes: '0', freeBytes: '0', personalOverBytes: '0', organization: null }
}

const idleQueue = (): UploadQueue => ({ cancelAll() {}, shutdown: async () => {} })

/** The account a sign-in's or restore's user record names; a record that names none fails it. */
function signedInAccountOf(user: Record<string, unknown> | null | undefined): string {
  const accountId = accountIdOf(user)
  if (accountId === null) throw new ApiError(0, 'The user record names no account', 'SSO_IDENTITY_INVALID')
  return accountId
}

/** The requests made for one account, and the signal that ends them when the tokens change hands. */
interface AccountScope {
  accountId: string | null
  controller: AbortController
  api: Api | null
}

const accountScope = (accountId: string | null): AccountScope => ({ accountId, controller: new AbortController(), api: null })

export function createSession(client: ApiClient, options: SessionOptions) {
  const api = createApi(client)
  setApiProbeUrl(`${client.baseUrl}/__connectivity_probe__`)
  const connect = options.connectRealtime ?? openRealtime

  const user: ShallowRef<UserRecord | null> = shallowRef(null)
  // The account the stored tokens belong to; every change of it ends the
  // requests of the previous one before the new tokens can be read.
  let scope = accountScope(null)
  function tokensNowOf(accountId: string | null): void {
    if (scope.accountId === accountId) return
    scope.controller.abort(new ApiError(0, 'The account that made this request is no longer signed in', 'ACCOUNT_CHANGED'))
    scope = accountScope(accountId)
  }
  function accountApi(): Api {
    scope.api ??= createApi(client, scope.controller.signal)
    return scope.api
  }
  const uploads = (options.createUploadQueue ?? idleQueue)(api, { accountId: () => accountIdOf(user.value), accountApi })
  const isLoggedIn: ComputedRef<boolean> = computed(() => user.value !== null)
  const restored = shallowRef(false)
  // The account of the tokens stored when the program started, once a restore
  // confirmed them; null when there were none or someone signed in or out first.
  const storedAccountId = shallowRef<string | null>(null)
  const quota: ShallowRef<QuotaRecord> = shallowRef(emptyQuota())
  const authPrompt = reactive<AuthPrompt>({ open: false, pending: null, returnTo: null })

  const listeners = new Set<() => void>()
  let channel: RealtimeChannel | null = null
  let socketConnected = false
  let pollTimer: ReturnType<typeof setInterval> | null = null
  let lastCatchUp = 0
  let epoch = 0
  let pendingRestore: Promise<void> | null = null

  const notifyToken = (token: string | null): void => options.onTokenChange?.(token)
  const notifyListeners = (): void => {
    for (const listener of [...listeners]) listener()
  }

  function pollingInLine(): void {
    const wanted = user.value !== null && listeners.size > 0 && !socketConnected
    if (wanted && pollTimer === null) {
      pollTimer = setInterval(() => {
        if (typeof document === 'undefined' || document.visibilityState === 'visible') catchUp()
      }, SESSION_TIMING.pollMs)
    } else if (!wanted && pollTimer !== null) {
      clearInterval(pollTimer)
      pollTimer = null
    }
  }

  function realtimeInLine(): void {
    const wanted = user.value !== null && listeners.size > 0
    pollingInLine()
    if (wanted && channel === null) {
      channel = connect(
        client,
        {
          onChanged: notifyListeners,
          onAccountChanged: () => {
            if (user.value === null) return
            refreshUser()
            void refreshQuota()
          },
          onResync: () => catchUp(),
          onConnectionChange: (connected) => {
            socketConnected = connected
            pollingInLine()
          },
          onSessionInvalid: loseSession,
        },
        options.realtimeUrl,
      )
    } else if (!wanted && channel !== null) {
      const closing = channel
      channel = null
      closing.close()
      socketConnected = false
      pollingInLine()
    }
  }

  function adopt(answer: SessionAnswer): void {
    const accountId = signedInAccountOf(answer?.user)
    epoch += 1
    tokensNowOf(accountId)
    client.tokens.write({ accessToken: answer.accessToken, refreshToken: answer.refreshToken, expiresIn: answer.expiresIn })
    notifyToken(answer.accessToken)
    user.value = answer.user as UserRecord
    void refreshQuota()
    realtimeInLine()
  }

  function signedOutLocally(): void {
    tokensNowOf(null)
    client.tokens.write(null)
    notifyToken(null)
    user.value = null
    realtimeInLine()
  }

  function loseSession(): void {
    epoch += 1
    uploads.cancelAll()
    signedOutLocally()
  }

  function refreshUser(): void {
    const started = epoch
    api.auth.me().then(
      (me) => {
        if (epoch !== started || user.value === null) return
        // a record of no account, or of another, is not this account's
        if (accountIdOf(me) !== accountIdOf(user.value)) return
        user.value = me as UserRecord
      },
      () => {},
    )
  }

  async function refreshQuota(): Promise<boolean> {
    const started = epoch
    try {
      const answer = await api.files.usage()
      if (epoch !== started || user.value === null) return false
      quota.value = answer
      return true
    } catch {
      return false
    }
  }

  async function runRestore(): Promise<void> {
    const pair = client.tokens.read()
    if (!pair) {
      restored.value = true
      return
    }
    // The answer speaks for the tokens it was asked with: once a sign-in or
    // sign-out replaced them it is dropped, and the request is given up when
    // another account signs in (no refresh with that account's tokens).
    const started = epoch
    const scoped = accountApi()
    try {
      const me = await scoped.auth.me()
      if (epoch !== started) return
      const accountId = signedInAccountOf(me)
      tokensNowOf(accountId)
      if (started === 0) storedAccountId.value = accountId
      user.value = me as UserRecord
      notifyToken(client.tokens.read()?.accessToken ?? null)
      void refreshQuota()
      restored.value = true
      realtimeInLine()
    } catch (error) {
      if (epoch !== started) return
      if (error instanceof ApiError && error.status === 401) {
        client.tokens.write(null)
        user.value = null
        restored.value = true
      }
      // any other failure: not restored; the next caller tries again
    }
  }

  function restore(): Promise<void> {
    if (pendingRestore) return pendingRestore
    const running = runRestore().finally(() => {
      if (!restored.value) pendingRestore = null
    })
    pendingRestore = running
    return running
  }

  function catchUp(): void {
    if (user.value === null) return
    const now = Date.now()
    if (lastCatchUp !== 0 && now - lastCatchUp < SESSION_TIMING.catchUpMinMs) return
    lastCatchUp = now
    refreshUser()
    void refreshQuota()
    notifyListeners()
  }

  function closePrompt(): (() => void) | null {
    const pending = authPrompt.pending
    authPrompt.open = false
    authPrompt.pending = null
    authPrompt.returnTo = null
    return pending
  }

  async function loginWithTalvenor(): Promise<void> {
    const answer = await options.externalAuth.start(authPrompt.returnTo ?? undefined, false)
    adopt(answer)
    closePrompt()?.()
  }

  async function loginWithTicket(ticket: string): Promise<void> {
    adopt(await api.auth.exchangeOidcTicket(ticket))
  }

  // Sign-outs under way, each following the session it ends through the
  // refreshes made from it while its uploads stop.
  const endings = new Set<{ pair: TokenPair }>()
  client.onTokensRefreshed?.((sent, next, stored) => {
    let followed = false
    for (const ending of endings) {
      if (ending.pair.refreshToken !== sent) continue
      ending.pair = next
      followed = true
    }
    // A pair that nobody stored (the tokens changed hands while it was asked
    // for) would stay valid on the service for its whole life.
    if (!stored && !followed) void revoke(next)
  })

  function revoke(pair: TokenPair): Promise<void> {
    return api.auth.logout(pair.refreshToken, pair.accessToken).then(
      () => {},
      () => {},
    )
  }

  async function logout(): Promise<void> {
    epoch += 1
    const started = epoch
    // The session this sign-out ends: its newest pair is revoked at the end,
    // never that of a sign-in that landed while the uploads stopped (which
    // stays signed in).
    const held = client.tokens.read()
    const ending = held ? { pair: held } : null
    if (ending) endings.add(ending)
    try {
      await uploads.shutdown()
    } finally {
      if (ending) endings.delete(ending)
    }
    // Signed out before the revoke is sent: a refresh of the ending session
    // answered after it is stored by nobody, and revoked as such.
    if (epoch === started) signedOutLocally()
    if (ending) await revoke(ending.pair)
  }

  async function switchAccount(): Promise<void> {
    await logout()
    adopt(await options.externalAuth.start(undefined, true))
  }

  async function requireLogin(action: () => void, returnTo?: string | null): Promise<void> {
    await restore()
    if (user.value !== null) {
      action()
      return
    }
    authPrompt.pending = action
    authPrompt.returnTo = returnTo ?? null
    authPrompt.open = true
  }

  function dismissPrompt(): void {
    closePrompt()
    void options.externalAuth.cancel?.().catch(() => {})
  }

  function onFilesChanged(listener: () => void): () => void {
    // A wrapper, so that the same function subscribed twice counts twice.
    const entry = (): void => listener()
    listeners.add(entry)
    realtimeInLine()
    return () => {
      if (!listeners.delete(entry)) return
      realtimeInLine()
    }
  }

  // A refresh refused during ordinary use (a REST call's 401, the channel's
  // recovery) dropped the tokens: the session is lost as on "auth:expired",
  // not left showing a user whose every call fails.
  client.onTokensDropped?.(() => {
    if (user.value !== null) loseSession()
  })

  if (typeof window !== 'undefined') window.addEventListener('focus', () => catchUp())

  return {
    api,
    uploads,
    user,
    isLoggedIn,
    restored,
    storedAccountId: storedAccountId as Readonly<ShallowRef<string | null>>,
    quota,
    authPrompt,
    restore,
    loginWithTalvenor,
    loginWithTicket,
    switchAccount,
    logout,
    refreshQuota,
    catchUp,
    requireLogin,
    dismissPrompt,
    onFilesChanged,
  }
}

export type Session = ReturnType<typeof createSession>

export const SESSION_KEY: InjectionKey<Session> = Symbol('harbelle.session')

export function useSession(): Session {
  const session = inject(SESSION_KEY, null)
  if (!session) throw new Error('useSession() 必须在宿主 provide(SESSION_KEY, session) 之后调用')
  return session
}
