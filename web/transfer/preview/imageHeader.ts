// Image dimensions from the file header, before anything decodes the pixels:
// the platform decodes the whole image whatever the resize options, so a tiny
// file that claims 20000 x 20000 pixels would cost gigabytes.

interface ImageDimensions {
  width: number
  height: number
}

/** Bytes enough for every header below (JPEG may need more; see jpegDimensions). */
export const HEADER_PROBE_BYTES = 64 * 1024

function ascii(bytes: Uint8Array, at: number, length: number): string {
  return at + length <= bytes.length ? String.fromCharCode(...bytes.subarray(at, at + length)) : ''
}

function png(d: DataView, b: Uint8Array): ImageDimensions | null {
  if (b.length < 24 || ascii(b, 12, 4) !== 'IHDR') return null
  return { width: d.getUint32(16), height: d.getUint32(20) }
}

function gif(d: DataView, b: Uint8Array): ImageDimensions | null {
  if (b.length < 10) return null
  return { width: d.getUint16(6, true), height: d.getUint16(8, true) }
}

function bmp(d: DataView, b: Uint8Array): ImageDimensions | null {
  if (b.length < 26) return null
  const headerSize = d.getUint32(14, true)
  if (headerSize === 12) return { width: d.getUint16(18, true), height: d.getUint16(20, true) }
  return { width: Math.abs(d.getInt32(18, true)), height: Math.abs(d.getInt32(22, true)) }
}

function webp(d: DataView, b: Uint8Array): ImageDimensions | null {
  const chunk = ascii(b, 12, 4)
  if (chunk === 'VP8X' && b.length >= 30) {
    const w = b[24] | (b[25] << 8) | (b[26] << 16)
    const h = b[27] | (b[28] << 8) | (b[29] << 16)
    return { width: w + 1, height: h + 1 }
  }
  if (chunk === 'VP8L' && b.length >= 25 && b[20] === 0x2f) {
    const bits = d.getUint32(21, true)
    return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 }
  }
  if (chunk === 'VP8 ' && b.length >= 30) {
    return { width: d.getUint16(26, true) & 0x3fff, height: d.getUint16(28, true) & 0x3fff }
  }
  return null
}

const SOF_MARKERS = new Set([0xc0, 0xc1, 0xc2, 0xc3, 0xc5, 0xc6, 0xc7, 0xc9, 0xca, 0xcb, 0xcd, 0xce, 0xcf])

function jpeg(d: DataView, b: Uint8Array): ImageDimensions | null {
  let p = 2
  while (p + 4 <= b.length) {
    if (b[p] !== 0xff) return null
    const marker = b[p + 1]
    if (marker === 0xff) {
      p += 1
      continue
    }
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      p += 2
      continue
    }
    const length = d.getUint16(p + 2)
    if (SOF_MARKERS.has(marker)) {
      if (p + 9 > b.length) return null
      const height = d.getUint16(p + 5)
      const width = d.getUint16(p + 7)
      // Orientation may swap the sides; the pixel count is what matters here.
      return { width, height }
    }
    if (length < 2) return null
    p += 2 + length
  }
  return null
}

// AVIF/HEIF: the "ispe" property inside meta/iprp/ipco gives the size; the
// largest one (the primary image, not a thumbnail) counts.
function avif(d: DataView, b: Uint8Array): ImageDimensions | null {
  let best: ImageDimensions | null = null
  for (let p = 4; p + 16 <= b.length; p++) {
    if (b[p] === 0x69 && b[p + 1] === 0x73 && b[p + 2] === 0x70 && b[p + 3] === 0x65) {
      const width = d.getUint32(p + 8)
      const height = d.getUint32(p + 12)
      if (!best || width * height > best.width * best.height) best = { width, height }
    }
  }
  return best
}

/**
 * The image's pixel size read from its header (PNG, JPEG, GIF, WebP, BMP,
 * AVIF), or null when the format is not one of those or the header is cut off.
 */
export function readImageDimensions(bytes: Uint8Array): ImageDimensions | null {
  const b = bytes
  const d = new DataView(b.buffer, b.byteOffset, b.byteLength)
  if (b.length >= 8 && d.getUint32(0) === 0x89504e47 && d.getUint32(4) === 0x0d0a1a0a) return png(d, b)
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return jpeg(d, b)
  if (ascii(b, 0, 4) === 'GIF8') return gif(d, b)
  if (ascii(b, 0, 4) === 'RIFF' && ascii(b, 8, 4) === 'WEBP') return webp(d, b)
  if (ascii(b, 0, 2) === 'BM') return bmp(d, b)
  if (ascii(b, 4, 4) === 'ftyp' && /avi[fs]|mif1|heic|heix/.test(ascii(b, 8, Math.min(32, Math.max(0, b.length - 8))))) {
    return avif(d, b)
  }
  return null
}

export const PIXEL_LIMIT = 100_000_000

/** True when the header names a size above the pixel limit (or a zero side). */
export function exceedsPixelLimit(dimensions: ImageDimensions): boolean {
  return dimensions.width === 0 || dimensions.height === 0 || dimensions.width * dimensions.height > PIXEL_LIMIT
}
