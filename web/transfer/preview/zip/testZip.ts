// Zip archives for the tests, with real local headers and data.

import { concat } from '../testImages'

export interface ZipFixtureEntry {
  name: string
  /** The entry's data as written (deflated unless `stored`). */
  data: Uint8Array
  stored?: boolean
  /** The sizes the headers declare, when they lie. */
  declaredSize?: number
  declaredCompressedSize?: number
  /** Extra fields of the directory's and of the local header. */
  centralExtra?: Uint8Array
  localExtra?: Uint8Array
  /** The name the local header gives, when it differs. */
  localName?: string
}

// A zip with local headers, data, central directory and end record.
export function writeZip(entries: ZipFixtureEntry[]): Uint8Array {
  const enc = new TextEncoder()
  const locals: Uint8Array[] = []
  const centrals: Uint8Array[] = []
  let offset = 0
  for (const entry of entries) {
    const name = enc.encode(entry.name)
    const localName = entry.localName === undefined ? name : enc.encode(entry.localName)
    const localExtra = entry.localExtra ?? new Uint8Array(0)
    const centralExtra = entry.centralExtra ?? new Uint8Array(0)
    const method = entry.stored ? 0 : 8
    const compressed = entry.declaredCompressedSize ?? entry.data.length
    const size = entry.declaredSize ?? entry.data.length
    const local = new Uint8Array(30 + localName.length + localExtra.length + entry.data.length)
    const l = new DataView(local.buffer)
    l.setUint32(0, 0x04034b50, true)
    l.setUint16(8, method, true)
    l.setUint32(18, compressed, true)
    l.setUint32(22, size, true)
    l.setUint16(26, localName.length, true)
    l.setUint16(28, localExtra.length, true)
    local.set(localName, 30)
    local.set(localExtra, 30 + localName.length)
    local.set(entry.data, 30 + localName.length + localExtra.length)
    const central = new Uint8Array(46 + name.length + centralExtra.length)
    const c = new DataView(central.buffer)
    c.setUint32(0, 0x02014b50, true)
    c.setUint16(10, method, true)
    c.setUint32(20, compressed, true)
    c.setUint32(24, size, true)
    c.setUint16(28, name.length, true)
    c.setUint16(30, centralExtra.length, true)
    c.setUint32(42, offset, true)
    central.set(name, 46)
    central.set(centralExtra, 46 + name.length)
    locals.push(local)
    centrals.push(central)
    offset += local.length
  }
  const directorySize = centrals.reduce((n, p) => n + p.length, 0)
  const end = new Uint8Array(22)
  const e = new DataView(end.buffer)
  e.setUint32(0, 0x06054b50, true)
  e.setUint16(8, entries.length, true)
  e.setUint16(10, entries.length, true)
  e.setUint32(12, directorySize, true)
  e.setUint32(16, offset, true)
  return concat([...locals, ...centrals, end])
}

/** A ZIP64 extra field holding `size` as the uncompressed size. */
export function zip64Extra(size: number): Uint8Array {
  const field = new Uint8Array(12)
  const f = new DataView(field.buffer)
  f.setUint16(0, 0x0001, true)
  f.setUint16(2, 8, true)
  f.setBigUint64(4, BigInt(size), true)
  return field
}

/** Rewrites fields of the end record (the archive has no comment). */
export function withEndRecord(zip: Uint8Array, fields: { diskCount?: number; count?: number; size?: number; offset?: number }): Uint8Array {
  const out = zip.slice()
  const e = new DataView(out.buffer, out.byteLength - 22)
  if (fields.diskCount !== undefined) e.setUint16(8, fields.diskCount, true)
  if (fields.count !== undefined) e.setUint16(10, fields.count, true)
  if (fields.size !== undefined) e.setUint32(12, fields.size, true)
  if (fields.offset !== undefined) e.setUint32(16, fields.offset, true)
  return out
}

/** The end record's directory size and offset. */
export function directoryOf(zip: Uint8Array): { size: number; offset: number } {
  const e = new DataView(zip.buffer, zip.byteOffset + zip.byteLength - 22)
  return { size: e.getUint32(12, true), offset: e.getUint32(16, true) }
}
