import { computed, reactive, shallowReactive, type ComputedRef } from 'vue'
import type { Api } from '../core/api/api'
import { ApiError } from '../core/api/errors'
import { reportError } from '../core/telemetry/reporter'
import type { SelectionFile, TransferAdapter, UploadSelection } from './adapter'
import { createUploadControl, isActivePhase, type ResumeRecord, type UploadControl, type UploadPhase } from './engine/control'
import { UploadCancelledError } from './engine/errors'
import type { RetryReport } from './engine/retry'
import { createSlotLimiter } from './limiter'
import { generatePreviewAfterUpload } from './preview/afterUpload'

const QUEUE_LIMITS = { filesAtOnce: 3, shutdownMs: 10_000 } as const

export interface UploadRow {
  id: string
  name: string
  percent: number
  phase: UploadPhase
  canCancel: boolean
  retryAttempt: number
  retryDelayMs: number
  canRetry: boolean
  error?: unknown
}

interface BatchFailure {
  path: string
  error: unknown
}

export interface BatchResult {
  succeeded: number
  cancelled: number
  failures: BatchFailure[]
}

interface Entry {
  row: UploadRow
  control: UploadControl
  unmirror: () => void
  file: SelectionFile
  adapter: TransferAdapter
  parentId: string | null
  resume: ResumeRecord | null
  accountId: string | null
}

interface QueueOptions {
  /** The signed-in account at submit time; journal rows carry it. */
  accountId?: () => string | null
}

const emptyResult = (): BatchResult => ({ succeeded: 0, cancelled: 0, failures: [] })

const folderKey = (segments: readonly string[]): string => segments.join('/')

/**
 * Creates the folders of a selection below `target`, shallowest first, one at
 * a time; answers the folder id of every key ("" is the target itself).
 */
export async function ensureUploadFolders(
  api: Api,
  target: string | null,
  directories: readonly (readonly string[])[],
  cancelled: () => boolean,
): Promise<Map<string, string | null>> {
  const ids = new Map<string, string | null>([['', target]])
  const ordered = directories.map((dir, index) => ({ dir, index }))
  ordered.sort((a, b) => a.dir.length - b.dir.length || a.index - b.index)
  for (const { dir } of ordered) {
    if (dir.length === 0 || ids.has(folderKey(dir))) continue
    if (cancelled()) throw new UploadCancelledError()
    const parentKey = folderKey(dir.slice(0, -1))
    if (!ids.has(parentKey)) throw new Error('上传目录缺少父级：' + parentKey)
    const folder = (await api.files.createFolder(dir[dir.length - 1], ids.get(parentKey) ?? null)) as { id: string }
    ids.set(folderKey(dir), folder.id)
  }
  return ids
}

// Retries that are the network's or the service's own passing trouble are
// not worth a report; the rest say something about the upload path.
export function retryWorthReporting(report: RetryReport): boolean {
  if (report.code === 'NETWORK' || report.code === 'AUTH_TEMP_UNAVAILABLE') return false
  if (report.status >= 500 && report.code !== 'UPLOAD_PART_FAILED') return false
  return true
}

function reportRetry(report: RetryReport): void {
  if (!retryWorthReporting(report)) return
  const stage = report.stage ?? 'part'
  reportError(new Error(`Upload retry ${stage} ${report.category}`), {
    source: 'feature:upload-retry',
    status: report.status,
    code: report.code,
    path: `upload/${stage};attempt=${report.attempt};delayMs=${report.delayMs};durationMs=${report.durationMs}`,
    method: stage === 'part' ? 'PUT' : 'POST',
  })
}

const PART_CODES = new Set(['UPLOAD_NETWORK', 'UPLOAD_TIMEOUT', 'UPLOAD_STALL', 'UPLOAD_PART_FAILED'])

function reportUploadFailure(error: unknown): void {
  if (error instanceof UploadCancelledError) return
  const source = 'feature:upload'
  if (error instanceof ApiError) {
    const base = { source, status: error.status, code: error.code }
    if (error.code && PART_CODES.has(error.code)) reportError(error, { ...base, path: 'r2://multipart/part', method: 'PUT' })
    else if (error.code === 'UPLOAD_INIT_INVALID') reportError(error, { ...base, path: '/uploads/init', method: 'POST' })
    // other service errors are reported by the REST client itself
    return
  }
  const wrapped = typeof error === 'string' ? new Error(error) : error
  const code = (error as { code?: unknown } | null)?.code
  reportError(wrapped, { source, status: 0, code: typeof code === 'string' ? code : undefined })
}

