// The pixel size of a HEIF/AVIF file, read from its boxes the way the decoder
// reads them: the top-level boxes one after another (each skipped by its
// size, however large), the "ispe" properties in meta > iprp > ipco, and the
// track headers of an image sequence. Bytes that merely look like a box
// somewhere else count for nothing.
//
// The walk asks for the byte ranges it needs and is handed them back, so one
// walk serves both a file read in ranges and bytes already in memory.

export interface HeifDimensions {
  width: number
  height: number
}

export interface ByteRange {
  start: number
  length: number
}

export type HeifWalk = Generator<ByteRange, HeifDimensions | null, Uint8Array>

// The meta box holds the item tables and properties; pictures keep their
// pixel data in mdat, so a larger meta is not a file worth reading.
const META_LIMIT = 1024 * 1024
const SMALL_BOX_LIMIT = 4096
// Box headers read at any level; a file with more is not one to preview.
const BOX_LIMIT = 256

interface Box {
  type: string
  /** Where the box starts, where its content starts and where it ends. */
  start: number
  content: number
  end: number
}

const text4 = (b: Uint8Array, at: number) => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3])

/** The box whose header starts at `at` (header bytes in `h`), or null when malformed or past `limit`. */
function boxAt(h: Uint8Array, at: number, limit: number): Box | null {
  if (h.length < 8) return null
  const d = new DataView(h.buffer, h.byteOffset, h.byteLength)
  let size = d.getUint32(0)
  let header = 8
  if (size === 1) {
    if (h.length < 16) return null
    const large = d.getBigUint64(8)
    if (large > BigInt(Number.MAX_SAFE_INTEGER)) return null
    size = Number(large)
    header = 16
  } else if (size === 0) {
    size = limit - at
  }
  if (size < header || at + size > limit) return null
  return { type: text4(h, 4), start: at, content: at + header, end: at + size }
}

/** The boxes between `from` and `to`, read header by header; null when one is malformed. */
function* boxes(from: number, to: number, budget: { left: number }): Generator<ByteRange, Box[] | null, Uint8Array> {
  const found: Box[] = []
  for (let at = from; at < to; ) {
    if (--budget.left < 0 || to - at < 8) return null
    const header = yield { start: at, length: Math.min(16, to - at) }
    const box = boxAt(header, at, to)
    if (!box) return null
    found.push(box)
    at = box.end
  }
  return found
}

/** The same walk over bytes already read: `b` holds the file from `base` on. */
function boxesIn(b: Uint8Array, base: number, from: number, to: number, budget: { left: number }): Box[] | null {
  const walk = boxes(from, to, budget)
  let step = walk.next()
  while (!step.done) step = walk.next(b.subarray(step.value.start - base, step.value.start - base + step.value.length))
  return step.value
}

// A zero side is no picture the decoder takes: it stays the answer, refused.
const pixels = (s: HeifDimensions) => (s.width === 0 || s.height === 0 ? Infinity : s.width * s.height)

function larger(a: HeifDimensions | null, b: HeifDimensions): HeifDimensions {
  return !a || pixels(b) > pixels(a) ? b : a
}

// meta is a full box (4 bytes of version and flags before its children), as
// is ispe (then width and height, 32 bits each). Every image item may be
// decoded (the primary, its alpha plane, the tiles of a grid), so the
// largest ispe counts: for an ordinary file that is the primary image's.
function ispeIn(meta: Uint8Array, box: Box, budget: { left: number }): HeifDimensions[] | null {
  const found: HeifDimensions[] = []
  const d = new DataView(meta.buffer, meta.byteOffset, meta.byteLength)
  const children = boxesIn(meta, box.start, box.content + 4, box.end, budget)
  if (!children) return null
  for (const iprp of children.filter((c) => c.type === 'iprp')) {
    const iprpChildren = boxesIn(meta, box.start, iprp.content, iprp.end, budget)
    if (!iprpChildren) return null
    for (const ipco of iprpChildren.filter((c) => c.type === 'ipco')) {
      const properties = boxesIn(meta, box.start, ipco.content, ipco.end, budget)
      if (!properties) return null
      for (const ispe of properties.filter((p) => p.type === 'ispe')) {
        if (ispe.end - ispe.content < 12) return null
        const at = ispe.content - box.start
        found.push({ width: d.getUint32(at + 4), height: d.getUint32(at + 8) })
      }
    }
  }
  return found
}

// tkhd (a full box): version 0 keeps width and height (16.16 fixed point) at
// 76 and 80 bytes into its content, version 1 at 88 and 92.
function trackHeaderSize(b: Uint8Array): HeifDimensions | null {
  const at = b[0] === 1 ? 88 : 76
  if (b.length < at + 8) return null
  const d = new DataView(b.buffer, b.byteOffset, b.byteLength)
  return { width: d.getUint32(at) >>> 16, height: d.getUint32(at + 4) >>> 16 }
}

function* trackSizes(moov: Box, budget: { left: number }): Generator<ByteRange, HeifDimensions[] | null, Uint8Array> {
  const found: HeifDimensions[] = []
  const children = yield* boxes(moov.content, moov.end, budget)
  if (!children) return null
  for (const trak of children.filter((c) => c.type === 'trak')) {
    const parts = yield* boxes(trak.content, trak.end, budget)
    if (!parts) return null
    for (const tkhd of parts.filter((p) => p.type === 'tkhd')) {
      if (tkhd.end - tkhd.content > SMALL_BOX_LIMIT) return null
      const size = trackHeaderSize(yield { start: tkhd.content, length: tkhd.end - tkhd.content })
      if (!size) return null
      found.push(size)
    }
  }
  return found
}

/**
 * Walks a HEIF/AVIF file of `fileSize` bytes; answers the largest size it
 * declares for an image or a track, or null when the boxes are malformed,
 * the file holds more than one meta box, or it declares no size at all.
 */
export function* heifDimensions(fileSize: number): HeifWalk {
  const budget = { left: BOX_LIMIT }
  const top = yield* boxes(0, fileSize, budget)
  if (!top || top[0]?.type !== 'ftyp') return null
  const metas = top.filter((b) => b.type === 'meta')
  if (metas.length > 1) return null
  let best: HeifDimensions | null = null
  for (const meta of metas) {
    if (meta.end - meta.start > META_LIMIT) return null
    const sizes = ispeIn(yield { start: meta.start, length: meta.end - meta.start }, meta, budget)
    if (!sizes) return null
    for (const size of sizes) best = larger(best, size)
  }
  for (const moov of top.filter((b) => b.type === 'moov')) {
    const sizes = yield* trackSizes(moov, budget)
    if (!sizes) return null
    for (const size of sizes) best = larger(best, size)
  }
  return best
}

/** The walk over a whole file in memory; null when it needs bytes past the end. */
export function heifDimensionsOf(b: Uint8Array): HeifDimensions | null {
  const walk = heifDimensions(b.length)
  let step = walk.next()
  while (!step.done) {
    const { start, length } = step.value
    if (start + length > b.length) return null
    step = walk.next(b.subarray(start, start + length))
  }
  return step.value
}
