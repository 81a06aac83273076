// Error telemetry: deduplicated, rate-limited, batched reports of unexpected
// failures to "<apiBase>/telemetry/errors". Never shows anything and never
// fails its caller.

import { isDesktopShell } from '../shell'
import { redactRestPath, redactText } from './redact'

export const REPORTER = {
  dedupeWindowMs: 600_000,
  knownPerMinute: 10,
  newPerMinute: 30,
  rateWindowMs: 60_000,
  batchSize: 5,
  batchTimerMs: 3000,
  queueCapacity: 20,
  retryDelaysMs: [5000, 15_000, 60_000, 300_000, 300_000, 300_000, 300_000, 300_000],
  digestDelayMs: 30_000,
  digestSignatures: 50,
  seenPruneThreshold: 200,
  signatureMessageCut: 500,
  stackCut: 8000,
  digestMessageCut: 500,
  /** Cut of the message sent with an event, so a batch stays small. */
  messageCut: 2000,
  /** WebKitGTK refuses keep-alive request bodies above 64 KiB. */
  keepaliveBodyLimit: 64 * 1024,
} as const

export const DIGEST_SIGNATURE = 'reporter-dropped-digest'
const MORE = '<more>'

interface ReporterContext {
  edition?: string
  appVersion?: string
  platform?: string
  deviceId?: string
  buildCommit?: string
}

interface ReporterConfig {
  endpoint: string
  context: ReporterContext
  getUserId?: () => string | null
  getRoute?: () => string
}

interface ReportDetails {
  source?: string
  route?: string
  status?: number
  code?: string
  path?: string
  method?: string
}

export interface ErrorEvent {
  at: string
  edition: string
  platform: string
  version: string
  buildCommit?: string
  deviceId?: string
  userId: string | null
  ua: string
  count: number
  suppressed: number
  signature: string
  message: string
  stack: string
  source: string
  route?: string
  status?: number
  code?: string
  path?: string
  method?: string
}

// ---- describing an error ---------------------------------------------------

interface ErrorDescription {
  message: string
  stack: string
  signature: string
}

function isErrorLike(value: unknown): value is { name: unknown; message: unknown; stack?: unknown } {
  return value instanceof Error || (value !== null && typeof value === 'object' && 'message' in value && 'name' in value)
}

function textOf(value: unknown): string {
  try {
    return String(value)
  } catch {
    return Object.prototype.toString.call(value)
  }
}

function stackFrames(stack: string): string {
  return stack
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line.startsWith('at '))
    .slice(0, 3)
    .map((line) =>
      line
        .replace(/:\d+:\d+/g, '')
        .replace(/\?[^\s)]*/g, '')
        .trim(),
    )
    .join('|')
}

function normaliseMessage(message: string): string {
  return message
    .slice(0, REPORTER.signatureMessageCut)
    .replace(/https?:\/\/\S+/g, '<url>')
    .replace(/[0-9a-f]{8}-[0-9a-f-]{27,}/gi, '<id>')
    .replace(/\b\d+\b/g, '<n>')
}

function errorSignature(text: string): string {
  let h = 5381
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 33) + text.charCodeAt(i)) | 0
  return (h >>> 0).toString(36)
}

export function describeError(error: unknown): ErrorDescription {
  let message: string
  let stack = ''
  if (isErrorLike(error)) {
    message = `${textOf(error.name)}: ${textOf(error.message)}`
    stack = typeof error.stack === 'string' ? error.stack : ''
  } else {
    message = textOf(error)
  }
  return {
    message,
    stack,
    signature: errorSignature(normaliseMessage(message) + stackFrames(stack)),
  }
}

// ---- user agent and user -----------------------------------------------------

function major(ua: string, marker: RegExp): string {
  return ua.match(marker)?.[1] ?? '?'
}