export function createUploadQueue(api: Api, options: QueueOptions = {}) {
  const tasks = shallowReactive<UploadRow[]>([])
  const entries = new Map<string, Entry>()
  const slots = createSlotLimiter(QUEUE_LIMITS.filesAtOnce)
  const running = new Set<Promise<unknown>>()
  // Counts kept up to date row by row: a list of thousands of files must not
  // be walked on every change of one of them.
  const counts = reactive({ active: 0, cancellable: 0, failedRetryable: 0 })
  const rowFlags = new Map<string, number>()
  const ACTIVE = 1
  const CANCELLABLE = 2
  const FAILED_RETRYABLE = 4
  function recount(row: UploadRow, removed = false): void {
    const before = rowFlags.get(row.id) ?? 0
    const after = removed
      ? 0
      : (isActivePhase(row.phase) ? ACTIVE : 0) |
        (row.canCancel ? CANCELLABLE : 0) |
        (row.phase === 'failed' && row.canRetry ? FAILED_RETRYABLE : 0)
    if (before === after) return
    const delta = (bit: number): number => ((after & bit) !== 0 ? 1 : 0) - ((before & bit) !== 0 ? 1 : 0)
    counts.active += delta(ACTIVE)
    counts.cancellable += delta(CANCELLABLE)
    counts.failedRetryable += delta(FAILED_RETRYABLE)
    if (after === 0) rowFlags.delete(row.id)
    else rowFlags.set(row.id, after)
  }
  const activeCount: ComputedRef<number> = computed(() => counts.active)
  const cancellableCount: ComputedRef<number> = computed(() => counts.cancellable)
  const failedRetryableCount: ComputedRef<number> = computed(() => counts.failedRetryable)

  function track<T>(work: Promise<T>): Promise<T> {
    running.add(work)
    void work.then(
      () => running.delete(work),
      () => running.delete(work),
    )
    return work
  }

  function mirror(row: UploadRow, control: UploadControl): () => void {
    const copy = (): void => {
      row.phase = control.phase
      row.canCancel = control.canCancel
      row.retryAttempt = control.retryAttempt
      row.retryDelayMs = control.retryDelayMs
      recount(row)
    }
    copy()
    return control.subscribe(copy)
  }

  function removeRows(ids: Set<string>): void {
    if (ids.size === 0) return
    for (const id of ids) {
      const entry = entries.get(id)
      if (!entry) continue
      entry.unmirror()
      recount(entry.row, true)
      entries.delete(id)
    }
    const kept = tasks.filter((row) => !ids.has(row.id))
    tasks.splice(0, tasks.length, ...kept)
  }

  async function runFile(entry: Entry, result: BatchResult): Promise<void> {
    const { control, row, file, adapter } = entry
    adapter.trackUpload({
      id: control.id,
      parentId: entry.parentId,
      clientRequestId: control.clientRequestId,
      source: file.source,
      accountId: entry.accountId,
    })
    let release: (() => void) | null = null
    try {
      release = await slots.acquire(control.signal)
      const node = await adapter.upload(
        file.source,
        entry.parentId,
        ({ percent }) => {
          row.percent = percent
        },
        control,
        entry.resume,
        { onRetry: reportRetry },
      )
      row.percent = 100
      row.error = undefined
      row.canRetry = false
      recount(row)
      result.succeeded += 1
      adapter.settleUpload(control.id, 'done')
      void generatePreviewAfterUpload(api, adapter, node, file.source).catch(() => {})
    } catch (error) {
      if (control.phase === 'cancelling') control.finish('cancelled')
      if (control.phase === 'cancelled') {
        adapter.settleUpload(control.id, 'cancelled')
        result.cancelled += 1
      } else {
        adapter.settleUpload(control.id, 'failed')
        entry.resume = control.resume
        row.error = error
        row.canRetry = !control.cancellationRequested && !(error instanceof UploadCancelledError)
        recount(row)
        reportUploadFailure(error)
        result.failures.push({ path: folderKey(file.path), error })
      }
    } finally {
      release?.()
    }
  }

  async function runSubmit(adapter: TransferAdapter, selection: UploadSelection, target: string | null): Promise<BatchResult> {
    const result = emptyResult()
    const accountId = options.accountId?.() ?? null
    const batch: Entry[] = selection.files.map((file) => {
      const control = createUploadControl({ taskId: file.taskId, clientRequestId: file.clientRequestId })
      const row = reactive<UploadRow>({
        id: control.id,
        name: folderKey(file.path),
        percent: 0,
        phase: 'queued',
        canCancel: true,
        retryAttempt: 0,
        retryDelayMs: 0,
        canRetry: false,
      })
      const entry: Entry = { row, control, unmirror: () => {}, file, adapter, parentId: null, resume: null, accountId }
      entry.unmirror = mirror(row, control)
      entries.set(control.id, entry)
      return entry
    })
    tasks.push(...batch.map((entry) => entry.row))
    const batchIds = new Set(batch.map((entry) => entry.control.id))
    try {
      let folders: Map<string, string | null>
      try {
        folders = await ensureUploadFolders(
          api,
          target,
          selection.directories,
          () => batch.length > 0 && batch.every((entry) => entry.control.cancellationRequested),
        )
      } catch (error) {
        for (const entry of batch) entry.control.finish(entry.control.cancellationRequested ? 'cancelled' : 'failed')
        if (error instanceof UploadCancelledError) {
          result.cancelled = batch.length
          return result
        }
        removeRows(batchIds)
        throw error
      }
      await Promise.all(
        batch.map((entry) => {
          const parentKey = folderKey(entry.file.path.slice(0, -1))
          entry.parentId = folders.get(parentKey) ?? target
          return runFile(entry, result)
        }),
      )
      return result
    } finally {
      removeRows(new Set([...batchIds].filter((id) => entries.get(id)?.row.phase !== 'failed')))
    }
  }

  function submit(adapter: TransferAdapter, selection: UploadSelection, target: string | null): Promise<BatchResult> {
    return track(runSubmit(adapter, selection, target))
  }

  async function runRetry(id: string): Promise<BatchResult> {
    const result = emptyResult()
    const entry = entries.get(id)
    if (!entry || !entry.row.canRetry || !entry.control.restart()) return result
    if (!entry.resume) entry.row.percent = 0
    entry.row.error = undefined
    entry.row.canRetry = false
    recount(entry.row)
    await runFile(entry, result)
    if (entry.row.phase !== 'failed') removeRows(new Set([id]))
    return result
  }

  function retry(id: string): Promise<BatchResult> {
    return track(runRetry(id))
  }

  async function retryFailures(): Promise<BatchResult> {
    const ids = tasks.filter((row) => row.phase === 'failed' && row.canRetry).map((row) => row.id)
    const results = await Promise.all(ids.map((id) => retry(id)))
    return results.reduce(
      (sum, one) => ({
        succeeded: sum.succeeded + one.succeeded,
        cancelled: sum.cancelled + one.cancelled,
        failures: [...sum.failures, ...one.failures],
      }),
      emptyResult(),
    )
  }

  function dismiss(id: string): void {
    const entry = entries.get(id)
    if (!entry || entry.row.phase !== 'failed') return
    entry.adapter.settleUpload(id, 'dismissed')
    removeRows(new Set([id]))
  }

  function cancel(id: string): void {
    entries.get(id)?.control.cancel()
  }

  function cancelAll(): void {
    for (const entry of entries.values()) entry.control.cancel()
  }

  async function shutdown(): Promise<void> {
    cancelAll()
    let timer: ReturnType<typeof setTimeout> | undefined
    const deadline = new Promise<void>((resolve) => {
      timer = setTimeout(resolve, QUEUE_LIMITS.shutdownMs)
    })
    const settled = Promise.allSettled([...running]).then(() => {})
    await Promise.race([settled, deadline])
    clearTimeout(timer)
  }

  return {
    tasks: tasks as readonly UploadRow[],
    activeCount,
    /** Rows that can be cancelled now. */
    cancellableCount,
    /** Failed rows that can be retried. */
    failedRetryableCount,
    submit,
    retry,
    retryFailures,
    dismiss,
    cancel,
    cancelAll,
    shutdown,
  }
}

export type UploadQueue = ReturnType<typeof createUploadQueue>

