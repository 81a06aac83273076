import { ApiError } from '../../core/api/errors'

export class UploadCancelledError extends Error {
  readonly code = 'UPLOAD_CANCELLED'
  constructor() {
    super('Upload cancelled')
    this.name = 'UploadCancelledError'
  }
}

export class UploadStallError extends Error {
  readonly code = 'UPLOAD_STALL'
  readonly status = 0
  readonly timeoutMs: number
  constructor(timeoutMs: number) {
    super('Upload stalled; retrying with a fresh connection')
    this.name = 'UploadStallError'
    this.timeoutMs = timeoutMs
  }
}

type UploadErrorCategory = 'timeout' | 'tls' | 'reset' | 'connect' | 'http' | 'permanent'

export interface UploadErrorClass {
  error: unknown
  category: UploadErrorCategory
  retryable: boolean
  status: number
  code: string
}

const NATIVE_ERROR = /^(UPLOAD_NETWORK|UPLOAD_PART_FAILED):([a-z]+|[0-9]+):([\s\S]*)$/

/** Turns a part-upload error text of the back end into an ApiError; null for any other text. */
export function parseNativeUploadError(text: string): ApiError | null {
  const match = NATIVE_ERROR.exec(text)
  if (!match) return null
  const [, kindOfError, middle, rest] = match
  if (kindOfError === 'UPLOAD_NETWORK') {
    const kind = middle === 'tls' || middle === 'reset' || middle === 'timeout' ? middle : 'connect'
    const code = kind === 'timeout' ? 'UPLOAD_TIMEOUT' : 'UPLOAD_NETWORK'
    return new ApiError(0, rest !== '' ? rest : '网络请求失败，请稍后重试', code, { kind })
  }
  const status = Number(middle)
  return new ApiError(status, rest !== '' ? rest : '分片上传失败', 'UPLOAD_PART_FAILED', { status })
}

const RETRYABLE_OFFLINE_CODES = new Set(['NETWORK', 'UPLOAD_NETWORK', 'UPLOAD_TIMEOUT', 'UPLOAD_STALL', 'AUTH_TEMP_UNAVAILABLE'])

function classifyApiError(error: ApiError): UploadErrorClass {
  if (error.status === 0) {
    const code = error.code ?? 'NETWORK'
    const kind = error.params?.kind
    const category: UploadErrorCategory =
      code === 'UPLOAD_TIMEOUT' || code === 'UPLOAD_STALL'
        ? 'timeout'
        : kind === 'tls' || kind === 'reset'
          ? kind
          : 'connect'
    return { error, category, retryable: RETRYABLE_OFFLINE_CODES.has(code), status: 0, code }
  }
  const status = error.status
  const retryable =
    status === 408 ||
    status === 429 ||
    status >= 500 ||
    error.code === 'UPLOAD_COMPLETING' ||
    (error.code === 'UPLOAD_PART_FAILED' && status === 403)
  return { error, category: 'http', retryable, status, code: error.code ?? `HTTP_${status}` }
}

/** Whether and how a failure of an upload step is retried. */
export function classifyUploadError(error: unknown): UploadErrorClass {
  if (error instanceof UploadStallError) {
    return { error, category: 'timeout', retryable: true, status: 0, code: 'UPLOAD_STALL' }
  }
  if (error instanceof ApiError) return classifyApiError(error)
  // fetch's failure of a request that never got an answer
  if (error instanceof TypeError) {
    return { error, category: 'connect', retryable: true, status: 0, code: 'UPLOAD_NETWORK' }
  }
  if (typeof error === 'string') {
    const parsed = parseNativeUploadError(error)
    if (parsed) return { ...classifyApiError(parsed), error }
  }
  return { error, category: 'permanent', retryable: false, status: 0, code: 'UPLOAD_FAILED' }
}

