import { adjustTransferCount, recordTransferSpeed } from '../../connectivity/hooks'
import type { Api } from '../../core/api/api'
import { ApiError } from '../../core/api/errors'
import { createUploadControl, type ResumeRecord, type StoredPart, type UploadControl } from './control'
import { UploadCancelledError } from './errors'
import { createNetworkWatcher, withRetry, type NetworkWatcher, type RetryObserver, type RetryReport, type UploadStage } from './retry'
import { createPartScheduler, DEFAULT_STALL_TIMEOUT_MS, stallTimeoutFor, withStallTimeout, type PartScheduler } from './scheduler'

/** What the engine needs of a local file; the transfer adapter makes it. */
export interface EngineSource {
  name: string
  size: number
  mimeType?: string
  sha256(signal: AbortSignal): Promise<string>
  putPart(url: string, start: number, end: number, signal: AbortSignal): Promise<string>
}

export interface UploadOptions {
  scheduler?: PartScheduler
  network?: NetworkWatcher
  random?: () => number
  onRetry?: (report: RetryReport) => void
  /** The stall timer of every part attempt; by default max(60 s, the part at 16 KiB/s). */
  stallTimeoutMs?: number
  now?: () => number
}

export type UploadedNode = Record<string, unknown> & { id?: string; mimeType?: string | null }

const PRESIGN_BATCH = 20

// One pool of part slots and one network watcher for every upload of the page.
const sharedScheduler = createPartScheduler()
const sharedNetwork = createNetworkWatcher()

const invalid = (message: string): ApiError => new ApiError(0, message, 'UPLOAD_INIT_INVALID')

/** The part count a file of `size` bytes needs (an empty file is one empty part). */
function expectedPartCount(size: number, partSize: number): number {
  return size === 0 ? 1 : Math.ceil(size / partSize)
}

/**
 * A session whose part count does not cover the file exactly would upload a
 * truncated (or padded) file and still report success: refuse it.
 */
function checkPartLayout(record: { partSize: number; totalParts: number }, size: number): void {
  if (record.totalParts !== expectedPartCount(size, record.partSize)) {
    throw invalid('Upload session part count does not match the file size')
  }
}

function positive(value: unknown): number | null {
  const n = typeof value === 'string' ? Number(value) : value
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : null
}

export function progressPercent(done: number, size: number): number {
  if (size <= 0) return 0
  return Math.round((Math.min(done, size) / size) * 100)
}

/** Bytes of part `n` (from 1) of a file of `size` bytes. */
function partRange(n: number, partSize: number, size: number): { start: number; end: number } {
  const start = (n - 1) * partSize
  return { start, end: Math.min(start + partSize, size) }
}