export function userAgentLabel(ua: string, inDesktopShell: boolean): string {
  let system = 'unknown'
  if (ua.includes('Windows')) system = 'Windows'
  else if (ua.includes('Mac OS X')) system = 'macOS'
  else if (ua.includes('Android')) system = 'Android'
  else if (/iPhone|iPad|iOS/.test(ua)) system = 'iOS'
  else if (ua.includes('Linux')) system = 'Linux'

  let browser = 'unknown'
  if (inDesktopShell && system === 'Windows') browser = `WebView2 ${major(ua, /Edg\/(\d+)/)}`
  else if (inDesktopShell && system === 'macOS') browser = 'WKWebView'
  else if (inDesktopShell && system === 'Linux') browser = `WebKitGTK ${major(ua, /AppleWebKit\/(\d+)/)}`
  else if (ua.includes('Edg/')) browser = `Edge ${major(ua, /Edg\/(\d+)/)}`
  else if (ua.includes('Firefox/')) browser = `Firefox ${major(ua, /Firefox\/(\d+)/)}`
  else if (ua.includes('Chrome/')) browser = `Chrome ${major(ua, /Chrome\/(\d+)/)}`
  else if (ua.includes('Safari/')) browser = `Safari ${major(ua, /Version\/(\d+)/)}`
  return `${browser} · ${system}`
}

/** The platform context value: "windows", "macos", "linux" in the shell; "web" outside. */
export function platformLabel(ua: string, inDesktopShell: boolean): string {
  if (!inDesktopShell) return 'web'
  if (ua.includes('Mac')) return 'macos'
  if (ua.includes('Linux') && !ua.includes('Windows')) return 'linux'
  return 'windows'
}

function decodeBase64Url(text: string): string {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/')
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4)
  const binary = atob(padded)
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0))
  return new TextDecoder().decode(bytes)
}

/** The user id (`sub`) of the stored access token, or null. */
export function userIdFromToken(prefix = 'hb'): string | null {
  try {
    const token = localStorage.getItem(`${prefix}.access`)
    if (!token) return null
    const part = token.split('.')[1]
    if (!part) return null
    const payload: unknown = JSON.parse(decodeBase64Url(part))
    const sub = payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>).sub : undefined
    return typeof sub === 'string' ? sub : null
  } catch {
    return null
  }
}

// ---- reporter state ------------------------------------------------------------

type Timer = ReturnType<typeof setTimeout>

interface State {
  config: ReporterConfig | null
  ua: string
  sending: boolean
  queue: ErrorEvent[]
  seen: Map<string, { at: number; count: number }>
  knownMinute: { start: number; count: number }
  newMinute: { start: number; count: number }
  suppressed: number
  failures: number
  batchTimer: Timer | null
  retryTimer: Timer | null
  digestTimer: Timer | null
  digest: Map<string, number>
  listeners: { error: (e: Event) => void; rejection: (e: Event) => void } | null
}

function freshState(): State {
  return {
    config: null,
    ua: 'unknown · unknown',
    sending: false,
    queue: [],
    seen: new Map(),
    knownMinute: { start: 0, count: 0 },
    newMinute: { start: 0, count: 0 },
    suppressed: 0,
    failures: 0,
    batchTimer: null,
    retryTimer: null,
    digestTimer: null,
    digest: new Map(),
    listeners: null,
  }
}

let state = freshState()

function dropIntoDigest(signature: string): void {
  state.suppressed += 1
  const others = state.digest.size - (state.digest.has(MORE) ? 1 : 0)
  const key = state.digest.has(signature) || others < REPORTER.digestSignatures ? signature : MORE
  state.digest.set(key, (state.digest.get(key) ?? 0) + 1)
  if (state.digestTimer === null) {
    state.digestTimer = setTimeout(flushDigest, REPORTER.digestDelayMs)
  }
}

function flushDigest(): void {
  state.digestTimer = null
  if (state.digest.size === 0) return
  let total = 0
  const entries: string[] = []
  for (const [signature, count] of state.digest) {
    total += count
    entries.push(`${signature}×${count}`)
  }
  state.digest.clear()
  const message = `上报器丢弃摘要：${entries.join('；')}`.slice(0, REPORTER.digestMessageCut)
  enqueue(buildEvent({ message, stack: '', signature: DIGEST_SIGNATURE }, total, { source: 'reporter' }))
}

function currentRoute(): string | undefined {
  try {
    if (state.config?.getRoute) return state.config.getRoute()
    return typeof location === 'undefined' ? undefined : location.pathname
  } catch {
    return undefined
  }
}

