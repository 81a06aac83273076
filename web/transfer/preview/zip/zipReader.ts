// Lists a remote zip archive from its tail and central directory, read by
// byte ranges; nothing is decompressed.
import { decodeText } from '../decodeText'
import { TOO_LARGE_CODE } from '../kinds'

export class ZipError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'ZipError'
  }
}

type RangeReader = (start: number, endInclusive: number) => Promise<Uint8Array>

export interface ZipEntry {
  path: string
  directory: boolean
  size: number
  compressedSize: number
  encrypted: boolean
  /** Local date-time as written by the archiver, or null. */
  modified: Date | null
}

interface ZipDirectory {
  entries: ZipEntry[]
  comment: string
}

const EOCD_SIGNATURE = 0x06054b50
const ZIP64_LOCATOR_SIGNATURE = 0x07064b50
const ZIP64_RECORD_SIGNATURE = 0x06064b50
const HEADER_SIGNATURE = 0x02014b50
const EOCD_SIZE = 22
const LONGEST_TAIL = EOCD_SIZE + 0xffff
const MAX_DIRECTORY_BYTES = 32 * 1024 * 1024

const NOT_A_ZIP = '不是有效的 zip 文件'
const BROKEN_DIRECTORY = '中央目录损坏'

const utf8Lenient = new TextDecoder('utf-8')

function view(bytes: Uint8Array): DataView {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
}

function u64(data: DataView, at: number): number {
  const value = data.getBigUint64(at, true)
  if (value > BigInt(Number.MAX_SAFE_INTEGER)) throw new ZipError('ZIP64 数值超出范围')
  return Number(value)
}

interface DirectoryLocation {
  count: number
  size: number
  offset: number
}

async function readZip64Location(
  tail: DataView,
  recordAt: number,
  read: RangeReader,
): Promise<DirectoryLocation> {
  const locatorAt = recordAt - 20
  if (locatorAt < 0 || tail.getUint32(locatorAt, true) !== ZIP64_LOCATOR_SIGNATURE) throw new ZipError('ZIP64 记录缺失')
  const recordOffset = u64(tail, locatorAt + 8)
  const record = await read(recordOffset, recordOffset + 55)
  if (record.byteLength < 56) throw new ZipError('ZIP64 记录损坏')
  const data = view(record)
  if (data.getUint32(0, true) !== ZIP64_RECORD_SIGNATURE) throw new ZipError('ZIP64 记录损坏')
  return { count: u64(data, 32), size: u64(data, 40), offset: u64(data, 48) }
}

function dosDate(date: number, time: number): Date | null {
  if (date === 0) return null
  const month = (date >> 5) & 0x0f
  const day = date & 0x1f
  if (month < 1 || month > 12 || day === 0) return null
  return new Date(1980 + (date >> 9), month - 1, day, time >> 11, (time >> 5) & 0x3f, (time & 0x1f) * 2)
}

// Most names are plain ASCII: no decoder (and no failed strict decode) needed.
function asciiName(bytes: Uint8Array): string | null {
  for (let i = 0; i < bytes.length; i++) if (bytes[i] >= 0x80) return null
  return String.fromCharCode.apply(null, bytes as unknown as number[])
}

function cachedDate(dates: Map<number, Date | null>, date: number, time: number): Date | null {
  const value = dosDate(date, time)
  dates.set(date * 65536 + time, value)
  return value
}

function cleanName(name: string): string {
  return name.includes('\\') || name.includes('//') ? name.replace(/\\/g, '/').replace(/\/{2,}/g, '/') : name
}

export interface CentralHeader {
  flags: number
  method: number
  time: number
  date: number
  crc: number
  compressedSize: number
  size: number
  nameLength: number
  extraLength: number
  diskStart: number
  localHeaderAt: number
  /** Where the next header starts. */
  next: number
}

/** The directory header at `p`, or null if it is not one or runs past `limit`. */
export function readCentralHeader(data: DataView, p: number, limit: number): CentralHeader | null {
  if (p + 46 > limit || data.getUint32(p, true) !== HEADER_SIGNATURE) return null
  const nameLength = data.getUint16(p + 28, true)
  const extraLength = data.getUint16(p + 30, true)
  const next = p + 46 + nameLength + extraLength + data.getUint16(p + 32, true)
  if (next > limit) return null
  return {
    flags: data.getUint16(p + 8, true),
    method: data.getUint16(p + 10, true),
    time: data.getUint16(p + 12, true),
    date: data.getUint16(p + 14, true),
    crc: data.getUint32(p + 16, true),
    compressedSize: data.getUint32(p + 20, true),
    size: data.getUint32(p + 24, true),
    nameLength,
    extraLength,
    diskStart: data.getUint16(p + 34, true),
    localHeaderAt: data.getUint32(p + 42, true),
    next,
  }
}

