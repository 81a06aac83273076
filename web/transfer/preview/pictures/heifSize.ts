import { av1FrameBound } from './av1Sequence'

// The pixel size of a HEIF/AVIF file, read from its boxes the way the decoder
// reads them: the top-level boxes one after another (each skipped by its
// size, however large), the "ispe" properties in meta > iprp > ipco, the
// sequence header at the start of each AV1 item's data, and the track
// headers of an image sequence. Bytes that merely look like a box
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
// What the walk may ask for in all: the top-level box headers, the meta box
// and the first bytes of every AV1 item (each cell of a grid is one). Each
// read counts at least READ_MIN, being a request of its own, so after a meta
// box at its limit some 6,000 cells still fit: a grid holds at most 256 x 256
// of them, camera grids a few hundred. Boxes inside meta are already in hand
// and cost no reads; its size bounds them.
const READ_LIMIT = 4 * 1024 * 1024
const READ_MIN = 512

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
function* boxes(from: number, to: number): Generator<ByteRange, Box[] | null, Uint8Array> {
  const found: Box[] = []
  for (let at = from; at < to; ) {
    if (to - at < 8) return null
    const header = yield { start: at, length: Math.min(16, to - at) }
    const box = boxAt(header, at, to)
    if (!box) return null
    found.push(box)
    at = box.end
  }
  return found
}

/** Runs a walk over bytes already read (`b` holds the file from `base` on); null when it asks for bytes past them. */
function walkIn<T>(walk: Generator<ByteRange, T | null, Uint8Array>, b: Uint8Array, base = 0): T | null {
  let step = walk.next()
  while (!step.done) {
    const start = step.value.start - base
    const end = start + step.value.length
    if (start < 0 || end > b.length) return null
    step = walk.next(b.subarray(start, end))
  }
  return step.value
}

function boxesIn(b: Uint8Array, base: number, from: number, to: number): Box[] | null {
  return walkIn(boxes(from, to), b, base)
}

