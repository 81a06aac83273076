// Reads a document's zip archive strictly: one end record near the end,
// counts that agree, a directory made of exactly the counted headers, each
// pointing at a local header that repeats its name, method and sizes, and no
// size that needs ZIP64. The readers after the check each resolve the other
// cases their own way, so an archive with any of them is refused rather than
// guessed at.
import { TOO_LARGE_CODE } from '../kinds'
import { readCentralHeader, ZipError } from './zipReader'

const END_SIGNATURE = 0x06054b50
const ZIP64_LOCATOR_SIGNATURE = 0x07064b50
const LOCAL_SIGNATURE = 0x04034b50
const END_SIZE = 22
const ZIP64_FIELD = 0x0001
const STORED = 0
export const DEFLATED = 8
// Documents hold tens or hundreds of parts; the readers' cost grows with each.
const MAX_ENTRIES = 2000
const ENCRYPTED_FLAGS = 0x0001 | 0x0040 | 0x2000
const DATA_DESCRIPTOR_FLAG = 0x0008
export const UTF8_FLAG = 0x0800
// Bytes a writer may leave after the end record and its comment (some end
// the file with a line break). Readers find the record by scanning back from
// the end as they do past a comment, and the rebuilt archive drops them, so
// up to what a comment may take is accepted.
export const MAX_TAIL_BYTES = 64 * 1024

export const BROKEN = '压缩文档已损坏'
export const UNSUPPORTED_ZIP = '压缩文档结构不受支持'

export interface StrictEntry {
  name: Uint8Array
  flags: number
  method: number
  time: number
  date: number
  crc: number
  /** The uncompressed size both headers declare. */
  declaredSize: number
  /** The entry's compressed data, exactly as long as both headers say. */
  data: Uint8Array
}

function refuse(): never {
  throw new ZipError(UNSUPPORTED_ZIP)
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.byteLength !== b.byteLength) return false
  for (let i = 0; i < a.byteLength; i++) if (a[i] !== b[i]) return false
  return true
}

const SATURATED = 0xffffffff

// The values of the header's ZIP64 field (uncompressed size, compressed size,
// local header offset, as far as the field goes), or null without one. A
// field that runs past its area, or holds anything else, is refused.
function zip64Values(data: DataView, from: number, length: number): number[] | null {
  const end = from + length
  let values: number[] | null = null
  for (let p = from; p + 4 <= end; p += 4 + data.getUint16(p + 2, true)) {
    if (data.getUint16(p, true) !== ZIP64_FIELD) continue
    const fieldLength = data.getUint16(p + 2, true)
    if (values !== null || p + 4 + fieldLength > end || fieldLength % 8 !== 0 || fieldLength > 24) refuse()
    values = []
    for (let q = p + 4; q < p + 4 + fieldLength; q += 8) values.push(Number(data.getBigUint64(q, true)))
  }
  return values
}

// Each value a ZIP64 field holds is the entry's own, or the zero writers
// leave in a field that the 32-bit values make unused.
function checkZip64Values(values: number[] | null, actual: number[]): void {
  if (values?.some((value, i) => value !== 0 && value !== actual[i])) refuse()
}

// A local header's sizes are the directory's `sizes`; a saturated one is
// taken from the ZIP64 field. Before a data descriptor they are placeholders.
function checkLocalSizes(local: number[], zip64: number[] | null, sizes: number[], described: boolean): void {
  checkZip64Values(zip64, sizes)
  if (described) return
  for (let i = 0; i < sizes.length; i++) {
    if ((local[i] === SATURATED ? zip64?.[i] : local[i]) !== sizes[i]) refuse()
  }
}

function hasZipMagic(bytes: Uint8Array): boolean {
  return bytes.byteLength >= 4 && bytes[0] === 0x50 && bytes[1] === 0x4b && bytes[2] === 3 && bytes[3] === 4
}

