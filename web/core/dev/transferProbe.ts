import type { Session } from '../session/session'
import type { TransferAdapter, UploadSelection } from '../../transfer/adapter'
import { uploadQueueOf } from '../../transfer/useUploads'

// Developer builds only: lets the end-to-end tests start uploads and downloads
// the way the files page does, and read the queue, before that page exists.
interface TransferProbe {
  /** Native folder dialog, then the selection goes to the queue under `target`. */
  pickDirectoryAndSubmit(target: string | null): Promise<unknown>
  pickAndSubmit(target: string | null): Promise<unknown>
  /** Submits the scan of these paths (as a drop would). */
  submitPaths(paths: string[], target: string | null): Promise<unknown>
  download(node: { id: string; name: string; size?: unknown }): Promise<void>
  /** Part attempts taking longer than this are taken as stalls (default: the engine's). */
  setStallTimeoutMs(ms: number | null): void
  uploads(): unknown[]
  activeCount(): number
  /** The signed-in account's id, or null. */
  account(): string | null
  /** Every pending row of the upload journal, whoever's. */
  pendingUploads(): Promise<unknown[]>
}

export function installTransferProbe(session: Session, transfer: TransferAdapter): void {
  const queue = uploadQueueOf(session)
  let stallTimeoutMs: number | null = null
  const adapter: TransferAdapter = {
    ...transfer,
    upload: (source, parentId, progress, control, resume, options = {}) =>
      transfer.upload(source, parentId, progress, control, resume, stallTimeoutMs === null ? options : { ...options, stallTimeoutMs }),
  }
  const submit = (selection: UploadSelection, target: string | null) => queue.submit(adapter, selection, target)
  const probe: TransferProbe = {
    pickDirectoryAndSubmit: async (target) => submit(await transfer.pickDirectory(), target),
    pickAndSubmit: async (target) => submit(await transfer.pick(), target),
    submitPaths: async (paths, target) => submit(await transfer.scanPaths(paths), target),
    download: (node) => transfer.download(node),
    setStallTimeoutMs: (ms) => {
      stallTimeoutMs = ms
    },
    uploads: () => queue.tasks.map((row) => ({ ...row, error: row.error === undefined ? undefined : String((row.error as Error)?.message ?? row.error) })),
    activeCount: () => queue.activeCount.value,
    pendingUploads: () => transfer.pendingUploads(null),
    account: () => {
      const id = session.user.value?.id
      return typeof id === 'string' ? id : null
    },
  }
  Object.defineProperty(window, '__harbelleTransferProbe', { value: Object.freeze(probe) })
}