/** Moves one local file into a folder through the service's multipart protocol. */
export async function uploadFile(
  api: Api,
  source: EngineSource,
  parentId: string | null,
  progress: (percent: number) => void,
  control: UploadControl = createUploadControl(),
  resume: ResumeRecord | null = null,
  options: UploadOptions = {},
): Promise<UploadedNode> {
  const scheduler = options.scheduler ?? sharedScheduler
  const network = options.network ?? sharedNetwork
  const now = options.now ?? Date.now
  // A stall time given by the caller is taken as it is; the default one grows with the part.
  const stallTimeout = (bytes: number): number => options.stallTimeoutMs ?? stallTimeoutFor(bytes, DEFAULT_STALL_TIMEOUT_MS)
  let committing = false

  const observer: RetryObserver = {
    retrying: (attempt, delay) => control.retrying(attempt, delay),
    waitingForNetwork: () => control.waitingForNetwork(),
    beforeAttempt: () => {
      if (!committing && (control.phase === 'retrying' || control.phase === 'waitingNetwork')) control.transition('uploading')
    },
    recovered: () => {
      if (!committing) control.recovered()
    },
  }
  const service = <T>(stage: UploadStage, call: () => Promise<T>): Promise<T> =>
    withRetry(() => call(), {
      signal: control.signal,
      network,
      observer,
      random: options.random,
      now,
      onRetry: (report) => options.onRetry?.({ ...report, stage }),
    })

  const complete = async (record: ResumeRecord, parts: StoredPart[]): Promise<UploadedNode> => {
    committing = true
    control.transition('committing')
    control.attachSession(api, { ...record, readyToComplete: true, parts })
    const answer = (await service('complete', () => api.uploads.complete(record.sessionId, parts))) as { node?: UploadedNode }
    control.finish('completed')
    progress(100)
    return (answer?.node ?? {}) as UploadedNode
  }

  adjustTransferCount(1)
  try {
    let record: ResumeRecord
    if (resume) {
      checkPartLayout(resume, source.size)
      control.attachSession(api, resume)
      control.transition('hashing')
      if (resume.sha256) {
        const digest = await source.sha256(control.signal)
        if (digest !== resume.sha256) {
          throw new ApiError(0, 'Local file changed since the previous upload', 'UPLOAD_SOURCE_CHANGED')
        }
      }
      control.transition('uploading')
      record = resume
    } else {
      control.transition('hashing')
      const digest = await source.sha256(control.signal)
      control.throwIfCancelled()
      const body: Record<string, unknown> = {
        clientRequestId: control.clientRequestId,
        name: source.name,
        size: source.size,
        sha256: digest,
      }
      if (parentId !== null && parentId !== undefined) body.parentId = parentId
      if (source.mimeType) body.mimeType = source.mimeType
      const answer = (await service('init', () => api.uploads.init(body))) as Record<string, unknown>
      if (answer?.instant === true) {
        if (!answer.node) throw invalid('Upload init response is missing node')
        control.finish('completed')
        progress(100)
        return answer.node as UploadedNode
      }
      const sessionId = typeof answer?.sessionId === 'string' && answer.sessionId !== '' ? answer.sessionId : null
      const partSize = positive(answer?.partSize)
      const totalParts = positive(answer?.totalParts)
      if (sessionId === null || partSize === null || totalParts === null) {
        throw invalid('Upload init response is missing multipart parameters')
      }
      const presignExpires = positive(answer.presignExpires) ?? undefined
      record = { sessionId, partSize, totalParts, presignExpires, sha256: digest }
      checkPartLayout(record, source.size)
      control.attachSession(api, record)
      control.throwIfCancelled()
    }

    if (record.readyToComplete && record.parts) return await complete(record, record.parts)
    if (source.size === 0) return await complete(record, [])

    const lifetimeMs = Math.max(60_000, (record.presignExpires ?? 3600) * 1000)
    const presignedAt = new Map<number, number>()
    const urls = new Map<number, string>()
    const fresh = (n: number): boolean => {
      const at = presignedAt.get(n)
      return at !== undefined && now() - at < lifetimeMs - 30_000
    }
    const presign = async (numbers: number[]): Promise<void> => {
      const answer = (await service('presign', () => api.uploads.presign(record.sessionId, numbers))) as {
        parts?: { partNumber: number; url: string }[]
      }
      const at = now()
      for (const part of answer?.parts ?? []) {
        if (typeof part?.url !== 'string' || part.url === '') continue
        urls.set(Number(part.partNumber), part.url)
        presignedAt.set(Number(part.partNumber), at)
      }
    }

    control.transition('uploading')
    const listed = (await service('listParts', () => api.uploads.listParts(record.sessionId))) as {
      parts?: { partNumber: number; etag?: string }[]
    }
    control.throwIfCancelled()
    const stored = new Map<number, string>()
    for (const part of listed?.parts ?? []) {
      const n = Number(part?.partNumber)
      if (Number.isInteger(n) && n >= 1 && n <= record.totalParts && typeof part.etag === 'string' && part.etag !== '') {
        stored.set(n, part.etag)
      }
    }
    let done = 0
    for (const n of stored.keys()) done += Math.max(0, Math.min(record.partSize, source.size - (n - 1) * record.partSize))
    progress(progressPercent(done, source.size))

    const sendPart = async (n: number): Promise<void> => {
      const { start, end } = partRange(n, record.partSize, source.size)
      const stallMs = stallTimeout(end - start)
      const etag = await withRetry(
        async (attempt) => {
          if (attempt > 1 || !fresh(n)) {
            await presign([n])
          }
          const url = urls.get(n)
          if (!url) throw invalid('Upload presign response is missing part URL')
          control.throwIfCancelled()
          return scheduler.schedule(
            (slot) =>
              withStallTimeout(
                async (signal) => {
                  const began = now()
                  const tag = await source.putPart(url, start, end, signal)
                  recordTransferSpeed('upload', end - start, now() - began, url)
                  return tag
                },
                slot,
                stallMs,
              ),
            control.signal,
          )
        },
        {
          signal: control.signal,
          network,
          observer,
          scheduler,
          random: options.random,
          now,
          onRetry: (report) => options.onRetry?.({ ...report, stage: 'part' }),
        },
      )
      control.throwIfCancelled()
      stored.set(n, etag)
      done += end - start
      progress(progressPercent(done, source.size))
    }

    const missing: number[] = []
    for (let n = 1; n <= record.totalParts; n += 1) if (!stored.has(n)) missing.push(n)
    for (let i = 0; i < missing.length; i += PRESIGN_BATCH) {
      const batch = missing.slice(i, i + PRESIGN_BATCH)
      control.throwIfCancelled()
      await presign(batch)
      const results = await Promise.allSettled(batch.map((n) => sendPart(n)))
      const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected')
      if (failed) throw failed.reason
    }

    const parts = [...stored.entries()].sort((a, b) => a[0] - b[0]).map(([partNumber, etag]) => ({ partNumber, etag }))
    return await complete(record, parts)
  } catch (error) {
    if (control.abandoned) {
      control.finish('cancelled')
      throw new UploadCancelledError()
    }
    if (control.cancellationRequested) {
      try {
        await control.abortRemote()
      } catch {
        control.finish('failed')
        throw new ApiError(0, 'Upload stopped; server cleanup is pending', 'UPLOAD_CLEANUP_PENDING')
      }
      control.finish('cancelled')
      throw new UploadCancelledError()
    }
    control.finish('failed')
    throw error
  } finally {
    adjustTransferCount(-1)
  }
}
