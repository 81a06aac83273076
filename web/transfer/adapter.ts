import type { Api } from '../core/api/api'
import { translate } from '../config/i18n'
import { reportError } from '../core/telemetry/reporter'
import { runDownload } from './download'
import type { ResumeRecord, UploadControl } from './engine/control'
import { parseNativeUploadError } from './engine/errors'
import { uploadFile, type EngineSource, type UploadedNode, type UploadOptions } from './engine/upload'
import { createUploadJournal, type JournalOutcome } from './journal'
import { desktopShell, type TransferShell } from './shellPort'

/** A local file as `file_info` describes it. */
export interface UploadSource {
  path: string
  name: string
  size: number
  mimeType: string | null
}

export interface SelectionFile {
  source: UploadSource
  path: string[]
  /** Restored tasks keep their task id and idempotency key. */
  taskId?: string
  clientRequestId?: string
  /**
   * A restored task whose earlier run still stops: the queue lists it at once
   * and, once that run has ended, asks this for the file as it is then (null
   * when nothing is left to upload).
   */
  afterStopped?: () => Promise<UploadSource | null>
}

export interface UploadSelection {
  files: SelectionFile[]
  directories: string[][]
}

interface ScanResult {
  files: (UploadSource & { relativePath: string[] })[]
  directories: string[][]
}

interface RemotePreviewSource {
  videoUrl: string
  image(mimeType: string): Promise<Blob>
  release(): Promise<void>
}

interface LocalVideoSource {
  url: string
  release(): void
}

interface DropHandlers {
  hovering(on: boolean): void
  drop(selection: UploadSelection): void
  error(error: unknown): void
}

interface ListedNode {
  id: string
  name: string
  size?: unknown
}

interface TrackedUpload {
  id: string
  parentId: string | null
  clientRequestId: string
  source: UploadSource
  accountId?: string | null
}

/** The engine's options, and the API the upload speaks through (the adapter's own when not given). */
type AdapterUploadOptions = UploadOptions & { api?: Api }

const PREVIEW_SOURCE_MAX_BYTES = 67_108_864

const emptySelection = (): UploadSelection => ({ files: [], directories: [] })

/** Byte answers of commands as one ArrayBuffer. */
export function toArrayBuffer(value: unknown): ArrayBuffer {
  if (value instanceof ArrayBuffer) return value
  if (Array.isArray(value) && value.every((n) => typeof n === 'number')) return new Uint8Array(value).buffer
  if (ArrayBuffer.isView(value)) {
    const view = new Uint8Array(value.buffer, value.byteOffset, value.byteLength)
    return view.slice().buffer
  }
  throw new Error('IPC 字节响应形态不受支持')
}

function selectionFromScan(scan: ScanResult): UploadSelection {
  return {
    files: scan.files.map(({ relativePath, ...source }) => ({ source, path: relativePath })),
    directories: scan.directories,
  }
}

/** The lower-cased extension with its dot (1 to 8 ASCII letters or digits), or "". */
export function previewExtension(name: string): string {
  const match = /\.([A-Za-z0-9]{1,8})$/.exec(name)
  return match ? '.' + match[1].toLowerCase() : ''
}

const asPaths = (chosen: string | string[] | null): string[] =>
  chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen]

function sizeOf(value: unknown): number | null {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value
  return typeof n === 'number' && Number.isFinite(n) ? n : null
}

