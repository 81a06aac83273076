// Image dimensions from the file header, before anything decodes the pixels:
// the platform decodes the whole image whatever the resize options, so a tiny
// file that claims 20000 x 20000 pixels would cost gigabytes.

import { heifDimensions, heifDimensionsOf } from './heifSize'

export interface ImageDimensions {
  width: number
  height: number
}

/** The first read of a file; JPEG, GIF, ICO and HEIF may need more (see probeImage). */
export const HEADER_PROBE_BYTES = 64 * 1024
/** GIF and ICO sizes, and the pictures inside an SVG, need the whole file; larger ones stay unknown. */
export const WHOLE_FILE_LIMIT = 64 * 1024 * 1024
// JPEG metadata segments come before the frame header, each up to 64 KiB.
const JPEG_WINDOW = 256 * 1024
const JPEG_MAX_READS = 32

function ascii(bytes: Uint8Array, at: number, length: number): string {
  return at + length <= bytes.length ? String.fromCharCode(...bytes.subarray(at, at + length)) : ''
}

function png(d: DataView, b: Uint8Array): ImageDimensions | null {
  if (b.length < 24 || ascii(b, 12, 4) !== 'IHDR') return null
  return { width: d.getUint32(16), height: d.getUint32(20) }
}

const colourTableBytes = (packed: number) => (packed & 0x80 ? 3 * (2 << (packed & 7)) : 0)

/** Past a run of data sub-blocks starting at p, or -1 when the bytes end first. */
function skipSubBlocks(b: Uint8Array, p: number): number {
  while (p < b.length) {
    const length = b[p]
    p += 1 + length
    if (length === 0) return p
  }
  return -1
}

// The decoder grows its canvas to every frame, whatever the logical screen
// says, so each frame's extent counts. Needs the whole file.
function gif(d: DataView, b: Uint8Array): ImageDimensions | null {
  if (b.length < 13) return null
  let width = d.getUint16(6, true)
  let height = d.getUint16(8, true)
  let p = 13 + colourTableBytes(b[10])
  while (p >= 0 && p < b.length) {
    const block = b[p]
    if (block === 0x21) {
      p = skipSubBlocks(b, p + 2)
    } else if (block === 0x2c) {
      if (p + 10 > b.length) return null
      width = Math.max(width, d.getUint16(p + 1, true) + d.getUint16(p + 5, true))
      height = Math.max(height, d.getUint16(p + 3, true) + d.getUint16(p + 7, true))
      p = skipSubBlocks(b, p + 10 + colourTableBytes(b[p + 9]) + 1)
    } else {
      // The trailer, or bytes the decoder stops at as if it were one.
      return { width, height }
    }
  }
  return null
}

