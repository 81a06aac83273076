import { computed, reactive, watch, type ComputedRef } from 'vue'
import type { Api } from '../core/api/api'
import { ApiError } from '../core/api/errors'
import { reportError } from '../core/telemetry/reporter'
import type { SelectionFile, TransferAdapter, UploadSelection } from './adapter'
import { createUploadControl, isActivePhase, type ResumeRecord, type UploadControl, type UploadPhase } from './engine/control'
import { UploadCancelledError } from './engine/errors'
import type { RetryReport } from './engine/retry'
import { createSlotLimiter } from './limiter'
import { createRowList } from './rowList'
import { generatePreviewAfterUpload } from './preview/afterUpload'

// A cancelled run normally ends within a read; one that has not after
// `stopGraceMs` (a disk that stopped answering) no longer holds its batch,
// and its row can be dismissed.
const QUEUE_LIMITS = { filesAtOnce: 3, shutdownMs: 10_000, stopGraceMs: 5_000 } as const

export interface UploadRow {
  id: string
  name: string
  percent: number
  phase: UploadPhase
  canCancel: boolean
  retryAttempt: number
  retryDelayMs: number
  canRetry: boolean
  /** Failed, or cancelled and still stopping after the grace: the row can be taken off the list. */
  canDismiss: boolean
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
  /** The API of that account: every request of the upload goes through it. */
  api: Api
  /** The batch or retry that ran the row last: the one that settles it. */
  owner: object
  /** Its batch or retry still runs it (from the submit until its upload ends). */
  busy: boolean
  /** Settles when the run under way ends. */
  ended: Promise<void>
  endRun: () => void
  /** The cancel settled the journal row and nothing registered it again since. */
  cancelJournaled: boolean
  /** The earlier run of the same task that must end before this one starts (a restored task). */
  after: Promise<void> | null
  /** Answers the cancelled outcome once a cancelled run has not ended within the grace. */
  givenUp: Promise<Outcome>
  giveUp: () => void
}

type Outcome =
  | { kind: 'done' }
  | { kind: 'cancelled' }
  | { kind: 'failed'; error: unknown }
  /** Abandoned by its account, or nothing left to upload: counted as cancelled, journal untouched. */
  | { kind: 'left' }

interface QueueOptions {
  /**
   * The signed-in account, read reactively: journal rows carry it, and rows
   * of an account that is no longer signed in leave the list.
   */
  accountId?: () => string | null
  /**
   * The API of the signed-in account, whose requests never carry another
   * account's token (the session's `accountApi`); the queue's API by default.
   */
  accountApi?: () => Api
}

const emptyResult = (): BatchResult => ({ succeeded: 0, cancelled: 0, failures: [] })

/** Waits for `work`; an abort of `signal` ends the wait with its reason. */
function unlessAborted(work: Promise<void>, signal: AbortSignal): Promise<void> {
  if (signal.aborted) return Promise.reject(signal.reason)
  return new Promise((resolve, reject) => {
    const stop = (): void => reject(signal.reason)
    signal.addEventListener('abort', stop, { once: true })
    work.then(
      () => (signal.removeEventListener('abort', stop), resolve()),
      () => (signal.removeEventListener('abort', stop), resolve()),
    )
  })
}

const folderKey = (segments: readonly string[]): string => segments.join('/')