/** The transfer adapter of the desktop program: dialogs, drops, uploads, downloads and preview sources. */
export function createDesktopTransfer(api: Api, shell: TransferShell = desktopShell()) {
  const journal = createUploadJournal(
    (command, args) => shell.invoke(command, args),
    (error) => reportError(error, { source: 'feature:upload-restore' }),
  )

  async function pick(): Promise<UploadSelection> {
    const chosen = asPaths(
      await shell.openDialog({ title: translate('transfer.pickTitle'), multiple: true, directory: false }),
    )
    if (chosen.length === 0) return emptySelection()
    const sources = await Promise.all(chosen.map((path) => shell.invoke<UploadSource>('file_info', { path })))
    return { files: sources.map((source) => ({ source, path: [source.name] })), directories: [] }
  }

  async function scan(paths: string[]): Promise<UploadSelection> {
    return selectionFromScan(await shell.invoke<ScanResult>('scan_upload_paths', { paths }))
  }

  async function pickDirectory(): Promise<UploadSelection> {
    const chosen = asPaths(
      await shell.openDialog({ title: translate('transfer.pickDirectoryTitle'), multiple: true, directory: true }),
    )
    return chosen.length === 0 ? emptySelection() : scan(chosen)
  }

  function onDrop(handlers: DropHandlers): () => void {
    let stop: (() => void) | null = null
    let stopped = false
    void shell
      .onDragDrop((event) => {
        if (event.type === 'enter') handlers.hovering(true)
        else if (event.type === 'leave') handlers.hovering(false)
        else if (event.type === 'drop') {
          handlers.hovering(false)
          scan(event.paths).then(handlers.drop, handlers.error)
        }
      })
      .then(
        (unlisten) => {
          if (stopped) unlisten()
          else stop = unlisten
        },
        (error: unknown) => handlers.error(error),
      )
    return () => {
      stopped = true
      stop?.()
      stop = null
    }
  }

  async function readLocal(path: string, mimeType: string): Promise<Blob> {
    const bytes = await shell.invoke('read_file_bytes', { path, maxBytes: PREVIEW_SOURCE_MAX_BYTES })
    return new Blob([toArrayBuffer(bytes)], { type: mimeType })
  }

  async function remotePreviewSource(url: string, fileName: string): Promise<RemotePreviewSource> {
    const path = await shell.invoke<string>('download_preview_source', {
      url,
      fileName: crypto.randomUUID() + previewExtension(fileName),
    })
    try {
      await shell.invoke('allow_asset_read', { path })
    } catch (error) {
      void shell.invoke('remove_preview_source', { path }).catch(() => {})
      throw error
    }
    return {
      videoUrl: shell.mediaSrc(path),
      image: (mimeType) => readLocal(path, mimeType),
      release: () => shell.invoke('remove_preview_source', { path }).then(() => {}, () => {}),
    }
  }

  async function previewVideoSource(source: UploadSource): Promise<LocalVideoSource | null> {
    try {
      await shell.invoke('allow_asset_read', { path: source.path })
      return { url: shell.mediaSrc(source.path), release: () => {} }
    } catch {
      return null
    }
  }

  /** One attempt at one part of the run `runKey`, cancellable in the back end through its attempt id. */
  async function putPart(runKey: string, path: string, url: string, start: number, end: number, signal: AbortSignal) {
    if (signal.aborted) throw signal.reason
    const attemptId = crypto.randomUUID()
    let cancelling: Promise<unknown> | null = null
    const cancel = (): void => {
      cancelling ??= shell.invoke('cancel_upload_attempt', { taskId: runKey, attemptId }).catch(() => {})
    }
    signal.addEventListener('abort', cancel, { once: true })
    try {
      if (signal.aborted) {
        cancel()
        await cancelling
      }
      return await shell.invoke<string>('put_part', { path, url, start, end, taskId: runKey, attemptId })
    } catch (error) {
      throw (typeof error === 'string' ? parseNativeUploadError(error) : null) ?? error
    } finally {
      signal.removeEventListener('abort', cancel)
      if (cancelling) await cancelling
      await shell.invoke('finish_upload_part', { taskId: runKey, attemptId }).catch(() => {})
    }
  }

  async function upload(
    source: UploadSource,
    parentId: string | null,
    onProgress: (progress: { percent: number }) => void,
    control: UploadControl,
    resume: ResumeRecord | null,
    options: AdapterUploadOptions = {},
  ): Promise<UploadedNode> {
    const { api: uploadApi = api, ...engineOptions } = options
    // The back end's cancel flags are keyed by this run, not by the task: a
    // run abandoned at a change of account may still be stopping when the
    // task is submitted again, and its flag must not stop the new run.
    const runKey = `${control.id}.${crypto.randomUUID()}`
    let cancelling: Promise<unknown> | null = null
    const cancel = (): void => {
      cancelling ??= shell.invoke('cancel_upload', { taskId: runKey }).catch(() => {})
    }
    control.signal.addEventListener('abort', cancel, { once: true })
    if (control.signal.aborted) cancel()
    const engineSource: EngineSource = {
      name: source.name,
      size: Number(source.size),
      mimeType: source.mimeType ?? undefined,
      // Hashing stops through the run's flag that cancel_upload sets.
      sha256: () => shell.invoke<string>('hash_file', { path: source.path, taskId: runKey }),
      putPart: (url, start, end, signal) => putPart(runKey, source.path, url, start, end, signal),
    }
    try {
      return await uploadFile(uploadApi, engineSource, parentId, (percent) => onProgress({ percent }), control, resume, engineOptions)
    } finally {
      control.signal.removeEventListener('abort', cancel)
      if (cancelling) await cancelling
      await shell.invoke('finish_upload', { taskId: runKey }).catch(() => {})
    }
  }

  async function download(node: ListedNode): Promise<void> {
    const destination = await shell.saveDialog({ defaultPath: node.name, title: translate('transfer.saveTitle') })
    if (destination === null || destination === undefined) return
    const freshUrl = async (): Promise<string> => (await api.files.downloadUrl(node.id)).url
    const first = await freshUrl()
    void runDownload(shell, node.name, sizeOf(node.size), first, destination, freshUrl)
  }

  return {
    downloadInApp: true as const,
    pick,
    pickDirectory,
    onDrop,
    /** The selection of these files and folders, as a drop of them gives. */
    scanPaths: scan,
    previewImage: (source: UploadSource, mimeType: string) => readLocal(source.path, mimeType),
    putPreviewObject: async (url: string, contentType: string, blob: Blob): Promise<void> => {
      await shell.invokeRaw('put_object_bytes', await blob.arrayBuffer(), {
        'x-put-url': url,
        'x-content-type': contentType,
      })
    },
    readRemote: async (url: string, maxBytes: number) =>
      toArrayBuffer(await shell.invoke('read_remote_bytes', { url, maxBytes })),
    readRemoteRange: async (url: string, start: number, end: number) =>
      toArrayBuffer(await shell.invoke('read_remote_range', { url, start, end })),
    remotePreviewSource,
    previewVideoSource,
    upload,
    download,
    trackUpload(task: TrackedUpload): void {
      journal.register({
        taskId: task.id,
        localPath: task.source.path,
        parentId: task.parentId,
        clientRequestId: task.clientRequestId,
        accountId: task.accountId ?? null,
      })
    },
    settleUpload(taskId: string, outcome: JournalOutcome): void {
      journal.settle(taskId, outcome)
    },
    /** The pending journal rows of an account (all of them without one). */
    pendingUploads: (accountId: string | null) =>
      shell.invoke<PendingUpload[]>('list_pending_upload_tasks', accountId ? { accountId } : {}),
    /**
     * Settles, once, the pending rows that name no account: an account takes
     * them (answered); without one they are marked failed, and every failed
     * row of no account is answered.
     */
    settleUnownedUploads: async (accountId: string | null): Promise<PendingUpload[]> => {
      const settled = await shell.invoke<PendingUpload[] | null>('settle_unowned_upload_tasks', { accountId })
      return Array.isArray(settled) ? settled : []
    },
    fileInfo: (path: string) => shell.invoke<UploadSource>('file_info', { path }),
  }
}

interface PendingUpload {
  taskId: string
  localPath: string
  parentId: string | null
  clientRequestId: string
  accountId?: string | null
}

export type TransferAdapter = ReturnType<typeof createDesktopTransfer>