function buildEvent(description: ErrorDescription, count: number, details: ReportDetails): ErrorEvent {
  const context = state.config?.context ?? {}
  let userId: string | null = null
  try {
    userId = state.config?.getUserId?.() ?? null
  } catch {
    userId = null
  }
  const route = details.route ?? currentRoute()
  return {
    at: new Date().toISOString(),
    edition: context.edition ?? 'unknown',
    platform: context.platform ?? 'unknown',
    version: context.appVersion ?? 'unknown',
    buildCommit: context.buildCommit,
    deviceId: context.deviceId,
    userId,
    ua: state.ua,
    count,
    suppressed: state.suppressed,
    signature: description.signature,
    // Address queries and local folders are not sent in the clear; REST paths,
    // by which the service groups failures, stay readable.
    message: redactText(description.message).slice(0, REPORTER.messageCut),
    stack: redactText(description.stack.slice(0, REPORTER.stackCut)),
    source: details.source ?? 'window',
    route: route === undefined ? undefined : redactRestPath(route),
    status: details.status,
    code: details.code,
    path: details.path === undefined ? undefined : redactRestPath(details.path),
    method: details.method,
  }
}

function enqueue(event: ErrorEvent): void {
  if (state.queue.length >= REPORTER.queueCapacity) {
    const oldest = state.queue.shift()
    if (oldest) dropIntoDigest(oldest.signature)
  }
  state.queue.push(event)
  if (state.queue.length >= REPORTER.batchSize) void send()
  else startBatchTimer()
}

function startBatchTimer(): void {
  if (state.batchTimer !== null) return
  state.batchTimer = setTimeout(() => {
    state.batchTimer = null
    void send()
  }, REPORTER.batchTimerMs)
}

const encoder = new TextEncoder()

function byteLength(text: string): number {
  return encoder.encode(text).length
}

/**
 * The JSON body of a batch, cut so that it fits the keep-alive limit: stacks
 * are shortened first, then messages.
 */
export function batchBody(events: ErrorEvent[], limit: number = REPORTER.keepaliveBodyLimit): string {
  let batch = events.map((e) => ({ ...e }))
  let body = JSON.stringify({ events: batch })
  while (byteLength(body) > limit) {
    const longestStack = Math.max(0, ...batch.map((e) => e.stack.length))
    const longestMessage = Math.max(0, ...batch.map((e) => e.message.length))
    if (longestStack > 0) {
      const cut = Math.floor(longestStack / 2)
      batch = batch.map((e) => ({ ...e, stack: e.stack.slice(0, cut) }))
    } else if (longestMessage > 64) {
      const cut = Math.floor(longestMessage / 2)
      batch = batch.map((e) => ({ ...e, message: e.message.slice(0, cut) }))
    } else {
      break
    }
    body = JSON.stringify({ events: batch })
  }
  return body
}

async function send(): Promise<void> {
  const config = state.config
  if (state.sending || state.queue.length === 0 || !config) return
  state.sending = true
  const batch = state.queue.splice(0, REPORTER.batchSize)
  let ok = false
  try {
    const response = await fetch(config.endpoint, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: batchBody(batch),
      keepalive: true,
    })
    ok = response.status >= 200 && response.status < 300
  } catch {
    ok = false
  }
  if (state.config !== config) return // reset while sending
  state.sending = false
  if (ok) {
    state.failures = 0
    state.suppressed = 0
    // Whatever arrived during the send goes out too: at once when a full
    // batch waits, else with the batch timer.
    if (state.queue.length >= REPORTER.batchSize) void send()
    else if (state.queue.length > 0) startBatchTimer()
    return
  }
  state.failures += 1
  if (state.failures <= REPORTER.retryDelaysMs.length) {
    // Put the batch back at the end, never beyond the queue's capacity.
    const room = Math.max(0, REPORTER.queueCapacity - state.queue.length)
    state.queue.push(...batch.slice(0, room))
    for (const event of batch.slice(room)) dropIntoDigest(event.signature)
    if (state.retryTimer !== null) clearTimeout(state.retryTimer)
    state.retryTimer = setTimeout(() => {
      state.retryTimer = null
      void send()
    }, REPORTER.retryDelaysMs[state.failures - 1])
    return
  }
  for (const event of batch) dropIntoDigest(event.signature)
  state.failures = 0
  console.warn('[errorReporter] 上报持续失败，本批已并入丢弃摘要')
}

