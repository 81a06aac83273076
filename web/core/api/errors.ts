/** A failed REST call: status 0 when no HTTP answer exists. */
export class ApiError extends Error {
  readonly status: number
  readonly code?: string
  readonly params?: Record<string, unknown>

  constructor(status: number, message: string, code?: string, params?: Record<string, unknown>) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.code = code
    this.params = params
  }
}

export function isApiError(value: unknown): value is ApiError {
  return value instanceof ApiError
}
