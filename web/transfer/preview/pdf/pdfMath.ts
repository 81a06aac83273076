export const FIRST_READ = 131_072
export const MIN_ZOOM = 0.25
export const MAX_ZOOM = 4

export function fitScale(containerWidth: number | null, widestPage: number): number {
  const width = containerWidth && containerWidth > 0 ? containerWidth : 800
  return Math.min(2, Math.max(0.5, (width - 48) / Math.max(1, widestPage)))
}

export function stepZoom(scale: number, step: number): number {
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, Math.round((scale + step) * 100) / 100))
}

/** Pages kept rendered on each side of those near the view; the rest give their pixels back. */
export const KEEP_AROUND = 2

/**
 * The range of pages whose canvases stay rendered: those the view is near
 * (in view or within the observer's margin) and KEEP_AROUND on each side.
 * Null while no page is near (nothing is released then).
 */
export function keptPages(near: Iterable<number>, count: number): { first: number; last: number } | null {
  let first = Infinity
  let last = -Infinity
  for (const index of near) {
    first = Math.min(first, index)
    last = Math.max(last, index)
  }
  if (first > last) return null
  return { first: Math.max(0, first - KEEP_AROUND), last: Math.min(count - 1, last + KEEP_AROUND) }
}
