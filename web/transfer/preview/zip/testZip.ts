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
}

// A zip with local headers, data, central directory and end record.
export function writeZip(entries: ZipFixtureEntry[]): Uint8Array {
  const enc = new TextEncoder()
  const locals: Uint8Array[] = []
  const centrals: Uint8Array[] = []
  let offset = 0
  for (const entry of entries) {
    const name = enc.encode(entry.name)
    const method = entry.stored ? 0 : 8
    const compressed = entry.declaredCompressedSize ?? entry.data.length
    const size = entry.declaredSize ?? entry.data.length
    const local = new Uint8Array(30 + name.length + entry.data.length)
    const l = new DataView(local.buffer)
    l.setUint32(0, 0x04034b50, true)
    l.setUint16(8, method, true)
    l.setUint32(18, compressed, true)
    l.setUint32(22, size, true)
    l.setUint16(26, name.length, true)
    local.set(name, 30)
    local.set(entry.data, 30 + name.length)
    const central = new Uint8Array(46 + name.length)
    const c = new DataView(central.buffer)
    c.setUint32(0, 0x02014b50, true)
    c.setUint16(10, method, true)
    c.setUint32(20, compressed, true)
    c.setUint32(24, size, true)
    c.setUint16(28, name.length, true)
    c.setUint32(42, offset, true)
    central.set(name, 46)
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
