import type { Api } from '../../core/api/api'
import { UploadCancelledError } from './errors'

export type UploadPhase =
  | 'queued'
  | 'hashing'
  | 'uploading'
  | 'retrying'
  | 'waitingNetwork'
  | 'committing'
  | 'cancelling'
  | 'completed'
  | 'cancelled'
  | 'failed'

const ACTIVE_PHASES: ReadonlySet<UploadPhase> = new Set([
  'queued',
  'hashing',
  'uploading',
  'retrying',
  'waitingNetwork',
  'committing',
])

export function isActivePhase(phase: UploadPhase): boolean {
  return ACTIVE_PHASES.has(phase)
}

function isCancellablePhase(phase: UploadPhase): boolean {
  return ACTIVE_PHASES.has(phase) && phase !== 'committing'
}

export interface StoredPart {
  partNumber: number
  etag: string
}

export interface ResumeRecord {
  sessionId: string
  partSize: number
  totalParts: number
  presignExpires?: number
  sha256: string
  readyToComplete?: boolean
  parts?: StoredPart[]
}

export interface UploadControl {
  readonly id: string
  readonly clientRequestId: string
  readonly signal: AbortSignal
  readonly cancellationRequested: boolean
  /** Stopped by `abandon`: nothing more of it may reach the service. */
  readonly abandoned: boolean
  readonly phase: UploadPhase
  readonly canCancel: boolean
  readonly retryAttempt: number
  readonly retryDelayMs: number
  readonly resume: ResumeRecord | null
  /** Whether a service session was ever attached (a retry then keeps the idempotency key). */
  readonly hasSession: boolean
  subscribe(listener: () => void): () => void
  cancel(): boolean
  abandon(): boolean
  transition(phase: UploadPhase): void
  retrying(attempt: number, delayMs: number): void
  waitingForNetwork(): void
  recovered(): void
  restart(): boolean
  attachSession(api: Api, record: ResumeRecord): void
  throwIfCancelled(): void
  abortRemote(): Promise<void>
  finish(phase: UploadPhase): void
}

let taskCounter = 0

function newTaskId(): string {
  taskCounter += 1
  return `upload-${Date.now().toString(36)}-${taskCounter.toString(36)}`
}

export function createUploadControl(options: { clientRequestId?: string; taskId?: string } = {}): UploadControl {
  const id = options.taskId ?? newTaskId()
  let clientRequestId = options.clientRequestId ?? crypto.randomUUID()
  const controller = new AbortController()
  let phase: UploadPhase = 'queued'
  let retryAttempt = 0
  let retryDelay = 0
  let resume: ResumeRecord | null = null
  let session: { api: Api; sessionId: string } | null = null
  let everAttached = false
  let abandoned = false
  const listeners = new Set<() => void>()

  const notify = (): void => {
    for (const listener of [...listeners]) listener()
  }
  // what cancel and abandon share once the phase allows them
  const stop = (): true => {
    phase = 'cancelling'
    controller.abort(new UploadCancelledError())
    notify()
    return true
  }
  const throwIfCancelled = (): void => {
    if (controller.signal.aborted) throw new UploadCancelledError()
  }

  return {
    id,
    get clientRequestId() {
      return clientRequestId
    },
    get signal() {
      return controller.signal
    },
    get cancellationRequested() {
      return controller.signal.aborted
    },
    get abandoned() {
      return abandoned
    },
    get phase() {
      return phase
    },
    get canCancel() {
      return isCancellablePhase(phase)
    },
    get retryAttempt() {
      return retryAttempt
    },
    get retryDelayMs() {
      return retryDelay
    },
    get resume() {
      return resume
    },
    get hasSession() {
      return everAttached
    },
    subscribe(listener) {
      listeners.add(listener)
      return () => listeners.delete(listener)
    },
    cancel() {
      if (!isCancellablePhase(phase)) return false
      return stop()
    },
    // The account the upload speaks for is gone: it stops in any active phase,
    // committing included, and asks the service for nothing more (no DELETE
    // either). A cancel already under way goes on as a cancel.
    abandon() {
      if (!isActivePhase(phase)) return false
      abandoned = true
      return stop()
    },
    transition(next) {
      throwIfCancelled()
      phase = next
      notify()
    },
    retrying(attempt, delayMs) {
      throwIfCancelled()
      if (phase === 'committing') return
      retryAttempt = attempt
      retryDelay = delayMs
      phase = 'retrying'
      notify()
    },
    waitingForNetwork() {
      throwIfCancelled()
      if (phase === 'committing') return
      phase = 'waitingNetwork'
      notify()
    },
    recovered() {
      if (phase === 'committing') return
      retryAttempt = 0
      retryDelay = 0
      phase = 'uploading'
      notify()
    },
    restart() {
      if (phase !== 'failed' || controller.signal.aborted) return false
      if (!everAttached) clientRequestId = crypto.randomUUID()
      phase = 'queued'
      retryAttempt = 0
      retryDelay = 0
      notify()
      return true
    },
    attachSession(api, record) {
      session = { api, sessionId: record.sessionId }
      everAttached = true
      resume = record
      notify()
    },
    throwIfCancelled,
    async abortRemote() {
      if (!session) return
      await session.api.uploads.abort(session.sessionId)
    },
    finish(next) {
      phase = next
      retryAttempt = 0
      retryDelay = 0
      notify()
    },
  }
}