function parseEntries(directory: Uint8Array, count: number): ZipEntry[] {
  const data = view(directory)
  const entries: ZipEntry[] = []
  // Archivers stamp many entries with the same time: one Date each (never mutated).
  const dates = new Map<number, Date | null>()
  let p = 0
  for (let i = 0; i < count; i++) {
    const header = readCentralHeader(data, p, directory.byteLength)
    if (!header) throw new ZipError(BROKEN_DIRECTORY)
    const { flags, time, date, nameLength, extraLength, next: end } = header
    let { compressedSize, size } = header
    const nameBytes = directory.subarray(p + 46, p + 46 + nameLength)

    // The ZIP64 extra field holds the sizes whose 32-bit fields are saturated.
    let e = p + 46 + nameLength
    const extraEnd = e + extraLength
    while (e + 4 <= extraEnd) {
      const id = data.getUint16(e, true)
      const length = data.getUint16(e + 2, true)
      if (id === 1) {
        let f = e + 4
        const fieldEnd = Math.min(f + length, extraEnd)
        if (size === 0xffffffff && f + 8 <= fieldEnd) {
          size = u64(data, f)
          f += 8
        }
        if (compressedSize === 0xffffffff && f + 8 <= fieldEnd) compressedSize = u64(data, f)
        break
      }
      e += 4 + length
    }

    const raw = asciiName(nameBytes) ?? (flags & 0x800 ? utf8Lenient.decode(nameBytes) : decodeText(nameBytes))
    const name = cleanName(raw)
    const path = name.startsWith('/') || name.endsWith('/') ? name.replace(/^\/+|\/+$/g, '') : name
    if (path !== '') {
      entries.push({
        path,
        directory: name.endsWith('/'),
        size,
        compressedSize,
        encrypted: (flags & 1) !== 0,
        modified: dates.has(date * 65536 + time) ? dates.get(date * 65536 + time)! : cachedDate(dates, date, time),
      })
    }
    p = end
  }
  return entries
}

export async function readZipDirectory(archiveSize: number, read: RangeReader): Promise<ZipDirectory> {
  if (!Number.isFinite(archiveSize) || archiveSize < EOCD_SIZE) throw new ZipError(NOT_A_ZIP)
  const tailStart = Math.max(0, archiveSize - LONGEST_TAIL)
  const tailBytes = await read(tailStart, archiveSize - 1)
  const tail = view(tailBytes)

  // Backwards: the last record that fits with its comment wins.
  let at = -1
  for (let p = tailBytes.byteLength - EOCD_SIZE; p >= 0; p--) {
    if (tail.getUint32(p, true) === EOCD_SIGNATURE && p + EOCD_SIZE + tail.getUint16(p + 20, true) <= tailBytes.byteLength) {
      at = p
      break
    }
  }
  if (at < 0) throw new ZipError(NOT_A_ZIP)

  let location: DirectoryLocation = {
    count: tail.getUint16(at + 10, true),
    size: tail.getUint32(at + 12, true),
    offset: tail.getUint32(at + 16, true),
  }
  const commentLength = tail.getUint16(at + 20, true)
  const comment = decodeText(tailBytes.subarray(at + EOCD_SIZE, at + EOCD_SIZE + commentLength))
  if (location.count === 0xffff || location.size === 0xffffffff || location.offset === 0xffffffff) {
    location = await readZip64Location(tail, at, read)
  }
  if (location.size > MAX_DIRECTORY_BYTES) throw new Error(TOO_LARGE_CODE)
  if (location.offset + location.size > archiveSize) throw new ZipError('中央目录越界')

  let directory: Uint8Array
  if (location.offset >= tailStart) {
    const from = location.offset - tailStart
    directory = tailBytes.subarray(from, from + location.size)
  } else if (location.size === 0) {
    directory = new Uint8Array(0)
  } else {
    // One range for the whole directory: with the tail and the ZIP64 record,
    // an archive costs at most three reads.
    directory = await read(location.offset, location.offset + location.size - 1)
  }
  return { entries: parseEntries(directory, location.count), comment }
}

interface ArchiveItem {
  name: string
  path: string
  directory: boolean
  size: number
  encrypted: boolean
  modified: Date | null
  childCount: number
}

const naturalOrder = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })

/** The direct children of one folder ("" = the root), folders first, in natural name order. */
export function listArchiveFolder(entries: readonly ZipEntry[], folder: string): ArchiveItem[] {
  const prefix = folder === '' ? '' : folder + '/'
  const items = new Map<string, ArchiveItem>()
  for (const entry of entries) {
    if (!entry.path.startsWith(prefix) || entry.path === folder) continue
    const rest = entry.path.slice(prefix.length)
    if (rest === '') continue
    const slash = rest.indexOf('/')
    const nested = slash >= 0
    const name = nested ? rest.slice(0, slash) : rest
    const known = items.get(name)
    if (known) {
      if (nested) {
        known.childCount += 1
        if (!entry.directory) known.size += entry.size
      } else if (entry.directory) {
        known.modified = entry.modified
      }
      continue
    }
    items.set(name, {
      name,
      path: prefix + name,
      directory: nested || entry.directory,
      size: nested ? (entry.directory ? 0 : entry.size) : entry.directory ? 0 : entry.size,
      encrypted: entry.encrypted,
      modified: nested ? null : entry.modified,
      childCount: nested ? 1 : 0,
    })
  }
  return [...items.values()].sort((a, b) =>
    a.directory !== b.directory ? (a.directory ? -1 : 1) : naturalOrder.compare(a.name, b.name),
  )
}

/** Files in the whole archive and their uncompressed bytes. */
export function archiveSummary(entries: readonly ZipEntry[]): { count: number; size: number } {
  let count = 0
  let size = 0
  for (const entry of entries) {
    if (entry.directory) continue
    count += 1
    size += entry.size
  }
  return { count, size }
}
