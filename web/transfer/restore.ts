import { watch, type Ref } from 'vue'
import { accountIdOf } from '../core/session/accountId'
import { reportError } from '../core/telemetry/reporter'
import type { TransferAdapter, UploadSelection, UploadSource } from './adapter'
import type { UploadQueue } from './queue'

interface RestoreSession {
  user: Readonly<Ref<Record<string, unknown> | null>>
  /**
   * The account restored from the tokens stored at start: the only one that
   * takes journal rows naming no account (absent: none does).
   */
  storedAccountId?: Readonly<Ref<string | null>>
  /** Whether the first restore has settled who is signed in (absent: it has). */
  restored?: Readonly<Ref<boolean>>
  /** The session's upload queue (typed loosely by the session). */
  uploads: unknown
}

/** The failure shown on journal rows that named no account and that no account took. */
export const UNOWNED_MESSAGE = '此上传记录未注明账户，未自动上传'

/** How many `file_info` answers the restore may wait for at once. */
export const RESTORE_LOOKAHEAD = 8

type Lookup = { ok: true; source: UploadSource } | { ok: false }

const baseName = (path: string): string => path.split(/[\\/]/).pop() || path

/**
 * Submits the account's pending rows, oldest first. Stops as soon as another
 * account (or nobody) is signed in: the rest waits for its account.
 */
async function restoreFor(
  session: RestoreSession,
  adapter: TransferAdapter,
  accountId: string,
  stillSignedIn: () => boolean,
  unowned: Unowned,
): Promise<void> {
  const queue = session.uploads as Pick<UploadQueue, 'submit'> & Partial<Pick<UploadQueue, 'holds' | 'abandonedRun' | 'listFailed'>>
  // Rows of no account are settled before any account's rows are listed.
  await unowned.settled
  if (!stillSignedIn()) return
  // Those that no account took are shown to the first account signed in, to be dismissed.
  if (unowned.failed.length > 0) {
    queue.listFailed?.(adapter, unowned.failed, new Error(UNOWNED_MESSAGE))
    unowned.failed = []
  }
  let rows
  try {
    rows = await adapter.pendingUploads(accountId)
  } catch (error) {
    reportError(error, { source: 'feature:upload-restore' })
    return
  }
  if (!stillSignedIn()) return
  const mine: typeof rows = []
  for (const r of rows) {
    // Rows of another account stay pending until that account signs in again;
    // a row naming none is nobody's until it is settled.
    if (r.accountId !== accountId) continue
    // A run abandoned when its account left may still be stopping: its row is
    // listed now and taken up once that run has ended, from the journal as it
    // is then (a run that completed meanwhile left no pending row).
    if (queue.abandonedRun?.(r.taskId)) submitAfterStopped(queue, adapter, r, accountId, stillSignedIn)
    // A row whose upload is listed in this page is not submitted twice.
    else if (!queue.holds?.(r.taskId)) mine.push(r)
  }

  // The file_info calls of the next rows are under way while earlier rows are
  // submitted in order (a slow file system answers each one late).
  const lookups: Promise<Lookup>[] = []
  const lookUp = (index: number): void => {
    if (index >= mine.length) return
    lookups[index] = adapter.fileInfo(mine[index].localPath).then(
      (source): Lookup => ({ ok: true, source }),
      (): Lookup => ({ ok: false }),
    )
  }
  for (let i = 0; i < RESTORE_LOOKAHEAD; i += 1) lookUp(i)
  for (let i = 0; i < mine.length; i += 1) {
    const row = mine[i]
    const lookup = await lookups[i]
    delete lookups[i]
    if (!stillSignedIn()) return
    lookUp(i + RESTORE_LOOKAHEAD)
    if (!lookup.ok) {
      // gone, a folder now, or an unusable name: nothing left to upload
      adapter.settleUpload(row.taskId, 'cancelled')
      continue
    }
    const selection: UploadSelection = {
      files: [{ source: lookup.source, path: [lookup.source.name], taskId: row.taskId, clientRequestId: row.clientRequestId }],
      directories: [],
    }
    void queue.submit(adapter, selection, row.parentId).catch(() => {})
  }
}