// An icon directory: each image a PNG or a bitmap; the largest counts.
function ico(d: DataView, b: Uint8Array): ImageDimensions | null {
  const count = d.getUint16(4, true)
  if (count === 0 || 6 + 16 * count > b.length) return null
  let best: ImageDimensions | null = null
  for (let i = 0; i < count; i++) {
    const e = 6 + 16 * i
    const offset = d.getUint32(e + 12, true)
    if (offset + 16 > b.length) return null
    const data = b.subarray(offset)
    let size: ImageDimensions | null
    if (data[0] === 0x89 && ascii(data, 1, 3) === 'PNG') {
      size = png(new DataView(data.buffer, data.byteOffset, data.byteLength), data)
    } else {
      const dib = new DataView(data.buffer, data.byteOffset, data.byteLength)
      size = {
        width: Math.max(b[e] || 256, Math.abs(dib.getInt32(4, true))),
        height: Math.max(b[e + 1] || 256, Math.abs(dib.getInt32(8, true)) / 2),
      }
    }
    if (!size) return null
    if (!best || size.width * size.height > best.width * best.height) best = size
  }
  return best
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

type JpegStep = { dimensions: ImageDimensions } | { next: number } | null

// Walks the segments from a marker at `from`; `next` is where the walk goes
// on when the segment there lies beyond these bytes.
function jpegScan(b: Uint8Array, from: number): JpegStep {
  const d = new DataView(b.buffer, b.byteOffset, b.byteLength)
  let p = from
  for (;;) {
    if (p + 4 > b.length) return { next: p }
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
    if (marker === 0xd9 || marker === 0xda) return null
    if (SOF_MARKERS.has(marker)) {
      if (p + 9 > b.length) return { next: p }
      // Orientation may swap the sides; the pixel count is what matters here.
      return { dimensions: { width: d.getUint16(p + 7), height: d.getUint16(p + 5) } }
    }
    const length = d.getUint16(p + 2)
    if (length < 2) return null
    p += 2 + length
  }
}

function jpeg(b: Uint8Array): ImageDimensions | null {
  const step = jpegScan(b, 2)
  return step && 'dimensions' in step ? step.dimensions : null
}

type Format = 'png' | 'jpeg' | 'gif' | 'webp' | 'bmp' | 'avif' | 'ico'

function formatOf(b: Uint8Array): Format | null {
  if (b.length >= 8 && b[0] === 0x89 && ascii(b, 1, 3) === 'PNG' && b[4] === 13 && b[5] === 10 && b[6] === 26 && b[7] === 10) {
    return 'png'
  }
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'jpeg'
  if (ascii(b, 0, 4) === 'GIF8') return 'gif'
  if (ascii(b, 0, 4) === 'RIFF' && ascii(b, 8, 4) === 'WEBP') return 'webp'
  if (ascii(b, 0, 2) === 'BM') return 'bmp'
  if (ascii(b, 4, 4) === 'ftyp' && /avi[fs]|mif1|heic|heix/.test(ascii(b, 8, Math.min(32, Math.max(0, b.length - 8))))) {
    return 'avif'
  }
  if (b.length >= 6 && b[0] === 0 && b[1] === 0 && (b[2] === 1 || b[2] === 2) && b[3] === 0) return 'ico'
  return null
}

const FORMAT_TYPES: Record<Format, string> = {
  png: 'image/png',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  avif: 'image/avif',
  ico: 'image/x-icon',
}

/** The media type of the picture these bytes begin, or null for none this module reads. */
export function pictureType(bytes: Uint8Array): string | null {
  const format = formatOf(bytes)
  if (format) return FORMAT_TYPES[format]
  return looksLikeSvg(bytes) ? 'image/svg+xml' : null
}

/**
 * The image's pixel size (PNG, JPEG, GIF, WebP, BMP, AVIF, ICO), or null when
 * the format is not one of those or the bytes end before the size is known.
 * GIF and ICO need the whole file, JPEG everything up to its frame header.
 */
export function readImageDimensions(bytes: Uint8Array): ImageDimensions | null {
  const b = bytes
  const d = new DataView(b.buffer, b.byteOffset, b.byteLength)
  switch (formatOf(b)) {
    case 'png':
      return png(d, b)
    case 'jpeg':
      return jpeg(b)
    case 'gif':
      return gif(d, b)
    case 'webp':
      return webp(d, b)
    case 'bmp':
      return bmp(d, b)
    case 'avif':
      return heifDimensionsOf(b)
    case 'ico':
      return ico(d, b)
    default:
      return null
  }
}

/** Vector images (SVG text) have no pixel size of their own to check. */
export function looksLikeSvg(bytes: Uint8Array): boolean {
  const head = bytes.subarray(0, HEADER_PROBE_BYTES)
  const wide = head[0] === 0xff && head[1] === 0xfe ? 'utf-16le' : head[0] === 0xfe && head[1] === 0xff ? 'utf-16be' : null
  const text = new TextDecoder(wide ?? 'latin1').decode(head)
  // The root may carry a prefix bound to the SVG namespace (<svg:svg>, <ns0:svg>).
  return /^(\uFEFF|\xEF\xBB\xBF)?\s*</.test(text) && /<([A-Za-z_][\w.-]*:)?svg[\s>]/i.test(text)
}

export interface ByteSource {
  size: number
  /** Bytes start..end, both inclusive. */
  read(start: number, endInclusive: number): Promise<Uint8Array>
}

export interface ImageProbe {
  dimensions: ImageDimensions | null
  /** The first bytes of the file; all of an SVG within the whole-file limit. */
  head: Uint8Array
  /** True when `head` holds the whole file. */
  whole: boolean
}

// The box walk's reads, served from the first bytes where they lie within them.
async function heifFrom(source: ByteSource, head: Uint8Array): Promise<ImageDimensions | null> {
  const walk = heifDimensions(source.size)
  let step = walk.next()
  while (!step.done) {
    const { start, length } = step.value
    const bytes = start + length <= head.length ? head.subarray(start, start + length) : await source.read(start, start + length - 1)
    if (bytes.length !== length) return null
    step = walk.next(bytes)
  }
  return step.value
}

async function jpegFrom(source: ByteSource, head: Uint8Array): Promise<ImageDimensions | null> {
  let step = jpegScan(head, 2)
  let base = 0
  for (let reads = 0; step && 'next' in step; reads++) {
    const at = base + step.next
    if (at >= source.size || reads >= JPEG_MAX_READS) return null
    const window = await source.read(at, Math.min(source.size, at + JPEG_WINDOW) - 1)
    base = at
    step = jpegScan(window, 0)
    if (step && 'next' in step && step.next === 0) return null
  }
  return step ? step.dimensions : null
}

/**
 * Reads the pixel size wherever the format puts it: the header, the JPEG
 * segments further on (in small range reads), every GIF frame, the HEIF boxes.
 */
export async function probeImage(source: ByteSource): Promise<ImageProbe> {
  const empty = new Uint8Array(0)
  if (!Number.isFinite(source.size) || source.size <= 0) return { dimensions: null, head: empty, whole: false }
  const head = await source.read(0, Math.min(source.size, HEADER_PROBE_BYTES) - 1)
  const whole = head.length >= source.size
  const format = formatOf(head)
  if (format === 'jpeg') return { dimensions: await jpegFrom(source, head), head, whole }
  if (format === 'avif') return { dimensions: await heifFrom(source, head), head, whole }
  const needsWhole = format === 'gif' || format === 'ico' || (format === null && looksLikeSvg(head))
  if (needsWhole && !whole) {
    if (source.size > WHOLE_FILE_LIMIT) return { dimensions: null, head, whole }
    const all = await source.read(0, source.size - 1)
    return { dimensions: readImageDimensions(all), head: all, whole: all.length >= source.size }
  }
  return { dimensions: readImageDimensions(head), head, whole }
}

export const PIXEL_LIMIT = 100_000_000

/** True when the header names a size above the pixel limit (or a zero side). */
export function exceedsPixelLimit(dimensions: ImageDimensions): boolean {
  return dimensions.width === 0 || dimensions.height === 0 || dimensions.width * dimensions.height > PIXEL_LIMIT
}
