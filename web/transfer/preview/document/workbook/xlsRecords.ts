// What the spreadsheet package makes of a binary (BIFF) workbook, counted
// from its records before it reads them: the records it parses (a picture's
// drawing records it passes over), the cells it keeps (those in the rows it
// is told to read) and the shared strings it builds. The workbook stream is
// walked where it lies in the compound file, sector by sector. What the
// package is given is that stream alone, less the cells of rows it would
// not keep: it parses every record it is given, kept or not, and parsing is
// what a binary workbook costs the page most.

export interface XlsTally {
  /** Bytes of the records the package parses, with their continuations. */
  parsedBytes: number
  records: number
  /** Cells in the rows read: the package keeps an object for each. */
  cells: number
  /** Shared strings the package builds. */
  strings: number
}

// Record types the package has a parser for; it passes over the rest (and a
// continuation after a record it passes over), pictures and drawings among them.
const PARSED = new Set([
  0x0000, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0009, 0x000a, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017, 0x0018, 0x0019, 0x001c, 0x001e,
  0x0021, 0x0022, 0x0023, 0x0025, 0x002a, 0x002b, 0x002f, 0x0031, 0x0032, 0x0033, 0x003d, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0055, 0x005c, 0x005d,
  0x0063, 0x007d, 0x007f, 0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x008c, 0x008d, 0x008f, 0x0092, 0x009c, 0x00a0, 0x00a1, 0x00bd, 0x00be, 0x00c1,
  0x00ca, 0x00d6, 0x00da, 0x00dd, 0x00e0, 0x00e1, 0x00e2, 0x00e5, 0x00fc, 0x00fd, 0x00ff, 0x013d, 0x0160, 0x0161, 0x01ae, 0x01af, 0x01b6, 0x01b8, 0x01ba,
  0x01bc, 0x01c0, 0x01c1, 0x01c2, 0x0200, 0x0201, 0x0203, 0x0204, 0x0205, 0x0206, 0x0207, 0x0208, 0x0209, 0x0218, 0x0221, 0x0223, 0x0225, 0x023e, 0x0243,
  0x027e, 0x0406, 0x0409, 0x041e, 0x0443, 0x04bc, 0x0800, 0x0809, 0x0867, 0x087c, 0x087d, 0x088c, 0x0894, 0x0896, 0x089a, 0x089b, 0x08a3, 0x1026, 0x1044,
  0x105c,
])
const CONTINUES = new Set([0x003c, 0x043c, 0x0812, 0x0875, 0x087f])
// Records of one cell (their row first), and of several (MulRk: six bytes a cell).
const CELL = new Set([0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0203, 0x0204, 0x0205, 0x0206, 0x0406, 0x027e, 0x00fd, 0x00d6])
const MUL_RK = 0x00bd
const SST = 0x00fc
const BOF = new Set([0x0009, 0x0209, 0x0409, 0x0809])

const END_OF_CHAIN = 0xfffffffe

// A stream of the compound file, read in place through its sector chain.
interface Stream {
  size: number
  byte(at: number): number
}