export function parseStrictZip(bytes: Uint8Array): StrictEntry[] {
  if (!hasZipMagic(bytes) || bytes.byteLength < END_SIZE) throw new ZipError(BROKEN)
  const data = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)

  // The end record is the last one whose comment fits in the file; after
  // the comment come at most a short tail's bytes.
  const lowest = Math.max(0, bytes.byteLength - END_SIZE - 0xffff - MAX_TAIL_BYTES)
  let end = -1
  for (let p = bytes.byteLength - END_SIZE; p >= lowest; p--) {
    if (data.getUint32(p, true) === END_SIGNATURE && p + END_SIZE + data.getUint16(p + 20, true) <= bytes.byteLength) {
      end = p
      break
    }
  }
  if (end < 0) throw new ZipError(BROKEN)
  if (bytes.byteLength - (end + END_SIZE + data.getUint16(end + 20, true)) > MAX_TAIL_BYTES) refuse()
  const disk = data.getUint16(end + 4, true)
  const directoryDisk = data.getUint16(end + 6, true)
  const countOnDisk = data.getUint16(end + 8, true)
  const count = data.getUint16(end + 10, true)
  const size = data.getUint32(end + 12, true)
  const offset = data.getUint32(end + 16, true)
  if (disk !== 0 || directoryDisk !== 0 || countOnDisk !== count) refuse()
  // A saturated size or offset cannot pass the rule below in a file under
  // 4 GiB; a saturated count would otherwise read as too many entries.
  if (count === 0xffff) refuse()
  if (end >= 20 && data.getUint32(end - 20, true) === ZIP64_LOCATOR_SIGNATURE) refuse()
  if (count > MAX_ENTRIES) throw new Error(TOO_LARGE_CODE)
  // The directory is exactly the counted headers, right before the end record.
  if (offset + size !== end) refuse()

  const entries: StrictEntry[] = []
  let p = offset
  for (let i = 0; i < count; i++) {
    const header = readCentralHeader(data, p, end) ?? refuse()
    const { flags, method, compressedSize, size: declaredSize, nameLength, extraLength, localHeaderAt: headerAt, next } = header
    if (header.diskStart !== 0) refuse()
    if (flags & ENCRYPTED_FLAGS) refuse()
    if (method !== STORED && method !== DEFLATED) refuse()
    if (method === STORED && compressedSize !== declaredSize) refuse()
    // A reader inflates an empty entry from whatever bytes follow it.
    if (method === DEFLATED && compressedSize === 0) refuse()
    // A size that needs ZIP64 in the directory is refused (a saturated
    // compressed size runs past the directory, below).
    if (declaredSize === SATURATED) refuse()
    const sizes = [declaredSize, compressedSize]
    checkZip64Values(zip64Values(data, p + 46 + nameLength, extraLength), [...sizes, headerAt])
    const name = bytes.subarray(p + 46, p + 46 + nameLength)

    if (headerAt + 30 > offset || data.getUint32(headerAt, true) !== LOCAL_SIGNATURE) refuse()
    const localFlags = data.getUint16(headerAt + 6, true)
    if (data.getUint16(headerAt + 8, true) !== method || (localFlags & ENCRYPTED_FLAGS)) refuse()
    const localNameLength = data.getUint16(headerAt + 26, true)
    const localExtraLength = data.getUint16(headerAt + 28, true)
    const start = headerAt + 30 + localNameLength + localExtraLength
    if (start + compressedSize > offset) refuse()
    if (!sameBytes(bytes.subarray(headerAt + 30, headerAt + 30 + localNameLength), name)) refuse()
    // In ZIP64's order: uncompressed, then compressed.
    const localSizes = [data.getUint32(headerAt + 22, true), data.getUint32(headerAt + 18, true)]
    const localZip64 = zip64Values(data, headerAt + 30 + localNameLength, localExtraLength)
    checkLocalSizes(localSizes, localZip64, sizes, (localFlags & DATA_DESCRIPTOR_FLAG) !== 0)

    entries.push({
      name,
      flags,
      method,
      time: header.time,
      date: header.date,
      crc: header.crc,
      declaredSize,
      data: bytes.subarray(start, start + compressedSize),
    })
    p = next
  }
  if (p !== end) refuse()
  return entries
}
