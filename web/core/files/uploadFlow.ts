import { translate } from '../../config/i18n'
import type { TransferAdapter, UploadSelection } from '../../transfer/adapter'
import type { BatchResult } from '../../transfer/queue'
import { toastManager, errorText } from '../ui'
import { shortenedLines } from './moveToasts'
import { nameRuleMessageKey } from './nameRule'
import { filterUploadSelection } from './uploadFilter'

export interface UploadFlowHost {
  transfer: TransferAdapter
  submit: (transfer: TransferAdapter, selection: UploadSelection, parentId: string | null) => Promise<BatchResult>
  /** The folder open when the upload starts (a search keeps it). */
  folderId: () => string | null
  /** False once the view has gone away: its reload is then skipped. */
  alive: () => boolean
  reload: () => Promise<unknown>
  refreshQuota: () => Promise<unknown>
  /** Whether someone is signed in now (the session can be lost while the page stays). */
  signedIn: () => boolean
  /** Opens the sign-in prompt; what was picked is not kept for after it. */
  askSignIn: () => void
}

/** Filters a picked or dropped selection, hands it to the upload queue and reports the batch. */
export async function runUploadFlow(host: UploadFlowHost, selection: UploadSelection): Promise<void> {
  // Nothing is uploaded for nobody: the next account to sign in would get it.
  if (!host.signedIn()) {
    host.askSignIn()
    return
  }
  const { accepted, rejected } = filterUploadSelection(selection)
  if (rejected.length > 0) {
    // Lines are worded while rendering, so they follow a language switch.
    toastManager.add({
      title: { key: 'files.toast.uploadSkipped', params: { count: rejected.length } },
      description: () => rejected.map((item) => `${item.path}：${translate(nameRuleMessageKey(item.error))}`).join('\n'),
      status: 'error',
    })
  }
  if (accepted.files.length === 0 && accepted.directories.length === 0) return

  let result: BatchResult
  try {
    result = await host.submit(host.transfer, accepted, host.folderId())
  } catch (error) {
    toastManager.add({ title: 'files.toast.createFailed', description: errorText(error), status: 'error' })
    return
  }

  if (result.failures.length > 0) {
    const failures = result.failures
    toastManager.add({
      title: { key: 'files.toast.uploadFailed', params: { count: failures.length } },
      description: () => shortenedLines(failures.map((failure) => `${failure.path}：${errorText(failure.error)}`)),
      status: 'error',
    })
  }
  if (result.succeeded > 0) toastManager.add({ title: { key: 'files.toast.uploaded', params: { count: result.succeeded } }, status: 'success' })
  if (result.cancelled > 0) toastManager.add({ title: { key: 'files.toast.uploadCancelled', params: { count: result.cancelled } } })
  if (accepted.files.length === 0) toastManager.add({ title: 'files.toast.folderCreated', status: 'success' })

  await Promise.all([host.alive() ? host.reload() : null, host.refreshQuota()])
}