interface PendingRow {
  taskId: string
  localPath: string
  parentId: string | null
  clientRequestId: string
}

function submitAfterStopped(
  queue: Pick<UploadQueue, 'submit'>,
  adapter: TransferAdapter,
  row: PendingRow,
  accountId: string,
  stillSignedIn: () => boolean,
): void {
  const name = baseName(row.localPath)
  const afterStopped = async (): Promise<UploadSource | null> => {
    if (!stillSignedIn()) return null
    try {
      const pending = await adapter.pendingUploads(accountId)
      if (!pending.some((r) => r.taskId === row.taskId)) return null
    } catch (error) {
      reportError(error, { source: 'feature:upload-restore' })
      return null
    }
    try {
      return await adapter.fileInfo(row.localPath)
    } catch {
      adapter.settleUpload(row.taskId, 'cancelled')
      return null
    }
  }
  const selection: UploadSelection = {
    files: [
      {
        source: { path: row.localPath, name, size: 0, mimeType: null },
        path: [name],
        taskId: row.taskId,
        clientRequestId: row.clientRequestId,
        afterStopped,
      },
    ],
    directories: [],
  }
  void queue.submit(adapter, selection, row.parentId).catch(() => {})
}

interface Unowned {
  /** Settles once the rows of no account have been claimed or marked failed (or that failed). */
  settled: Promise<void>
  /** The rows marked failed that no account has been shown yet. */
  failed: PendingRow[]
}

/**
 * The account this start confirmed from the stored tokens, or null once it
 * is clear that it confirmed none (the restore settled without one, or
 * someone signed in or out first).
 */
function startDecided(session: RestoreSession): Promise<string | null> {
  const decided = (): { account: string | null } | null => {
    const stored = session.storedAccountId?.value ?? null
    if (stored !== null) return { account: stored }
    if ((session.restored?.value ?? true) || session.user.value !== null) return { account: null }
    return null
  }
  const now = decided()
  if (now) return Promise.resolve(now.account)
  return new Promise((resolve) => {
    const stop = watch(decided, (then) => {
      if (!then) return
      stop()
      resolve(then.account)
    })
  })
}

/**
 * Rows written before rows carried an account are settled once, at the first
 * start that finds them: the account this start confirmed from the stored
 * tokens takes them; without one they are marked failed, never given to an
 * account confirmed at a later start or signed in later. Failed rows of no
 * account are shown at every start until dismissed.
 */
function settleUnowned(session: RestoreSession, adapter: TransferAdapter): Unowned {
  const unowned: Unowned = { settled: Promise.resolve(), failed: [] }
  unowned.settled = startDecided(session).then(async (account) => {
    try {
      if (account !== null) await adapter.settleUnownedUploads(account)
      // the rest fails; those failed at any start are shown until dismissed
      unowned.failed = await adapter.settleUnownedUploads(null)
    } catch (error) {
      // left as they are: the next start settles them
      reportError(error, { source: 'feature:upload-restore' })
    }
  })
  return unowned
}

/**
 * Submits again the uploads that are still pending in the journal: those of
 * the last run of the program, and those an account left unfinished when it
 * signed out or another signed in. After the first settled restore of the
 * session for whoever is signed in, and again at every later sign-in or
 * account switch. Never fails.
 */
export function restorePendingUploads(session: RestoreSession, adapter: TransferAdapter): () => void {
  const unowned = settleUnowned(session, adapter)
  let signIns = 0
  return watch(
    () => accountIdOf(session.user.value),
    (accountId) => {
      signIns += 1
      if (accountId === null) return
      // This sign-in, not a later one of the same account: each runs its own restore.
      const signIn = signIns
      const stillSignedIn = (): boolean => signIns === signIn && accountIdOf(session.user.value) === accountId
      void restoreFor(session, adapter, accountId, stillSignedIn, unowned)
    },
    { immediate: true },
  )
}
