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
  /** The session's upload queue (typed loosely by the session). */
  uploads: unknown
}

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
): Promise<void> {
  let rows
  try {
    rows = await adapter.pendingUploads(accountId)
  } catch (error) {
    reportError(error, { source: 'feature:upload-restore' })
    return
  }
  if (!stillSignedIn()) return
  const queue = session.uploads as Pick<UploadQueue, 'submit'> & Partial<Pick<UploadQueue, 'holds' | 'abandonedRun'>>
  const storedAccount = session.storedAccountId?.value ?? null
  const mine: typeof rows = []
  for (const r of rows) {
    // Rows of another account stay pending until that account signs in again;
    // a row naming none is only the stored session's.
    if (r.accountId ? r.accountId !== accountId : accountId !== storedAccount) continue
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

/**
 * Submits again the uploads that are still pending in the journal: those of
 * the last run of the program, and those an account left unfinished when it
 * signed out or another signed in. After the first settled restore of the
 * session for whoever is signed in, and again at every later sign-in or
 * account switch. Never fails.
 */
export function restorePendingUploads(session: RestoreSession, adapter: TransferAdapter): () => void {
  let signIns = 0
  return watch(
    () => accountIdOf(session.user.value),
    (accountId) => {
      signIns += 1
      if (accountId === null) return
      // This sign-in, not a later one of the same account: each runs its own restore.
      const signIn = signIns
      const stillSignedIn = (): boolean => signIns === signIn && accountIdOf(session.user.value) === accountId
      void restoreFor(session, adapter, accountId, stillSignedIn)
    },
    { immediate: true },
  )
}
