import { classifyUploadError, type UploadErrorClass } from './errors'
import type { PartScheduler } from './scheduler'

export type UploadStage = 'init' | 'presign' | 'listParts' | 'complete' | 'part'

export interface RetryReport extends UploadErrorClass {
  stage?: UploadStage
  attempt: number
  delayMs: number
  durationMs: number
}

export interface RetryObserver {
  retrying?(attempt: number, delayMs: number): void
  waitingForNetwork?(): void
  beforeAttempt?(): void
  recovered?(): void
}

export interface NetworkWatcher {
  isOnline(): boolean
  waitForOnline(signal?: AbortSignal): Promise<void>
}

const RETRY = { maxAttempts: 4, maxDelayMs: 30_000, onlineWaitMs: 15_000 } as const

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('Aborted', 'AbortError')
}

/** Online unless the browser says it is offline; waits for "online", 15 s or the abort. */
export function createNetworkWatcher(): NetworkWatcher {
  const hasWindow = typeof window !== 'undefined'
  const isOnline = (): boolean => !(typeof navigator !== 'undefined' && navigator.onLine === false)
  return {
    isOnline,
    waitForOnline(signal) {
      if (!hasWindow || isOnline()) return Promise.resolve()
      if (signal?.aborted) return Promise.reject(abortReason(signal))
      return new Promise<void>((resolve, reject) => {
        const done = (): void => {
          clearTimeout(timer)
          window.removeEventListener('online', onOnline)
          signal?.removeEventListener('abort', onAbort)
        }
        const onOnline = (): void => {
          done()
          resolve()
        }
        const onAbort = (): void => {
          done()
          reject(abortReason(signal!))
        }
        const timer = setTimeout(onOnline, RETRY.onlineWaitMs)
        window.addEventListener('online', onOnline)
        signal?.addEventListener('abort', onAbort)
      })
    },
  }
}

/** The back-off before attempt `attempt + 1`: uniform below 1 s, 2 s, 4 s, … capped at 30 s. */
export function retryDelayMs(attempt: number, random: () => number): number {
  return Math.floor(random() * Math.min(RETRY.maxDelayMs, 2 ** Math.max(0, attempt - 1) * 1000))
}

function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  if (signal?.aborted) return Promise.reject(abortReason(signal))
  return new Promise((resolve, reject) => {
    const onAbort = (): void => {
      clearTimeout(timer)
      reject(abortReason(signal!))
    }
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort)
      resolve()
    }, ms)
    signal?.addEventListener('abort', onAbort, { once: true })
  })
}

interface RetryOptions {
  maxAttempts?: number
  network?: NetworkWatcher
  now?: () => number
  signal?: AbortSignal
  observer?: RetryObserver
  scheduler?: PartScheduler
  random?: () => number
  onRetry?: (report: RetryReport) => void
}

/** Runs an operation with up to `maxAttempts` attempts and a random exponential back-off. */
export async function withRetry<T>(operation: (attempt: number) => Promise<T>, options: RetryOptions = {}): Promise<T> {
  const maxAttempts = options.maxAttempts ?? RETRY.maxAttempts
  const now = options.now ?? Date.now
  const random = options.random ?? Math.random
  const { signal, observer, scheduler, network } = options
  let attempt = 1
  for (;;) {
    if (signal?.aborted) throw abortReason(signal)
    // Only a retry waits for the network: the browser's offline flag is not
    // always right (a host with only a local route reads as offline), and a
    // first attempt that works must not wait for it.
    if (attempt > 1 && network && !network.isOnline()) {
      observer?.waitingForNetwork?.()
      await network.waitForOnline(signal)
    }
    observer?.beforeAttempt?.()
    const started = now()
    try {
      const value = await operation(attempt)
      scheduler?.succeeded()
      if (attempt > 1) observer?.recovered?.()
      return value
    } catch (error) {
      const info = classifyUploadError(error)
      if (!info.retryable || attempt >= maxAttempts) throw error
      scheduler?.failed()
      const delayMs = retryDelayMs(attempt, random)
      const durationMs = Math.max(0, now() - started)
      options.onRetry?.({ ...info, attempt, delayMs, durationMs })
      observer?.retrying?.(attempt, delayMs)
      await sleep(delayMs, signal)
      attempt += 1
    }
  }
}
