// Zip archives for the tests, with real local headers and data.

import { concat } from './testImages'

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
  /** A method other than the one `stored` picks, in both headers. */
  method?: number
  /** Flags of both headers, and of the local header when they differ. */
  flags?: number
  localFlags?: number
  localMethod?: number
  /** The local header's sizes, when they differ from the directory's. */
  localCompressedSize?: number
  localSize?: number
  /** Where the directory says the local header is, when it lies. */
  localHeaderAt?: number
  localSignature?: number
  /** Sizes after the data instead of in the local header (flag bit 3). */
  dataDescriptor?: boolean
  /**
   * A 16-byte ZIP64 field in the local header only: zeros beside the real
   * 32-bit sizes ('placeholder'), or the real sizes behind saturated 32-bit
   * ones ('sizes').
   */
  localZip64?: 'placeholder' | 'sizes'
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
    const method = entry.method ?? (entry.stored ? 0 : 8)
    const compressed = entry.declaredCompressedSize ?? entry.data.length
    const size = entry.declaredSize ?? entry.data.length
    const flags = (entry.flags ?? 0) | (entry.dataDescriptor ? 8 : 0)
    let localSizes = [entry.localCompressedSize ?? compressed, entry.localSize ?? size]
    let localExtra = entry.localExtra ?? new Uint8Array(0)
    if (entry.localZip64 === 'placeholder') localExtra = zip64Extra(0, 0)
    if (entry.localZip64 === 'sizes') {
      localExtra = zip64Extra(size, compressed)
      localSizes = [0xffffffff, 0xffffffff]
    }
    if (entry.dataDescriptor) localSizes = [entry.localCompressedSize ?? 0, entry.localSize ?? 0]
    const centralExtra = entry.centralExtra ?? new Uint8Array(0)
    const descriptor = new Uint8Array(entry.dataDescriptor ? 16 : 0)
    if (entry.dataDescriptor) {
      const d = new DataView(descriptor.buffer)
      d.setUint32(0, 0x08074b50, true)
      d.setUint32(8, compressed, true)
      d.setUint32(12, size, true)
    }
    const local = new Uint8Array(30 + localName.length + localExtra.length + entry.data.length + descriptor.length)
    const l = new DataView(local.buffer)
    l.setUint32(0, entry.localSignature ?? 0x04034b50, true)
    l.setUint16(6, entry.localFlags ?? flags, true)
    l.setUint16(8, entry.localMethod ?? method, true)
    l.setUint32(18, localSizes[0], true)
    l.setUint32(22, localSizes[1], true)
    l.setUint16(26, localName.length, true)
    l.setUint16(28, localExtra.length, true)
    local.set(localName, 30)
    local.set(localExtra, 30 + localName.length)
    local.set(entry.data, 30 + localName.length + localExtra.length)
    local.set(descriptor, 30 + localName.length + localExtra.length + entry.data.length)
    const central = new Uint8Array(46 + name.length + centralExtra.length)
    const c = new DataView(central.buffer)
    c.setUint32(0, 0x02014b50, true)
    c.setUint16(8, flags, true)
    c.setUint16(10, method, true)
    c.setUint32(20, compressed, true)
    c.setUint32(24, size, true)
    c.setUint16(28, name.length, true)
    c.setUint16(30, centralExtra.length, true)
    c.setUint32(42, entry.localHeaderAt ?? offset, true)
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

/** A ZIP64 extra field holding `values` (uncompressed size, compressed size, offset). */
export function zip64Extra(...values: number[]): Uint8Array {
  const field = new Uint8Array(4 + 8 * values.length)
  const f = new DataView(field.buffer)
  f.setUint16(0, 0x0001, true)
  f.setUint16(2, 8 * values.length, true)
  values.forEach((value, i) => f.setBigUint64(4 + 8 * i, BigInt(value), true))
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
