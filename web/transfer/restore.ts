import { watch, type Ref } from 'vue'
import { reportError } from '../core/telemetry/reporter'
import type { TransferAdapter, UploadSelection, UploadSource } from './adapter'
import type { UploadQueue } from './queue'

interface RestoreSession {
  user: Readonly<Ref<Record<string, unknown> | null>>
  /** The session's upload queue (typed loosely by the session). */
  uploads: unknown
}

/** The id of the signed-in account, or null when nobody is signed in. */
export function accountIdOf(user: Record<string, unknown> | null | undefined): string | null {
  const id = user?.id
  return typeof id === 'string' && id !== '' ? id : typeof id === 'number' ? String(id) : null
}

/** How many `file_info` answers the restore may wait for at once. */
export const RESTORE_LOOKAHEAD = 8

type Lookup = { ok: true; source: UploadSource } | { ok: false }

/**
 * Submits the account's pending rows, oldest first. Stops as soon as another
 * account (or nobody) is signed in: a row submitted then would go out with
 * the other account's token. Answers whether every row was dealt with.
 */
async function restoreFor(
  session: RestoreSession,
  adapter: TransferAdapter,
  accountId: string,
  stillSignedIn: () => boolean,
): Promise<boolean> {
  let rows
  try {
    rows = await adapter.pendingUploads(accountId)
  } catch (error) {
    reportError(error, { source: 'feature:upload-restore' })
    return true
  }
  if (!stillSignedIn()) return false
  const queue = session.uploads as Pick<UploadQueue, 'submit' | 'tasks'>
  // Rows of another account stay pending until that account signs in again;
  // rows whose upload still runs in this page are not submitted twice.
  const running = new Set((queue.tasks ?? []).map((row) => row.id))
  const mine = rows.filter((r) => (!r.accountId || r.accountId === accountId) && !running.has(r.taskId))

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
    if (!stillSignedIn()) return false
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
  return true
}

/**
 * Submits again the uploads that were still pending when the program last
 * ended: after the first settled restore of the session for whoever is signed
 * in, and again after every later sign-in or account switch, at most once per
 * account in the page's life. A restore cut short by a sign-out or account
 * switch runs again at that account's next sign-in. Never fails.
 */
export function restorePendingUploads(session: RestoreSession, adapter: TransferAdapter): () => void {
  const restored = new Set<string>()
  return watch(
    () => accountIdOf(session.user.value),
    (accountId) => {
      if (accountId === null || restored.has(accountId)) return
      restored.add(accountId)
      const stillSignedIn = (): boolean => accountIdOf(session.user.value) === accountId
      void restoreFor(session, adapter, accountId, stillSignedIn).then((finished) => {
        if (!finished) restored.delete(accountId)
      })
    },
    { immediate: true },
  )
}