/** The failure of a submit while nobody is signed in. */
export const SIGNED_OUT_MESSAGE = '未登录，上传未开始'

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
  const list = createRowList<UploadRow>((row) => row.id)
  const entries = new Map<string, Entry>()
  const slots = createSlotLimiter(QUEUE_LIMITS.filesAtOnce)
  const running = new Set<Promise<unknown>>()
  // Runs that their account abandoned: they left the list at once, but stop
  // only when their upload returns (after the back end let go of them).
  const stopping = new Map<string, Promise<void>>()
  const signedInAccount = (): string | null => options.accountId?.() ?? null
  // Counts kept up to date row by row: a list of thousands of files must not
  // be walked on every change of one of them.
  const counts = reactive({ active: 0, cancellable: 0, failedRetryable: 0 })
  const rowFlags = new Map<string, number>()
  const ACTIVE = 1
  const CANCELLABLE = 2
  const FAILED_RETRYABLE = 4
  function recount(row: UploadRow, removed = false): void {
    // a row that has left the queue no longer counts, whatever its run still writes
    if (!removed && entries.get(row.id)?.row !== row) return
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
      row.canDismiss = control.phase === 'failed' || (control.phase === 'cancelling' && stuck.has(control))
      row.retryAttempt = control.retryAttempt
      row.retryDelayMs = control.retryDelayMs
      recount(row)
    }
    copy()
    return control.subscribe(copy)
  }

  // Controls whose stopped run (cancelled or abandoned) outlived the grace.
  const stuck = new WeakSet<UploadControl>()

  function startRun(entry: Entry): void {
    entry.busy = true
    entry.ended = new Promise((resolve) => (entry.endRun = resolve))
    entry.givenUp = new Promise((resolve) => (entry.giveUp = () => resolve({ kind: 'cancelled' })))
  }

  function endRun(entry: Entry): void {
    entry.busy = false
    entry.endRun()
  }

  /** Keeps the task's id taken until its run (and any earlier one it waited for) has ended. */
  function keepStopping(entry: Entry): void {
    const id = entry.row.id
    const ended = Promise.all([entry.ended, entry.after]).then(() => {
      if (stopping.get(id) === ended) stopping.delete(id)
    })
    stopping.set(id, ended)
  }

  // The user's cancel: the journal records the wish at once, so a run that
  // cannot stop (a read that never returns) is not uploaded at the next start.
  function cancelEntry(entry: Entry): void {
    if (!entry.control.cancel()) return
    entry.adapter.settleUpload(entry.control.id, 'cancelled')
    entry.cancelJournaled = true
    giveUpAfterGrace(entry)
  }

  /** A stopped run still going after the grace no longer holds its batch. */
  function giveUpAfterGrace(entry: Entry): void {
    const { control } = entry
    const timer = setTimeout(() => {
      if (!entry.busy || control.phase !== 'cancelling') return
      stuck.add(control)
      entry.row.canDismiss = true
      entry.giveUp()
    }, QUEUE_LIMITS.stopGraceMs)
    void entry.ended.then(() => clearTimeout(timer))
  }

  function removeEntry(entry: Entry): void {
    const id = entry.row.id
    if (entries.get(id) !== entry) return
    entries.delete(id)
    entry.unmirror()
    recount(entry.row, true)
    list.remove(id)
  }

  // After its last run a row stays only when it failed and its account is
  // still the signed-in one: nobody else may see or retry it.
  function settleRow(entry: Entry): void {
    if (entry.row.phase === 'failed' && entry.accountId === signedInAccount()) return
    removeEntry(entry)
  }

  // Sign-out and account switch: rows of the previous account leave the list
  // at once. Its uploads still running are abandoned, committing ones too:
  // they send nothing more, and their journal rows stay pending for that
  // account's next sign-in.
  watch(
    signedInAccount,
    (account) => {
      for (const entry of [...entries.values()]) {
        if (entry.accountId === account) continue
        if (entry.busy) {
          if (entry.control.abandon()) giveUpAfterGrace(entry)
          keepStopping(entry)
        }
        removeEntry(entry)
      }
    },
    { flush: 'sync' },
  )

  async function runFile(entry: Entry, result: BatchResult): Promise<void> {
    // A cancelled run that cannot end does not hold its batch past the grace.
    const outcome = await Promise.race([uploadOnce(entry), entry.givenUp])
    if (outcome.kind === 'done') result.succeeded += 1
    else if (outcome.kind === 'failed') result.failures.push({ path: folderKey(entry.file.path), error: outcome.error })
    else result.cancelled += 1
  }

  async function uploadOnce(entry: Entry): Promise<Outcome> {
    const { control, row, adapter } = entry
    let release: (() => void) | null = null
    try {
      if (entry.after) {
        // Nothing of this task is journaled or sent before its earlier run let go.
        await unlessAborted(entry.after, control.signal)
        const source = await entry.file.afterStopped?.()
        if (!source) {
          control.finish('cancelled')
          return { kind: 'left' }
        }
        entry.file = { ...entry.file, source }
      }
      const { file } = entry
      entry.cancelJournaled = false
      adapter.trackUpload({
        id: control.id,
        parentId: entry.parentId,
        clientRequestId: control.clientRequestId,
        source: file.source,
        accountId: entry.accountId,
      })
      release = await slots.acquire(control.signal)
      const node = await adapter.upload(
        file.source,
        entry.parentId,
        ({ percent }) => {
          row.percent = percent
        },
        control,
        entry.resume,
        { onRetry: reportRetry, api: entry.api },
      )
      row.percent = 100
      row.error = undefined
      row.canRetry = false
      recount(row)
      adapter.settleUpload(control.id, 'done')
      void generatePreviewAfterUpload(entry.api, adapter, node, file.source).catch(() => {})
      return { kind: 'done' }
    } catch (error) {
      if (control.phase === 'cancelling') control.finish('cancelled')
      if (control.abandoned) return { kind: 'left' }
      if (control.phase === 'cancelled') {
        if (!entry.cancelJournaled) adapter.settleUpload(control.id, 'cancelled')
        return { kind: 'cancelled' }
      }
      adapter.settleUpload(control.id, 'failed')
      entry.resume = control.resume
      row.error = error
      row.canRetry = !control.cancellationRequested && !(error instanceof UploadCancelledError)
      recount(row)
      reportUploadFailure(error)
      return { kind: 'failed', error }
    } finally {
      release?.()
      endRun(entry)
      // Its batch stopped waiting for it: the row is settled here.
      if (stuck.has(control)) settleRow(entry)
    }
  }

  /** The entries of a selection, built before anything is registered: a selection that cannot be taken leaves no trace. */
  function entriesOf(adapter: TransferAdapter, selection: UploadSelection, owner: object, accountApi: Api): Entry[] {
    const accountId = signedInAccount()
    const ids = new Set<string>()
    const batch: Entry[] = []
    for (const file of selection.files) {
      const control = createUploadControl({ taskId: file.taskId, clientRequestId: file.clientRequestId })
      // A task whose earlier run still stops is taken only to wait for it.
      const earlier = stopping.get(control.id) ?? null
      if (entries.has(control.id) || ids.has(control.id) || (earlier && !file.afterStopped)) {
        throw new Error('上传任务已在队列中：' + control.id)
      }
      ids.add(control.id)
      const row = reactive<UploadRow>({
        id: control.id,
        name: folderKey(file.path),
        percent: 0,
        phase: 'queued',
        canCancel: true,
        retryAttempt: 0,
        retryDelayMs: 0,
        canRetry: false,
        canDismiss: false,
      })
      batch.push({
        row,
        control,
        unmirror: () => {},
        file,
        adapter,
        parentId: null,
        resume: null,
        accountId,
        api: accountApi,
        owner,
        busy: false,
        ended: Promise.resolve(),
        endRun: () => {},
        cancelJournaled: false,
        after: earlier,
        givenUp: new Promise(() => {}),
        giveUp: () => {},
      })
    }
    return batch
  }

  async function runSubmit(adapter: TransferAdapter, selection: UploadSelection, target: string | null): Promise<BatchResult> {
    // Nothing is listed or journaled for nobody: the next account to sign in
    // would get it.
    if (options.accountId && signedInAccount() === null) throw new Error(SIGNED_OUT_MESSAGE)
    const result = emptyResult()
    const owner = {}
    const accountApi = options.accountApi?.() ?? api
    const batch = entriesOf(adapter, selection, owner, accountApi)
    const rows: UploadRow[] = []
    let cancelledFiles = 0
    for (const entry of batch) {
      entries.set(entry.control.id, entry)
      startRun(entry)
      entry.unmirror = mirror(entry.row, entry.control)
      entry.control.signal.addEventListener('abort', () => (cancelledFiles += 1), { once: true })
      rows.push(entry.row)
    }
    list.add(rows)
    try {
      let folders: Map<string, string | null>
      try {
        folders = await ensureUploadFolders(
          accountApi,
          target,
          selection.directories,
          () => batch.length > 0 && cancelledFiles === batch.length,
        )
      } catch (error) {
        for (const entry of batch) {
          entry.control.finish(entry.control.cancellationRequested ? 'cancelled' : 'failed')
          endRun(entry)
        }
        // A batch its account left is stopped, not failed: the folder request
        // refused for the change of account is no error of the next one's.
        if (error instanceof UploadCancelledError || (batch.length > 0 && batch.every((entry) => entry.control.abandoned))) {
          result.cancelled = batch.length
          return result
        }
        for (const entry of batch) removeEntry(entry)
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
      // A row retried meanwhile belongs to its retry, which settles it.
      for (const entry of batch) if (entry.owner === owner && !entry.busy) settleRow(entry)
    }
  }

  function submit(adapter: TransferAdapter, selection: UploadSelection, target: string | null): Promise<BatchResult> {
    return track(runSubmit(adapter, selection, target))
  }

  async function runRetry(id: string): Promise<BatchResult> {
    const result = emptyResult()
    const entry = entries.get(id)
    if (!entry || entry.busy || !entry.row.canRetry || entry.accountId !== signedInAccount()) return result
    if (!entry.control.restart()) return result
    if (!entry.resume) entry.row.percent = 0
    entry.row.error = undefined
    entry.row.canRetry = false
    recount(entry.row)
    const owner = {}
    entry.owner = owner
    startRun(entry)
    await runFile(entry, result)
    if (entry.owner === owner && !entry.busy) settleRow(entry)
    return result
  }

  function retry(id: string): Promise<BatchResult> {
    return track(runRetry(id))
  }

  async function retryFailures(): Promise<BatchResult> {
    const ids: string[] = []
    for (const [id, entry] of entries) if (entry.row.phase === 'failed' && entry.row.canRetry) ids.push(id)
    const results = await Promise.all(ids.map((id) => retry(id)))
    const sum = emptyResult()
    for (const one of results) {
      sum.succeeded += one.succeeded
      sum.cancelled += one.cancelled
      for (const failure of one.failures) sum.failures.push(failure)
    }
    return sum
  }

  function dismiss(id: string): void {
    const entry = entries.get(id)
    if (!entry || !entry.row.canDismiss) return
    if (entry.row.phase === 'failed') {
      entry.adapter.settleUpload(id, 'dismissed')
    } else {
      // still stopping: its journal row went with the cancel; the id stays
      // taken until the run has ended
      keepStopping(entry)
    }
    removeEntry(entry)
  }

  /**
   * Lists journal rows that will not be uploaded as failed rows of the
   * signed-in account, which the user can only dismiss (deleting them from
   * the journal). Tasks already listed or still stopping are left out.
   */
  function listFailed(
    adapter: TransferAdapter,
    rows: readonly { taskId: string; clientRequestId: string; localPath: string; parentId: string | null }[],
    error: Error,
  ): void {
    const accountId = signedInAccount()
    if (options.accountId && accountId === null) return
    const listed: UploadRow[] = []
    for (const journaled of rows) {
      if (entries.has(journaled.taskId) || stopping.has(journaled.taskId)) continue
      const name = journaled.localPath.split(/[\\/]/).pop() || journaled.localPath
      const control = createUploadControl({ taskId: journaled.taskId, clientRequestId: journaled.clientRequestId })
      control.finish('failed')
      const row = reactive<UploadRow>({
        id: control.id,
        name,
        percent: 0,
        phase: 'failed',
        canCancel: false,
        retryAttempt: 0,
        retryDelayMs: 0,
        canRetry: false,
        canDismiss: true,
        error,
      })
      const entry: Entry = {
        row,
        control,
        unmirror: () => {},
        file: { source: { path: journaled.localPath, name, size: 0, mimeType: null }, path: [name] },
        adapter,
        parentId: journaled.parentId,
        resume: null,
        accountId,
        api: options.accountApi?.() ?? api,
        owner: {},
        busy: false,
        ended: Promise.resolve(),
        endRun: () => {},
        cancelJournaled: false,
        after: null,
        givenUp: new Promise(() => {}),
        giveUp: () => {},
      }
      entries.set(control.id, entry)
      entry.unmirror = mirror(row, control)
      listed.push(row)
    }
    list.add(listed)
  }

  function cancel(id: string): void {
    const entry = entries.get(id)
    if (entry) cancelEntry(entry)
  }

  function cancelAll(): void {
    for (const entry of [...entries.values()]) cancelEntry(entry)
  }

  async function shutdown(): Promise<void> {
    cancelAll()
    let timer: ReturnType<typeof setTimeout> | undefined
    const deadline = new Promise<void>((resolve) => {
      timer = setTimeout(resolve, QUEUE_LIMITS.shutdownMs)
    })
    // The runs themselves, not only their batches: one past its stop grace
    // still gets the rest of the wait to let go before the tokens do.
    const runs = [...entries.values()].filter((entry) => entry.busy).map((entry) => entry.ended)
    const settled = Promise.allSettled([...running, ...runs]).then(() => {})
    await Promise.race([settled, deadline])
    clearTimeout(timer)
  }

  return {
    /** The rows, oldest first (read-only): a copy of the whole list, for readers that want all of it. */
    get tasks(): readonly UploadRow[] {
      return list.rows
    },
    /** How many rows are listed. */
    get taskCount(): number {
      return list.size
    },
    /** The rows from position `first` up to `last` (excluded): what a view of part of the list reads. */
    tasksBetween(first: number, last: number): readonly UploadRow[] {
      return list.slice(first, last)
    },
    activeCount,
    /** Rows that can be cancelled now. */
    cancellableCount,
    /** Failed rows that can be retried. */
    failedRetryableCount,
    submit,
    /** Whether the task is listed (running, or failed and kept). */
    holds: (taskId: string): boolean => entries.has(taskId),
    /**
     * The end of the task's run that a change of account abandoned and that
     * is still stopping; null when there is none. The task cannot be
     * submitted again before.
     */
    abandonedRun: (taskId: string): Promise<void> | null => stopping.get(taskId) ?? null,
    retry,
    retryFailures,
    listFailed,
    dismiss,
    cancel,
    cancelAll,
    shutdown,
  }
}

export type UploadQueue = ReturnType<typeof createUploadQueue>

