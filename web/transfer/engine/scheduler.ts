import { UploadStallError } from './errors'

const SCHEDULER_LIMITS = { initial: 4, min: 1, max: 8, streakToGrow: 16 } as const

export interface PartScheduler {
  schedule<T>(job: (signal: AbortSignal) => Promise<T>, signal?: AbortSignal): Promise<T>
  succeeded(): void
  failed(): void
  readonly limit: number
  readonly active: number
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('Aborted', 'AbortError')
}

/**
 * One pool of part slots shared by every upload of the page: it grows by one
 * slot after 16 successes in a row and shrinks by one on every retried failure.
 */
export function createPartScheduler(): PartScheduler {
  let active = 0
  let limit: number = SCHEDULER_LIMITS.initial
  let streak = 0
  const waiting: Array<() => void> = []

  function serve(): void {
    while (active < limit && waiting.length > 0) waiting.shift()!()
  }

  function schedule<T>(job: (signal: AbortSignal) => Promise<T>, signal?: AbortSignal): Promise<T> {
    if (signal?.aborted) return Promise.reject(abortReason(signal))
    return new Promise<T>((resolve, reject) => {
      const own = new AbortController()
      const onAbort = (): void => {
        const index = waiting.indexOf(start)
        if (index >= 0) {
          waiting.splice(index, 1)
          signal?.removeEventListener('abort', onAbort)
          reject(abortReason(signal!))
        } else {
          own.abort(abortReason(signal!))
        }
      }
      function start(): void {
        active += 1
        let settled: Promise<T>
        try {
          settled = Promise.resolve(job(own.signal))
        } catch (error) {
          settled = Promise.reject(error)
        }
        settled
          .then(resolve, reject)
          .finally(() => {
            signal?.removeEventListener('abort', onAbort)
            active -= 1
            serve()
          })
      }
      signal?.addEventListener('abort', onAbort)
      waiting.push(start)
      serve()
    })
  }

  return {
    schedule,
    succeeded() {
      streak += 1
      if (streak >= SCHEDULER_LIMITS.streakToGrow && limit < SCHEDULER_LIMITS.max) {
        streak = 0
        limit += 1
        serve()
      }
    },
    failed() {
      streak = 0
      limit = Math.max(SCHEDULER_LIMITS.min, limit - 1)
    },
    get limit() {
      return limit
    },
    get active() {
      return active
    },
  }
}

export const DEFAULT_STALL_TIMEOUT_MS = 60_000
/** The slowest link a part attempt must still survive, in bytes per second. */
const SLOWEST_LINK_BYTES_PER_S = 16 * 1024

/**
 * The stall timer of one part attempt: a backstop that grows with the part, so
 * that a slow link that still moves bytes is not taken for a stall. (The back
 * end ends an attempt on which nothing moves for a minute by itself.)
 */
export function stallTimeoutFor(partBytes: number, baseMs: number = DEFAULT_STALL_TIMEOUT_MS): number {
  return Math.max(baseMs, Math.ceil((partBytes / SLOWEST_LINK_BYTES_PER_S) * 1000))
}

/** Runs a job that is abandoned with an UploadStallError once it has run for `ms`. */
export function withStallTimeout<T>(
  job: (signal: AbortSignal) => Promise<T>,
  signal: AbortSignal,
  ms: number = DEFAULT_STALL_TIMEOUT_MS,
): Promise<T> {
  if (signal.aborted) return Promise.reject(abortReason(signal))
  const own = new AbortController()
  const onAbort = (): void => own.abort(abortReason(signal))
  signal.addEventListener('abort', onAbort)
  let timer: ReturnType<typeof setTimeout> | undefined
  const stalled = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      const error = new UploadStallError(ms)
      own.abort(error)
      reject(error)
    }, ms)
  })
  let running: Promise<T>
  try {
    running = Promise.resolve(job(own.signal))
  } catch (error) {
    running = Promise.reject(error)
  }
  return Promise.race([running, stalled]).finally(() => {
    clearTimeout(timer)
    signal.removeEventListener('abort', onAbort)
  })
}
