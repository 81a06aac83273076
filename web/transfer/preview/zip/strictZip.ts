// Reads a document's zip archive strictly: one end record at the very end,
// counts that agree, a directory made of exactly the counted headers, each
// pointing at a local header that repeats its name, method and sizes, and no
// ZIP64 field anywhere. The readers after the check each resolve the other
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

// Any ZIP64 field, in either header, is refused: one reader sizes its output
// from it even when the 32-bit fields are not saturated.
function checkExtraFields(data: DataView, from: number, length: number): void {
  const end = from + length
  for (let p = from; p + 4 <= end; p += 4 + data.getUint16(p + 2, true)) {
    if (data.getUint16(p, true) === ZIP64_FIELD) refuse()
  }
}

function hasZipMagic(bytes: Uint8Array): boolean {
  return bytes.byteLength >= 4 && bytes[0] === 0x50 && bytes[1] === 0x4b && bytes[2] === 3 && bytes[3] === 4
}

export function parseStrictZip(bytes: Uint8Array): StrictEntry[] {
  if (!hasZipMagic(bytes) || bytes.byteLength < END_SIZE) throw new ZipError(BROKEN)
  const data = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)

  // The end record is the last one and its comment ends the file.
  const lowest = Math.max(0, bytes.byteLength - END_SIZE - 0xffff)
  let end = -1
  for (let p = bytes.byteLength - END_SIZE; p >= lowest; p--) {
    if (data.getUint32(p, true) === END_SIGNATURE) {
      end = p
      break
    }
  }
  if (end < 0) throw new ZipError(BROKEN)
  if (end + END_SIZE + data.getUint16(end + 20, true) !== bytes.byteLength) refuse()
  const disk = data.getUint16(end + 4, true)
  const directoryDisk = data.getUint16(end + 6, true)
  const countOnDisk = data.getUint16(end + 8, true)
  const count = data.getUint16(end + 10, true)
  const size = data.getUint32(end + 12, true)
  const offset = data.getUint32(end + 16, true)
  if (disk !== 0 || directoryDisk !== 0 || countOnDisk !== count) refuse()
  if (count === 0xffff || size === 0xffffffff || offset === 0xffffffff) refuse()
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
    if (compressedSize === 0xffffffff || declaredSize === 0xffffffff) refuse()
    checkExtraFields(data, p + 46 + nameLength, extraLength)
    const name = bytes.subarray(p + 46, p + 46 + nameLength)

    if (headerAt + 30 > offset || data.getUint32(headerAt, true) !== LOCAL_SIGNATURE) refuse()
    const localFlags = data.getUint16(headerAt + 6, true)
    if (data.getUint16(headerAt + 8, true) !== method || (localFlags & ENCRYPTED_FLAGS)) refuse()
    if (!(localFlags & DATA_DESCRIPTOR_FLAG)) {
      if (data.getUint32(headerAt + 18, true) !== compressedSize || data.getUint32(headerAt + 22, true) !== declaredSize) refuse()
    }
    const localNameLength = data.getUint16(headerAt + 26, true)
    const localExtraLength = data.getUint16(headerAt + 28, true)
    const start = headerAt + 30 + localNameLength + localExtraLength
    if (start + compressedSize > offset) refuse()
    if (!sameBytes(bytes.subarray(headerAt + 30, headerAt + 30 + localNameLength), name)) refuse()
    checkExtraFields(data, headerAt + 30 + localNameLength, localExtraLength)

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
