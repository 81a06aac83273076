// An image's samples as pdf.js's worker hands them to the page, scaled down
// by area averaging. The page makes a canvas of the image's full size to
// draw it from, and converts it there in strips on its own thread: a
// 300-dpi scan drawn at a page's size costs it tens of megabytes and
// hundreds of milliseconds for pixels it never shows.

/** pdf.js's kinds of image samples. */
export const IMAGE_KIND = { GRAYSCALE_1BPP: 1, RGB_24BPP: 2, RGBA_32BPP: 3 } as const

export interface ImageSamples {
  width: number
  height: number
  kind: number
  data: Uint8Array | Uint8ClampedArray
}

const KNOWN_KINDS = new Set<number>(Object.values(IMAGE_KIND))
const channelsOf = (kind: number) => (kind === IMAGE_KIND.RGBA_32BPP ? 4 : 3)

/**
 * `image` scaled down to at most `maxPixels` (keeping its shape), as RGB
 * (RGBA when it has alpha); null when it has no more pixels than that, or
 * is of a kind this does not know.
 */
export function shrinkImage(image: ImageSamples, maxPixels: number): ImageSamples | null {
  const { width, height, kind, data } = image
  if (!KNOWN_KINDS.has(kind) || width < 1 || height < 1 || width * height <= Math.max(1, maxPixels)) return null
  const factor = Math.sqrt((width * height) / Math.max(1, maxPixels))
  const outWidth = Math.max(1, Math.floor(width / factor))
  const outHeight = Math.max(1, Math.floor(height / factor))
  const out = channelsOf(kind)
  const inChannels = kind === IMAGE_KIND.GRAYSCALE_1BPP ? 1 : out
  const rowBytes = kind === IMAGE_KIND.GRAYSCALE_1BPP ? (width + 7) >> 3 : width * inChannels
  // The output column of each source column, and how many source columns each output one takes.
  const column = new Uint32Array(width)
  const columnCount = new Uint32Array(outWidth)
  for (let x = 0; x < width; x++) {
    const target = Math.min(outWidth - 1, Math.floor((x * outWidth) / width))
    column[x] = target
    columnCount[target]++
  }
  // Wide enough for any box's sum.
  const sums = new Float64Array(outWidth * out)
  const result = new Uint8ClampedArray(outWidth * outHeight * out)
  let y = 0
  for (let outY = 0; outY < outHeight; outY++) {
    const end = outY === outHeight - 1 ? height : Math.floor(((outY + 1) * height) / outHeight)
    const rows = end - y
    sums.fill(0)
    for (; y < end; y++) {
      const start = y * rowBytes
      if (start + rowBytes > data.length) continue // a short image: its missing rows count as black
      if (kind === IMAGE_KIND.GRAYSCALE_1BPP) {
        for (let x = 0; x < width; x++) {
          if (data[start + (x >> 3)] & (128 >> (x & 7))) {
            const at = column[x] * 3
            sums[at] += 255
            sums[at + 1] += 255
            sums[at + 2] += 255
          }
        }
      } else {
        for (let x = 0, from = start; x < width; x++) {
          const at = column[x] * out
          for (let c = 0; c < out; c++) sums[at + c] += data[from++]
        }
      }
    }
    const rowStart = outY * outWidth * out
    for (let outX = 0; outX < outWidth; outX++) {
      const count = columnCount[outX] * rows
      for (let c = 0; c < out; c++) result[rowStart + outX * out + c] = sums[outX * out + c] / count
    }
  }
  return { width: outWidth, height: outHeight, kind: out === 4 ? IMAGE_KIND.RGBA_32BPP : IMAGE_KIND.RGB_24BPP, data: result }
}
