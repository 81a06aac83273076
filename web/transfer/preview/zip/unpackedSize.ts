// What a zip container really unpacks to. The sizes its directory declares
// may lie, and the document readers inflate each entry's data to the end of
// its deflate stream whatever the directory says; so every entry is inflated
// here, as a stream whose output is only counted, up to a limit.
import { ZipError } from './zipReader'

const END_SIGNATURE = 0x06054b50
const CENTRAL_SIGNATURE = 0x02014b50
const LOCAL_SIGNATURE = 0x04034b50
const END_SIZE = 22
const STORED = 0
const DEFLATED = 8
// Small input pieces: one piece of a crafted stream can inflate a thousand
// times over before the count is looked at again.
const INPUT_CHUNK = 4 * 1024

const BROKEN = '压缩文档已损坏'

interface EntryData {
  method: number
  encrypted: boolean
  /** The entry's data as the directory and its local header place it. */
  data: Uint8Array
}

/**
 * Bytes the raw deflate stream `data` inflates to; once the count passes
 * `limit` the inflater stops and the count so far (above the limit) is the
 * answer. A stream that is cut short or broken is refused.
 */
export async function inflatedLength(data: Uint8Array, limit: number): Promise<number> {
  if (data.byteLength === 0) return 0
  const stream = new DecompressionStream('deflate-raw')
  const writer = stream.writable.getWriter()
  const reader = stream.readable.getReader()
  const feeding = (async () => {
    for (let at = 0; at < data.byteLength; at += INPUT_CHUNK) {
      await writer.write(data.slice(at, Math.min(data.byteLength, at + INPUT_CHUNK)))
    }
    await writer.close()
  })()
  // Its failures reach the reader too; cancelling below also ends it.
  feeding.catch(() => undefined)
  let total = 0
  try {
    for (;;) {
      const { done, value } = await reader.read()
      if (done) return total
      total += value.byteLength
      if (total > limit) {
        await reader.cancel().catch(() => undefined)
        return total
      }
    }
  } catch {
    throw new ZipError(BROKEN)
  }
}

function lastEndRecord(bytes: Uint8Array, data: DataView): number {
  const lowest = Math.max(0, bytes.byteLength - END_SIZE - 0xffff)
  for (let p = bytes.byteLength - END_SIZE; p >= lowest; p--) {
    if (data.getUint32(p, true) === END_SIGNATURE) return p
  }
  throw new ZipError(BROKEN)
}

// The readers disagree on archives with extra bytes before the directory or
// with ZIP64 records; a document has neither, so such containers are refused
// rather than guessed at.
function entryData(bytes: Uint8Array): EntryData[] {
  const data = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  const end = lastEndRecord(bytes, data)
  const count = data.getUint16(end + 10, true)
  const size = data.getUint32(end + 12, true)
  const offset = data.getUint32(end + 16, true)
  if (count === 0xffff || offset + size !== end) throw new ZipError(BROKEN)
  const entries: EntryData[] = []
  let p = offset
  for (let i = 0; i < count; i++) {
    if (p + 46 > end || data.getUint32(p, true) !== CENTRAL_SIGNATURE) throw new ZipError(BROKEN)
    const flags = data.getUint16(p + 8, true)
    const method = data.getUint16(p + 10, true)
    const compressedSize = data.getUint32(p + 20, true)
    const headerAt = data.getUint32(p + 42, true)
    if (compressedSize === 0xffffffff || headerAt === 0xffffffff) throw new ZipError(BROKEN)
    p += 46 + data.getUint16(p + 28, true) + data.getUint16(p + 30, true) + data.getUint16(p + 32, true)

    if (headerAt + 30 > bytes.byteLength || data.getUint32(headerAt, true) !== LOCAL_SIGNATURE) throw new ZipError(BROKEN)
    if (data.getUint16(headerAt + 8, true) !== method) throw new ZipError(BROKEN)
    const localSize = data.getUint32(headerAt + 18, true)
    const start = headerAt + 30 + data.getUint16(headerAt + 26, true) + data.getUint16(headerAt + 28, true)
    if (start > bytes.byteLength) throw new ZipError(BROKEN)
    // A stored entry is copied by the length either header gives.
    const length = method === STORED ? Math.max(compressedSize, localSize) : compressedSize
    entries.push({
      method,
      encrypted: (flags & 1) !== 0,
      data: bytes.subarray(start, Math.min(bytes.byteLength, start + length)),
    })
  }
  return entries
}

/**
 * The bytes all entries of the container unpack to, counted as they inflate;
 * stops as soon as the total passes `limit` (the answer is then above it).
 */
export async function unpackedSize(bytes: Uint8Array, limit: number): Promise<number> {
  let total = 0
  for (const entry of entryData(bytes)) {
    if (entry.method === DEFLATED && !entry.encrypted) total += await inflatedLength(entry.data, limit - total)
    else total += entry.data.byteLength
    if (total > limit) return total
  }
  return total
}
