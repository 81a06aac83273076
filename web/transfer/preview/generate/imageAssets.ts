// The list thumbnail (96 x 96, centre crop) and the preview (at most 400 px) of an image.
import { exceedsPixelLimit, probeImage } from '../pictures/imageHeader'
import { context2d, encodeCanvas, makeCanvas } from './encodeCanvas'
import { IMAGE_SOURCE_LIMIT, type Asset } from './types'

const LIST_SIZE = 96
const PREVIEW_EDGE = 400

const round = (x: number) => Math.floor(x + 0.5)

interface ImageSizes {
  list: { width: number; height: number; x: number; y: number }
  preview: { width: number; height: number }
}

/** Scaled sizes for an image of w x h. */
export function imageSizes(w: number, h: number): ImageSizes {
  const s = Math.max(LIST_SIZE / w, LIST_SIZE / h)
  const r = Math.max(LIST_SIZE, round(w * s))
  const o = Math.max(LIST_SIZE, round(h * s))
  const c = Math.min(1, PREVIEW_EDGE / Math.max(w, h))
  return {
    list: { width: r, height: o, x: -round((r - LIST_SIZE) / 2) || 0, y: -round((o - LIST_SIZE) / 2) || 0 },
    preview: { width: Math.max(1, round(w * c)), height: Math.max(1, round(h * c)) },
  }
}

async function decode(blob: Blob, options: ImageBitmapOptions = {}): Promise<ImageBitmap> {
  try {
    return await createImageBitmap(blob, { ...options, imageOrientation: 'from-image' })
  } catch {
    return createImageBitmap(blob, options)
  }
}

// The smaller sizes are resized from the decoded bitmap: decoding the file
// again costs as much as the first time.
function resized(bitmap: ImageBitmap, width: number, height: number): Promise<ImageBitmap> {
  return createImageBitmap(bitmap, { resizeWidth: width, resizeHeight: height, resizeQuality: 'high' })
}

/**
 * Answers null when the image cannot be previewed: empty, above 64 MiB, a
 * header that names no size or too many pixels (checked before any decoding),
 * or bytes the platform cannot decode.
 */
export async function imageAssets(blob: Blob): Promise<{ list: Asset; preview: Asset } | null> {
  if (blob.size === 0 || blob.size > IMAGE_SOURCE_LIMIT) return null
  const { dimensions } = await probeImage({
    size: blob.size,
    read: async (start, end) => new Uint8Array(await blob.slice(start, end + 1).arrayBuffer()),
  })
  if (!dimensions || exceedsPixelLimit(dimensions)) return null

  const bitmaps: ImageBitmap[] = []
  try {
    let full: ImageBitmap
    try {
      full = await decode(blob)
    } catch {
      return null
    }
    bitmaps.push(full)
    const { width: w, height: h } = full
    if (w === 0 || h === 0 || w * h > 100_000_000) return null
    const sizes = imageSizes(w, h)

    const listBitmap = await resized(full, sizes.list.width, sizes.list.height)
    bitmaps.push(listBitmap)
    const listCanvas = makeCanvas(LIST_SIZE, LIST_SIZE)
    context2d(listCanvas).drawImage(listBitmap, sizes.list.x, sizes.list.y, sizes.list.width, sizes.list.height)
    const list = await encodeCanvas(listCanvas)

    const { width: u, height: v } = sizes.preview
    let previewBitmap = full
    if (u !== w || v !== h) {
      previewBitmap = await resized(full, u, v)
      bitmaps.push(previewBitmap)
    }
    const previewCanvas = makeCanvas(u, v)
    context2d(previewCanvas).drawImage(previewBitmap, 0, 0, u, v)
    const preview = await encodeCanvas(previewCanvas)
    return {
      list: { ...list, width: LIST_SIZE, height: LIST_SIZE },
      preview: { ...preview, width: u, height: v },
    }
  } finally {
    for (const bitmap of bitmaps) bitmap.close()
  }
}
