// Writes the archive the document readers get: only the checked entries, with
// fresh headers, directory and end record of our own (no ZIP64, no extra
// fields, no comment, one count), so whatever a reader's quirks, it can only
// find what the check counted.
import { DEFLATED, UTF8_FLAG, type StrictEntry } from './strictZip'

export interface CheckedEntry extends StrictEntry {
  /** What the entry's data really unpacks to, as counted by the check. */
  size: number
}

export interface RebuiltZip {
  bytes: Uint8Array
  /**
   * The bytes a reader copies if it takes the rest of the archive from each
   * deflated entry's data on (the spreadsheet reader does).
   */
  tailCopies: number
}

const LOCAL_HEADER = 30
const CENTRAL_HEADER = 46
const END_SIZE = 22

// Flags to name length: the same fields in the same order in both headers.
function writeSharedFields(data: DataView, at: number, entry: CheckedEntry): void {
  data.setUint16(at, entry.flags & UTF8_FLAG, true)
  data.setUint16(at + 2, entry.method, true)
  data.setUint16(at + 4, entry.time, true)
  data.setUint16(at + 6, entry.date, true)
  data.setUint32(at + 8, entry.crc, true)
  data.setUint32(at + 12, entry.data.byteLength, true)
  data.setUint32(at + 16, entry.size, true)
  data.setUint16(at + 20, entry.name.byteLength, true)
}

export function rebuildZip(checked: readonly CheckedEntry[]): RebuiltZip {
  // Largest data first: a reader that copies the rest of the archive per
  // entry then copies the large parts the fewest times.
  const entries = [...checked].sort((a, b) => b.data.byteLength - a.data.byteLength)
  let localBytes = 0
  let directoryBytes = 0
  for (const entry of entries) {
    localBytes += LOCAL_HEADER + entry.name.byteLength + entry.data.byteLength
    directoryBytes += CENTRAL_HEADER + entry.name.byteLength
  }
  const total = localBytes + directoryBytes + END_SIZE
  const bytes = new Uint8Array(total)
  const data = new DataView(bytes.buffer)
  let local = 0
  let central = localBytes
  let tailCopies = 0
  for (const entry of entries) {
    data.setUint32(local, 0x04034b50, true)
    data.setUint16(local + 4, 20, true)
    writeSharedFields(data, local + 6, entry)
    bytes.set(entry.name, local + LOCAL_HEADER)
    const start = local + LOCAL_HEADER + entry.name.byteLength
    bytes.set(entry.data, start)
    if (entry.method === DEFLATED) tailCopies += total - start

    data.setUint32(central, 0x02014b50, true)
    data.setUint16(central + 4, 20, true)
    data.setUint16(central + 6, 20, true)
    writeSharedFields(data, central + 8, entry)
    data.setUint32(central + 42, local, true)
    bytes.set(entry.name, central + CENTRAL_HEADER)

    local = start + entry.data.byteLength
    central += CENTRAL_HEADER + entry.name.byteLength
  }
  const end = localBytes + directoryBytes
  data.setUint32(end, 0x06054b50, true)
  data.setUint16(end + 8, entries.length, true)
  data.setUint16(end + 10, entries.length, true)
  data.setUint32(end + 12, directoryBytes, true)
  data.setUint32(end + 16, localBytes, true)
  return { bytes, tailCopies }
}

let crcTable: Uint32Array | null = null

function crc32(data: Uint8Array): number {
  if (crcTable === null) {
    crcTable = new Uint32Array(256)
    for (let n = 0; n < 256; n++) {
      let c = n
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
      crcTable[n] = c >>> 0
    }
  }
  let crc = 0xffffffff
  for (let i = 0; i < data.length; i++) crc = crcTable[(crc ^ data[i]) & 0xff] ^ (crc >>> 8)
  return (crc ^ 0xffffffff) >>> 0
}

/** The entry with other content of our own, stored as it is. */
function storedEntry(entry: CheckedEntry, data: Uint8Array): CheckedEntry {
  return { ...entry, method: 0, data, size: data.byteLength, declaredSize: data.byteLength, crc: crc32(data) }
}

/**
 * The checked archive with some entries' content (by name) replaced by our
 * own, stored; the archive itself when none is.
 */
export function rebuiltWith(archive: Uint8Array, entries: readonly CheckedEntry[], replaced: ReadonlyMap<string, Uint8Array>): Uint8Array {
  if (replaced.size === 0) return archive
  const names = new TextDecoder('latin1')
  return rebuildZip(
    entries.map((entry) => {
      const data = replaced.get(names.decode(entry.name))
      return data === undefined ? entry : storedEntry(entry, data)
    }),
  ).bytes
}