function compoundStream(file: Uint8Array, names: string[]): Stream | null {
  const view = new DataView(file.buffer, file.byteOffset, file.byteLength)
  const u32 = (at: number) => (at + 4 <= file.length ? view.getUint32(at, true) : END_OF_CHAIN)
  const major = view.getUint16(0x1a, true)
  const sectorSize = major === 4 ? 4096 : 512
  const sectors = Math.max(0, Math.floor((file.length - sectorSize) / sectorSize) + 1)
  const sectorAt = (id: number) => (id + 1) * sectorSize
  // The FAT's own sectors: 109 in the header, the rest in a chain of DIFAT sectors.
  const fatSectors: number[] = []
  for (let i = 0; i < 109; i++) {
    const id = u32(0x4c + i * 4)
    if (id >= sectors) break
    fatSectors.push(id)
  }
  const perSector = sectorSize / 4
  for (let id = u32(0x44), steps = 0; id < sectors && steps <= sectors; steps++) {
    for (let i = 0; i < perSector - 1; i++) {
      const fat = u32(sectorAt(id) + i * 4)
      if (fat < sectors) fatSectors.push(fat)
    }
    id = u32(sectorAt(id) + (perSector - 1) * 4)
  }
  const next = (id: number) => {
    const fat = fatSectors[Math.floor(id / perSector)]
    return fat === undefined ? END_OF_CHAIN : u32(sectorAt(fat) + (id % perSector) * 4)
  }
  // A chain's sectors, at most one visit each.
  const chain = (start: number, most: number): number[] => {
    const ids: number[] = []
    for (let id = start; id < sectors && ids.length < most && ids.length <= sectors; id = next(id)) ids.push(id)
    return ids
  }
  const directory = chain(u32(0x30), sectors)
  if (directory.length === 0) return null
  let root: { start: number; size: number } | null = null
  let found: { start: number; size: number } | null = null
  for (const id of directory) {
    for (let at = sectorAt(id); at + 128 <= sectorAt(id) + sectorSize && at + 128 <= file.length; at += 128) {
      const type = file[at + 66]
      const entry = { start: u32(at + 116), size: u32(at + 120) }
      if (type === 5 && !root) root = entry
      if (type !== 2 || found) continue
      const length = Math.min(64, view.getUint16(at + 64, true))
      let name = ''
      for (let i = 0; i + 1 < length - 1; i += 2) name += String.fromCharCode(view.getUint16(at + i, true))
      if (names.includes(name.toLowerCase())) found = entry
    }
  }
  if (!found) return null
  const size = found.size
  if (size >= 4096) {
    const ids = chain(found.start, Math.ceil(size / sectorSize))
    const available = Math.min(size, ids.length * sectorSize)
    return { size: available, byte: (at) => file[sectorAt(ids[Math.floor(at / sectorSize)]) + (at % sectorSize)] ?? 0 }
  }
  // A small stream lies in the mini stream, in 64-byte pieces found through the mini FAT.
  if (!root) return null
  const container = chain(root.start, sectors)
  const miniFat = chain(u32(0x3c), sectors)
  const miniNext = (id: number) => {
    const sector = miniFat[Math.floor(id / perSector)]
    return sector === undefined ? END_OF_CHAIN : u32(sectorAt(sector) + (id % perSector) * 4)
  }
  const miniSectors = container.length * (sectorSize / 64)
  const pieces: number[] = []
  for (let id = found.start; id < miniSectors && pieces.length < Math.ceil(size / 64); id = miniNext(id)) pieces.push(id)
  const offsetOf = (piece: number) => sectorAt(container[Math.floor((piece * 64) / sectorSize)]) + ((piece * 64) % sectorSize)
  return { size: Math.min(size, pieces.length * 64), byte: (at) => file[offsetOf(pieces[Math.floor(at / 64)]) + (at % 64)] ?? 0 }
}

// The workbook stream of a compound file; null when there is none this can walk.
function workbookStream(file: Uint8Array): Stream | null {
  if (file.length < 512) return null
  try {
    return compoundStream(file, ['workbook', 'book'])
  } catch {
    // Not a compound file this can walk: the package finds out.
    return null
  }
}

const bytesStream = (bytes: Uint8Array): Stream => ({ size: bytes.length, byte: (at) => bytes[at] ?? 0 })

/** The records of a binary workbook's workbook stream, as the package will read them; null when it has none. */
export function xlsTally(file: Uint8Array, sheetRows: number): XlsTally | null {
  const stream = workbookStream(file)
  return stream && tallyOf(stream, sheetRows)
}

/** The same, of a workbook stream on its own (as `xlsRowsRead` gives it). */
export function xlsStreamTally(stream: Uint8Array, sheetRows: number): XlsTally {
  return tallyOf(bytesStream(stream), sheetRows)
}

