// What preview generation needs from its host, and what it makes.

export interface PreviewApi {
  files: {
    claimPreviewLease(id: string, group: string): Promise<{ acquired: boolean; token: string }>
    releasePreviewLease(id: string, group: string, token: string): Promise<unknown>
    presignPreview(id: string, assets: unknown): Promise<{ uploads: unknown }>
    updatePreview(id: string, preview: unknown): Promise<unknown>
    accessUrl(id: string): Promise<{ url: string; expiresIn?: number }>
  }
}

export interface GenerationContext {
  api: PreviewApi
  /** The adapter's putPreviewObject: PUT of the blob's bytes through the back end. */
  put(url: string, contentType: string, blob: Blob): Promise<void>
}

export interface GenerationNode {
  id: string
  name: string
  mimeType?: string | null
  size?: string | number | null
}

export interface Asset {
  blob: Blob
  contentType: string
  width: number
  height: number
}

export interface SpriteAsset extends Asset {
  columns: number
  rows: number
  timesMs: number[]
}

export interface ClipAsset extends Asset {
  durationMs: number
}

/** Outcomes that need no error report: unsupported or undecodable sources. */
export class ExpectedPreviewFailure extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'ExpectedPreviewFailure'
  }
}

export const IMAGE_SOURCE_LIMIT = 64 * 1024 * 1024
export const VIDEO_SOURCE_LIMIT = 2 * 1024 * 1024 * 1024
export const PIXEL_LIMIT = 100_000_000
export const NONE_RECORD = { v: 1, status: 'none' } as const

const EXCLUDED_IMAGE_TYPES = new Set(['image/svg+xml', 'image/heic', 'image/heif', 'image/tiff'])

export function isPreviewableImage(mimeType: string | null | undefined): boolean {
  if (!mimeType || !mimeType.startsWith('image/')) return false
  return !EXCLUDED_IMAGE_TYPES.has(mimeType.toLowerCase())
}
