import { watch, type Ref } from 'vue'
import { reportError } from '../core/telemetry/reporter'
import type { TransferAdapter, UploadSelection } from './adapter'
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



async function restoreFor(session: RestoreSession, adapter: TransferAdapter, accountId: string): Promise<void> {
  let rows
  try {
    rows = await adapter.pendingUploads(accountId)
  } catch (error) {
    reportError(error, { source: 'feature:upload-restore' })
    return
  }
  // Rows of another account stay pending until that account signs in again.
  for (const row of rows.filter((r) => !r.accountId || r.accountId === accountId)) {
    let source
    try {
      source = await adapter.fileInfo(row.localPath)
    } catch {
      // gone, a folder now, or an unusable name: nothing left to upload
      adapter.settleUpload(row.taskId, 'cancelled')
      continue
    }
    const selection: UploadSelection = {
      files: [{ source, path: [source.name], taskId: row.taskId, clientRequestId: row.clientRequestId }],
      directories: [],
    }
    void (session.uploads as Pick<UploadQueue, 'submit'>).submit(adapter, selection, row.parentId).catch(() => {})
  }
}

/**
 * Submits again the uploads that were still pending when the program last
 * ended: after the first settled restore of the session for whoever is signed
 * in, and again after every later sign-in or account switch, at most once per
 * account in the page's life. Never fails.
 */
export function restorePendingUploads(session: RestoreSession, adapter: TransferAdapter): () => void {
  const restored = new Set<string>()
  return watch(
    () => accountIdOf(session.user.value),
    (accountId) => {
      if (accountId === null || restored.has(accountId)) return
      restored.add(accountId)
      void restoreFor(session, adapter, accountId)
    },
    { immediate: true },
  )
}
