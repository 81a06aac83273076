// Reading the preview record a listed file carries (the service adds a `url` to each stored asset).

interface StoredAsset {
  url?: string
  key?: string
  width?: number
  height?: number
}

export interface SpriteAsset extends StoredAsset {
  columns?: number
  rows?: number
  timesMs?: number[]
}

export interface VideoInputs {
  poster: string | null
  width: number
  height: number
  sprite: Required<Pick<SpriteAsset, 'url' | 'width' | 'height' | 'columns' | 'rows' | 'timesMs'>> | null
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : null
}

function asset(value: unknown): StoredAsset | null {
  const r = record(value)
  return r ? (r as StoredAsset) : null
}

export function videoInputs(preview: unknown): VideoInputs {
  const video = record(record(preview)?.video)
  const poster = asset(video?.poster)
  const clip = asset(video?.clip)
  const sprite = record(video?.sprite) as SpriteAsset | null
  const sized = clip?.width && clip.height ? clip : poster
  return {
    poster: poster?.url ?? null,
    width: sized?.width ?? 0,
    height: sized?.height ?? 0,
    sprite:
      sprite && typeof sprite.url === 'string'
        ? {
            url: sprite.url,
            width: Number(sprite.width ?? 0),
            height: Number(sprite.height ?? 0),
            columns: Number(sprite.columns ?? 0),
            rows: Number(sprite.rows ?? 0),
            timesMs: Array.isArray(sprite.timesMs) ? sprite.timesMs.map(Number) : [],
          }
        : null,
  }
}

/** The 400 px image preview (else the list thumbnail) of an image record, if stored. */
export function imagePreviewUrl(preview: unknown): string | null {
  const r = record(preview)
  return asset(r?.preview)?.url ?? asset(r?.list)?.url ?? null
}