function passesRateLimit(minute: { start: number; count: number }, limit: number, now: number): boolean {
  if (now - minute.start >= REPORTER.rateWindowMs) {
    minute.start = now
    minute.count = 0
  }
  minute.count += 1
  return minute.count <= limit
}

/** Reports an unexpected failure. Does nothing before init; never throws. */
export function reportError(error: unknown, details: ReportDetails = {}): void {
  try {
    if (!state.config) return
    const description = describeError(error)
    const now = Date.now()
    const seen = state.seen.get(description.signature)
    if (seen && now - seen.at < REPORTER.dedupeWindowMs) {
      seen.count += 1
      return
    }
    if (seen) {
      if (!passesRateLimit(state.knownMinute, REPORTER.knownPerMinute, now)) {
        dropIntoDigest(description.signature)
        return
      }
    } else if (!passesRateLimit(state.newMinute, REPORTER.newPerMinute, now)) {
      dropIntoDigest(description.signature)
      return
    }
    state.seen.set(description.signature, { at: now, count: 1 })
    if (state.seen.size > REPORTER.seenPruneThreshold) {
      for (const [signature, entry] of state.seen) {
        if (now - entry.at >= REPORTER.dedupeWindowMs) state.seen.delete(signature)
      }
    }
    enqueue(buildEvent(description, seen ? seen.count : 1, details))
  } catch {
    // telemetry never fails its caller
  }
}

interface ApiFailure {
  status: number
  code?: string
  path: string
  method: string
}

/** Reports a failed REST call: network failures and statuses of 500 and more. */
export function reportApiFailure(failure: ApiFailure): void {
  try {
    const { status, code, method } = failure
    if (status >= 1 && status <= 499) return
    const path = failure.path.split('?')[0]
    const head = status === 0 ? '网络请求失败' : `HTTP ${status}`
    reportError(`${head}：${method} ${path}`, {
      source: `api:${code ?? 'unknown'}`,
      status,
      code,
      path,
      method,
    })
  } catch {
    // never fails its caller
  }
}

/** The component framework's global error handler. */
export function componentErrorHandler(error: unknown, _instance: unknown, info: string): void {
  reportError(error, { source: `vue:${info}` })
}

/** Starts the reporter: computes the user-agent label and installs the global hooks. */
export function initErrorReporter(config: ReporterConfig): void {
  if (state.listeners && typeof window !== 'undefined') {
    window.removeEventListener('error', state.listeners.error)
    window.removeEventListener('unhandledrejection', state.listeners.rejection)
  }
  state.config = config
  state.ua = userAgentLabel(typeof navigator === 'undefined' ? '' : navigator.userAgent, isDesktopShell())
  if (typeof window === 'undefined') return
  const listeners = {
    error: (event: Event) => {
      const error = (event as globalThis.ErrorEvent).error
      if (error !== undefined && error !== null) reportError(error, { source: 'window' })
    },
    rejection: (event: Event) => {
      const reason = (event as PromiseRejectionEvent).reason
      reportError(reason ?? new Error('unhandledrejection'), { source: 'unhandledrejection' })
    },
  }
  window.addEventListener('error', listeners.error)
  window.addEventListener('unhandledrejection', listeners.rejection)
  state.listeners = listeners
}

/** For tests: the events waiting to be sent. */
export function pendingEventsForTests(): readonly ErrorEvent[] {
  return state.queue
}

/** For tests: stop every timer and forget everything. */
export function resetReporterForTests(): void {
  for (const timer of [state.batchTimer, state.retryTimer, state.digestTimer]) {
    if (timer !== null) clearTimeout(timer)
  }
  if (state.listeners && typeof window !== 'undefined') {
    window.removeEventListener('error', state.listeners.error)
    window.removeEventListener('unhandledrejection', state.listeners.rejection)
  }
  state = freshState()
}
