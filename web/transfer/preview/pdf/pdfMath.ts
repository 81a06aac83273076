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

/** Render scale for a page: the wanted one, reduced so the canvas stays within `maxPixels`. */
export function cappedRenderScale(widthAtOne: number, heightAtOne: number, wanted: number, maxPixels: number): number {
  const pixels = widthAtOne * heightAtOne * wanted * wanted
  return pixels > maxPixels ? wanted * Math.sqrt(Math.max(0, maxPixels) / pixels) : wanted
}
