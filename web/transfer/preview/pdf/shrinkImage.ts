// An image's samples scaled down by area averaging, as a canvas draws a
// large image smaller: each output pixel the mean of the source pixels it
// covers (colour weighted by alpha where there is alpha). pdf.js's worker
// hands images to the page at their full size, where drawing one takes a
// canvas of that size converted in strips on the page's own thread: a
// 300-dpi scan drawn at a page's size costs it tens of megabytes and
// hundreds of milliseconds for pixels it never shows. Picking one source
// pixel in each area instead breaks thin strokes of a scan.

/** pdf.js's kinds of image samples. */
export const IMAGE_KIND = { GRAYSCALE_1BPP: 1, RGB_24BPP: 2, RGBA_32BPP: 3 } as const

export interface ImageSamples {
  width: number
  height: number
  kind: number
  data: Uint8Array | Uint8ClampedArray
}

type Samples = ArrayLike<number>

export interface BoxShrink {
  width: number
  height: number
  outWidth: number
  outHeight: number
  /** Values a pixel, in and out. */
  channels: number
  /** The last channel is alpha: the others are averaged weighted by it. */
  alpha?: boolean
  /** Source row `y` (`width * channels` values from `offset`), or null for a missing row (black, transparent). */
  row(y: number): { data: Samples; offset: number } | null
  /** Where output pixel `i`'s channels go: `out[i * stride + offset + c]`. */
  out: Uint8Array | Uint8ClampedArray
  stride?: number
  offset?: number
  /** Output rows written (the rest left as they are). */
  outRows?: number
}

/** Writes the area average of the source into `out`, a row of boxes at a time. */
export function boxShrink(box: BoxShrink): void {
  const { width, height, outWidth, outHeight, channels, out } = box
  const stride = box.stride ?? channels
  const offset = box.offset ?? 0
  const weighted = box.alpha === true
  const alphaAt = channels - 1
  // The output column of each source column, and how many source columns each output one takes.
  const column = new Uint32Array(width)
  const columnCount = new Uint32Array(outWidth)
  for (let x = 0; x < width; x++) {
    const target = Math.min(outWidth - 1, Math.floor((x * outWidth) / width))
    column[x] = target * channels
    columnCount[target]++
  }
  const sums = new Float64Array(outWidth * channels)
  const outRows = Math.min(outHeight, box.outRows ?? outHeight)
  let y = 0
  for (let outY = 0; outY < outRows; outY++) {
    const end = outY === outHeight - 1 ? height : Math.floor(((outY + 1) * height) / outHeight)
    const rows = end - y
    sums.fill(0)
    for (; y < end; y++) {
      const source = box.row(y)
      if (!source) continue
      const { data } = source
      let from = source.offset
      if (weighted) {
        for (let x = 0; x < width; x++, from += channels) {
          const at = column[x]
          const alpha = data[from + alphaAt]
          for (let c = 0; c < alphaAt; c++) sums[at + c] += data[from + c] * alpha
          sums[at + alphaAt] += alpha
        }
      } else {
        for (let x = 0; x < width; x++) {
          const at = column[x]
          for (let c = 0; c < channels; c++) sums[at + c] += data[from++]
        }
      }
    }
    let to = outY * outWidth * stride + offset
    for (let outX = 0, at = 0; outX < outWidth; outX++, at += channels, to += stride) {
      const count = columnCount[outX] * rows
      const alpha = weighted ? sums[at + alphaAt] : 0
      for (let c = 0; c < channels; c++) {
        // A colour under no alpha at all does not show.
        out[to + c] = !weighted || c === alphaAt ? sums[at + c] / count : alpha > 0 ? sums[at + c] / alpha : 0
      }
    }
  }
}

/** The output size of `width` x `height` scaled down to at most `maxPixels`, keeping its shape. */
export function shrunkSize(width: number, height: number, maxPixels: number): [number, number] {
  const factor = Math.sqrt((width * height) / Math.max(1, maxPixels))
  return [Math.max(1, Math.floor(width / factor)), Math.max(1, Math.floor(height / factor))]
}

const KNOWN_KINDS = new Set<number>(Object.values(IMAGE_KIND))

/**
 * `image` scaled down to at most `maxPixels` (keeping its shape), as RGB
 * (RGBA when it has alpha); null when it has no more pixels than that, or
 * is of a kind this does not know.
 */
export function shrinkImage(image: ImageSamples, maxPixels: number): ImageSamples | null {
  const { width, height, kind, data } = image
  if (!KNOWN_KINDS.has(kind) || width < 1 || height < 1 || width * height <= Math.max(1, maxPixels)) return null
  const [outWidth, outHeight] = shrunkSize(width, height, maxPixels)
  const channels = kind === IMAGE_KIND.RGBA_32BPP ? 4 : 3
  const result = new Uint8ClampedArray(outWidth * outHeight * channels)
  const packed = kind === IMAGE_KIND.GRAYSCALE_1BPP
  const rowBytes = packed ? (width + 7) >> 3 : width * channels
  // A 1-bit row unpacked to RGB levels, a set bit being white.
  const unpacked = packed ? new Uint8Array(width * 3) : null
  boxShrink({
    width,
    height,
    outWidth,
    outHeight,
    channels,
    alpha: channels === 4,
    out: result,
    row(y) {
      const start = y * rowBytes
      if (start + rowBytes > data.length) return null // a short image: its missing rows count as black
      if (!unpacked) return { data, offset: start }
      for (let x = 0, to = 0; x < width; x++) {
        const level = data[start + (x >> 3)] & (128 >> (x & 7)) ? 255 : 0
        unpacked[to++] = level
        unpacked[to++] = level
        unpacked[to++] = level
      }
      return { data: unpacked, offset: 0 }
    },
  })
  return { width: outWidth, height: outHeight, kind: channels === 4 ? IMAGE_KIND.RGBA_32BPP : IMAGE_KIND.RGB_24BPP, data: result }
}