function tallyOf(stream: Stream, sheetRows: number): XlsTally {
  const { size, byte } = stream
  const u16 = (at: number) => byte(at) | (byte(at + 1) << 8)
  const tally: XlsTally = { parsedBytes: 0, records: 0, cells: 0, strings: 0 }
  let depth = 0
  let parsing = false
  // The shared string table's count, and its bytes with their continuations.
  const table = { claimed: 0, bytes: 0 }
  // Strings: as many as the table says, as far as its bytes go (each at least three).
  const endTable = () => {
    tally.strings += Math.min(table.claimed, Math.floor(table.bytes / 3))
    table.claimed = table.bytes = 0
  }
  for (let at = 0; at + 4 <= size; ) {
    const type = u16(at)
    const length = u16(at + 2)
    const end = Math.min(size, at + 4 + length)
    if (BOF.has(type)) depth++
    else if (depth === 0) break
    if (CONTINUES.has(type)) {
      // Read along with the record before it, when that one is parsed.
      if (parsing) tally.parsedBytes += end - at
      table.bytes += table.claimed > 0 ? length : 0
    } else {
      endTable()
      parsing = PARSED.has(type)
      if (parsing) {
        tally.records++
        tally.parsedBytes += end - at
      }
      if (type === 0x000a) depth--
      // Cells of the rows read, in a sheet's own substream (not an embedded chart's).
      if (depth === 1 && (CELL.has(type) || type === MUL_RK) && length >= 2 && u16(at + 4) < sheetRows) {
        tally.cells += type === MUL_RK ? Math.max(0, Math.floor((length - 6) / 6)) : 1
      }
      if (type === SST && length >= 8) {
        table.claimed = u16(at + 8) + u16(at + 10) * 65536
        table.bytes = length - 8
      }
    }
    at = end
  }
  endTable()
  return tally
}

// Records that belong to the cell record before them: a formula's text
// result, shared and array formulas and data tables, continuations.
const ATTACHED = new Set([0x0207, 0x04bc, 0x0221, 0x0236, 0x003c])
// Records of a row's cells, their row first: the cells themselves, blanks, the row's own record.
const ROW_RECORDS = new Set([...CELL, MUL_RK, 0x00be, 0x0201, 0x0208, 0x0001])
const BOUND_SHEET = 0x0085
const FILE_PASS = 0x002f
const EOF = 0x000a

/**
 * The workbook stream as the package needs it to read `sheetRows` rows of
 * each sheet: the cells of later rows (and the records that belong to them)
 * left out, each sheet's position in the globals moved to match. The
 * package reads such a stream as it reads the file. Null when there is no
 * stream this can walk, when it is encrypted (its records' places are part
 * of the key), or when a sheet's position names no sheet.
 */
export function xlsRowsRead(file: Uint8Array, sheetRows: number): Uint8Array | null {
  const stream = workbookStream(file)
  if (!stream) return null
  const { size, byte } = stream
  const u16 = (at: number) => byte(at) | (byte(at + 1) << 8)
  // Kept records as [start, end) ranges of the stream, and where each substream began.
  const kept: number[] = []
  const moved = new Map<number, number>()
  let length = 0
  let depth = 0
  let substreams = 0
  let dropping = false
  for (let at = 0; at + 4 <= size; ) {
    const type = u16(at)
    const end = Math.min(size, at + 4 + u16(at + 2))
    if (BOF.has(type)) {
      if (depth === 0) {
        substreams++
        moved.set(at, length)
      }
      depth++
    } else if (depth === 0) break
    if (type === FILE_PASS) return null
    // Past the globals, in a sheet's own substream (not an embedded chart's).
    const cell = substreams > 1 && depth === 1 && ROW_RECORDS.has(type)
    if (cell) dropping = end - at >= 6 && u16(at + 4) >= sheetRows
    else if (!ATTACHED.has(type)) dropping = false
    if (!dropping) {
      kept.push(at, end)
      length += end - at
    }
    if (type === EOF) depth--
    at = end
  }
  const out = new Uint8Array(length)
  let to = 0
  for (let i = 0; i < kept.length; i += 2) {
    for (let at = kept[i]; at < kept[i + 1]; at++) out[to++] = byte(at)
  }
  // Each sheet's position, in the globals (which come first and keep their length).
  const view = new DataView(out.buffer)
  for (let at = 0; at + 4 <= out.length; ) {
    const type = view.getUint16(at, true)
    const recordLength = view.getUint16(at + 2, true)
    if (type === EOF) break
    if (type === BOUND_SHEET && recordLength >= 4) {
      const position = moved.get(view.getUint32(at + 4, true))
      if (position === undefined) return null
      view.setUint32(at + 4, position, true)
    }
    at += 4 + recordLength
  }
  return out
}
