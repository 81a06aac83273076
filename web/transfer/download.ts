import { adjustTransferCount, recordTransferSpeed } from '../connectivity/hooks'
import { reportError } from '../core/telemetry/reporter'
import { downloadTasks } from './downloads'
import type { TransferShell } from './shellPort'

const DOWNLOAD_MAX_REFRESHES = 3

interface ProgressEvent {
  taskId: string
  downloaded: number
  total?: number | null
}

let progressListening: Promise<unknown> | null = null

function listenToProgress(shell: TransferShell): void {
  if (progressListening) return
  progressListening = shell
    .listen<ProgressEvent>('download-progress', (event) => {
      downloadTasks.pushProgress(event.taskId, Number(event.downloaded), event.total ?? null)
    })
    .catch(() => {
      // without events the row still settles; the next download tries again
      progressListening = null
    })
}

const textOf = (error: unknown): string =>
  typeof error === 'string' ? error : error instanceof Error ? error.message : String(error)

/**
 * Downloads one object to `destination` in the back end with a row in the
 * transfer panel; an expired address is fetched again up to three times.
 */
export async function runDownload(
  shell: TransferShell,
  name: string,
  size: number | null,
  firstUrl: string,
  destination: string,
  freshUrl: () => Promise<string>,
): Promise<void> {
  const taskId = crypto.randomUUID()
  adjustTransferCount(1)
  const started = Date.now()
  downloadTasks.add({
    id: taskId,
    name,
    size,
    cancel: () => void shell.invoke('cancel_download', { taskId }).catch(() => {}),
  })
  listenToProgress(shell)
  try {
    let url = firstUrl
    let refreshes = 0
    for (;;) {
      try {
        await shell.invoke('download_file', { url, dest: destination, taskId })
        break
      } catch (error) {
        if (!textOf(error).includes('DOWNLOAD_URL_EXPIRED') || refreshes >= DOWNLOAD_MAX_REFRESHES) throw error
        refreshes += 1
        url = await freshUrl()
      }
    }
    if (size !== null && size > 0) recordTransferSpeed('download', size, Date.now() - started, firstUrl)
    downloadTasks.settle(taskId, 'done')
  } catch (error) {
    if (textOf(error).includes('DOWNLOAD_CANCELLED')) {
      downloadTasks.remove(taskId)
    } else {
      reportError(error, { source: 'feature:download', path: 'r2://download', method: 'GET' })
      downloadTasks.settle(taskId, 'failed', textOf(error))
    }
  } finally {
    adjustTransferCount(-1)
    void shell.invoke('finish_download', { taskId }).catch(() => {})
  }
}