/** The walk with every read it asks for charged to `budget` bytes; null once they run out. */
function* charged<T>(walk: Generator<ByteRange, T | null, Uint8Array>, budget: number): Generator<ByteRange, T | null, Uint8Array> {
  let step = walk.next()
  while (!step.done) {
    budget -= Math.max(step.value.length, READ_MIN)
    if (budget < 0) return null
    step = walk.next(yield step.value)
  }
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
// largest size counts: for an ordinary file that is the primary image's.
// An AV1 item's decoder decodes the frame its data codes, whatever its ispe
// says, so that data's sequence header counts too (as does one kept in an
// av1C property), and an AV1 item whose data cannot be found is a refusal.
function metaIn(meta: Uint8Array, box: Box, fileSize: number): MetaFindings | null {
  const found: MetaFindings = { sizes: [], itemData: [] }
  const children = boxesIn(meta, box.start, box.content + 4, box.end)
  if (!children) return null
  const bytesOf = (b: Box) => meta.subarray(b.content - box.start, b.end - box.start)
  for (const iprp of children.filter((c) => c.type === 'iprp')) {
    const iprpChildren = boxesIn(meta, box.start, iprp.content, iprp.end)
    if (!iprpChildren) return null
    for (const ipco of iprpChildren.filter((c) => c.type === 'ipco')) {
      const properties = boxesIn(meta, box.start, ipco.content, ipco.end)
      if (!properties) return null
      for (const property of properties) {
        const content = bytesOf(property)
        if (property.type === 'ispe') {
          if (content.length < 12) return null
          const d = new DataView(content.buffer, content.byteOffset, content.byteLength)
          found.sizes.push({ width: d.getUint32(4), height: d.getUint32(8) })
        } else if (property.type === 'av1C') {
          // Four bytes of configuration, then the configuration OBUs.
          if (content.length < 4) return null
          const bound = av1FrameBound(content.subarray(4), true)
          if (!bound) return null
          if (bound !== 'none') found.sizes.push(bound)
        }
      }
    }
  }
  const only = (type: string) => children.filter((c) => c.type === type)
  if (only('iinf').length > 1 || only('iloc').length > 1 || only('idat').length > 1) return null
  const av1Items = only('iinf').length ? av1ItemIds(meta, box, only('iinf')[0]) : []
  if (!av1Items) return null
  if (av1Items.length === 0) return found
  if (only('iloc').length === 0) return null
  const locations = itemLocations(bytesOf(only('iloc')[0]))
  if (!locations) return null
  const idat = only('idat')[0]
  for (const id of av1Items) {
    const where = locations.get(id)
    if (!where) return null
    const [from, to] = where.method === 0 ? [0, fileSize] : idat ? [idat.content, idat.end] : [0, 0]
    const start = from + where.offset
    const length = where.length === 0 ? to - start : where.length
    if (start >= to || length <= 0 || start + length > to) return null
    found.itemData.push({ start, length: Math.min(length, ITEM_HEAD) })
  }
  return found
}

interface MetaFindings {
  sizes: HeifDimensions[]
  /** The first bytes of every AV1 item's data. */
  itemData: ByteRange[]
}

// The sequence header leads an item's data; a few hundred bytes hold it
// even with every operating point spelled out.
const ITEM_HEAD = 512

// iinf (a full box: version, then a 16- or 32-bit count) holds an infe per
// item; infe versions 2 and 3 give the item's id (16 or 32 bits), its
// protection index and its type. An item of a type not read is refused.
function av1ItemIds(meta: Uint8Array, box: Box, iinf: Box): number[] | null {
  const first = iinf.content + (meta[iinf.content - box.start] === 0 ? 6 : 8)
  if (first > iinf.end) return null
  const entries = boxesIn(meta, box.start, first, iinf.end)
  if (!entries) return null
  const ids: number[] = []
  for (const infe of entries.filter((e) => e.type === 'infe')) {
    const b = meta.subarray(infe.content - box.start, infe.end - box.start)
    const wide = b[0] === 3
    if ((b[0] !== 2 && !wide) || b.length < (wide ? 14 : 12)) return null
    const d = new DataView(b.buffer, b.byteOffset, b.byteLength)
    const id = wide ? d.getUint32(4) : d.getUint16(4)
    if (text4(b, wide ? 10 : 8) === 'av01') ids.push(id)
  }
  return ids
}

interface ItemLocation {
  /** 0: offsets in the file; 1: offsets in idat. */
  method: number
  /** The first extent: base offset plus extent offset, and its length (0: to the end). */
  offset: number
  length: number
}

// iloc (a full box, versions 0 to 2): field sizes in nibbles, a count, then
// per item its id, construction method (versions 1 and 2), data reference,
// base offset and extents (an index first when index_size is set).
function itemLocations(b: Uint8Array): Map<number, ItemLocation> | null {
  const version = b[0]
  if (version > 2 || b.length < 8) return null
  const [offsetSize, lengthSize, baseSize] = [b[4] >> 4, b[4] & 15, b[5] >> 4]
  const indexSize = version === 0 ? 0 : b[5] & 15
  if (![offsetSize, lengthSize, baseSize, indexSize].every((n) => n === 0 || n === 4 || n === 8)) return null
  let at = 6
  const uint = (size: number): number | null => {
    if (at + size > b.length) return null
    let v = 0
    for (let i = 0; i < size; i++) v = v * 256 + b[at + i]
    at += size
    return v > Number.MAX_SAFE_INTEGER ? null : v
  }
  const idSize = version === 2 ? 4 : 2
  const count = uint(idSize)
  if (count === null) return null
  const found = new Map<number, ItemLocation>()
  for (let i = 0; i < count; i++) {
    const id = uint(idSize)
    const method = version === 0 ? 0 : uint(2)
    const reference = uint(2)
    const base = uint(baseSize)
    const extents = uint(2)
    if (id === null || method === null || reference === null || base === null || extents === null) return null
    let first: ItemLocation | null = null
    if (extents > 0) {
      if (uint(indexSize) === null) return null
      const offset = uint(offsetSize)
      const length = uint(lengthSize)
      if (offset === null || length === null) return null
      first = { method: method & 15, offset: base + offset, length }
      // The rest are skipped whole: with fields of no width, counting them one
      // by one would cost up to 65,535 steps an item for no bytes at all.
      at += (extents - 1) * (indexSize + offsetSize + lengthSize)
      if (at > b.length) return null
    }
    if (found.has(id)) return null
    // Only data in this file, in place or in idat, is data the check can read.
    if (first && reference === 0 && first.method <= 1) found.set(id, first)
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

function* trackSizes(moov: Box): Generator<ByteRange, HeifDimensions[] | null, Uint8Array> {
  const found: HeifDimensions[] = []
  const children = yield* boxes(moov.content, moov.end)
  if (!children) return null
  for (const trak of children.filter((c) => c.type === 'trak')) {
    const parts = yield* boxes(trak.content, trak.end)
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
export function heifDimensions(fileSize: number): HeifWalk {
  return charged(walkFile(fileSize), READ_LIMIT)
}

function* walkFile(fileSize: number): HeifWalk {
  const top = yield* boxes(0, fileSize)
  if (!top || top[0]?.type !== 'ftyp') return null
  const metas = top.filter((b) => b.type === 'meta')
  if (metas.length > 1) return null
  let best: HeifDimensions | null = null
  for (const meta of metas) {
    if (meta.end - meta.start > META_LIMIT) return null
    const found = metaIn(yield { start: meta.start, length: meta.end - meta.start }, meta, fileSize)
    if (!found) return null
    for (const size of found.sizes) best = larger(best, size)
    for (const range of found.itemData) {
      const bound = av1FrameBound(yield range)
      if (!bound || bound === 'none') return null
      best = larger(best, bound)
    }
  }
  for (const moov of top.filter((b) => b.type === 'moov')) {
    const sizes = yield* trackSizes(moov)
    if (!sizes) return null
    for (const size of sizes) best = larger(best, size)
  }
  return best
}

/** The walk over a whole file in memory; null when it needs bytes past the end. */
export function heifDimensionsOf(b: Uint8Array): HeifDimensions | null {
  return walkIn(heifDimensions(b.length), b)
}
