import { describe, expect, it } from 'vitest'
import { archiveSummary, listArchiveFolder, readZipDirectory, ZipError, type ZipEntry } from './zipReader'
import { concat } from '../tests/testImages'

// A minimal archive writer: local headers without data, a central directory
// and the end record; enough for a reader that never decompresses.
interface FixtureEntry {
  name: string | Uint8Array
  size?: number
  flags?: number
  date?: number
  time?: number
  zip64Size?: number
}

const enc = new TextEncoder()

function header(entry: FixtureEntry, offset: number): Uint8Array {
  const name = typeof entry.name === 'string' ? enc.encode(entry.name) : entry.name
  const extra = entry.zip64Size !== undefined ? 12 : 0
  const out = new Uint8Array(46 + name.length + extra)
  const d = new DataView(out.buffer)
  d.setUint32(0, 0x02014b50, true)
  d.setUint16(8, entry.flags ?? 0x800, true)
  d.setUint16(12, entry.time ?? 0, true)
  d.setUint16(14, entry.date ?? 0x5a21, true)
  const size = entry.zip64Size !== undefined ? 0xffffffff : (entry.size ?? 0)
  d.setUint32(20, size, true)
  d.setUint32(24, size, true)
  d.setUint16(28, name.length, true)
  d.setUint16(30, extra, true)
  d.setUint32(42, offset, true)
  out.set(name, 46)
  if (entry.zip64Size !== undefined) {
    d.setUint16(46 + name.length, 1, true)
    d.setUint16(48 + name.length, 8, true)
    d.setBigUint64(50 + name.length, BigInt(entry.zip64Size), true)
  }
  return out
}


function buildZip(entries: FixtureEntry[], { comment = new Uint8Array(0), zip64 = false, padding = 0 } = {}): Uint8Array {
  const body = new Uint8Array(padding)
  const directory = concat(entries.map((e) => header(e, 0)))
  const dirOffset = body.length
  const parts = [body, directory]
  let at = dirOffset + directory.length
  if (zip64) {
    const record = new Uint8Array(56)
    const r = new DataView(record.buffer)
    r.setUint32(0, 0x06064b50, true)
    r.setBigUint64(32, BigInt(entries.length), true)
    r.setBigUint64(40, BigInt(directory.length), true)
    r.setBigUint64(48, BigInt(dirOffset), true)
    const locator = new Uint8Array(20)
    const l = new DataView(locator.buffer)
    l.setUint32(0, 0x07064b50, true)
    l.setBigUint64(8, BigInt(at), true)
    parts.push(record, locator)
    at += 76
  }
  const end = new Uint8Array(22)
  const e = new DataView(end.buffer)
  e.setUint32(0, 0x06054b50, true)
  e.setUint16(10, zip64 ? 0xffff : entries.length, true)
  e.setUint32(12, zip64 ? 0xffffffff : directory.length, true)
  e.setUint32(16, zip64 ? 0xffffffff : dirOffset, true)
  e.setUint16(20, comment.length, true)
  parts.push(end, comment)
  return concat(parts)
}

function reader(bytes: Uint8Array) {
  const reads: [number, number][] = []
  const read = async (start: number, end: number) => {
    reads.push([start, end])
    if (start < 0 || end >= bytes.length || end < start) throw new Error(`bad range ${start}-${end}`)
    return bytes.slice(start, end + 1)
  }
  return { read, reads }
}

const paths = (entries: ZipEntry[]) => entries.map((e) => e.path)

describe('readZipDirectory', () => {
  it('reads a small archive in one range and decodes its fields', async () => {
    const zip = buildZip([
      { name: 'a/', date: 0 },
      { name: 'a\\b.txt', size: 10, date: (45 << 9) | (3 << 5) | 14, time: (13 << 11) | (5 << 5) | 7 },
      { name: 'secret.bin', size: 4, flags: 0x801 },
    ])
    const { read, reads } = reader(zip)
    const { entries, comment } = await readZipDirectory(zip.length, read)
    expect(reads).toEqual([[0, zip.length - 1]])
    expect(comment).toBe('')
    expect(entries.map(({ path, directory, size, encrypted }) => ({ path, directory, size, encrypted }))).toEqual([
      { path: 'a', directory: true, size: 0, encrypted: false },
      { path: 'a/b.txt', directory: false, size: 10, encrypted: false },
      { path: 'secret.bin', directory: false, size: 4, encrypted: true },
    ])
    expect(entries[0].modified).toBeNull()
    expect(entries[1].modified).toEqual(new Date(2025, 2, 14, 13, 5, 14))
  })

  it('reads names in GB18030 without the UTF-8 flag and UTF-8 with it', async () => {
    const gb = new Uint8Array([0xc4, 0xe3, 0xba, 0xc3, 0x2e, 0x74, 0x78, 0x74]) // 你好.txt
    const zip = buildZip([{ name: gb, flags: 0 }, { name: '报告.md', flags: 0x800 }, { name: 'Ω.txt', flags: 0 }])
    const { entries } = await readZipDirectory(zip.length, reader(zip).read)
    expect(paths(entries)).toEqual(['你好.txt', '报告.md', 'Ω.txt'])
  })

  it('takes the last end record whose comment fits, even when the comment mimics one', async () => {
    // A look-alike record whose own comment would run past the end does not fit.
    const fake = new Uint8Array(30)
    new DataView(fake.buffer).setUint32(4, 0x06054b50, true)
    new DataView(fake.buffer).setUint16(24, 100, true)
    const zip = buildZip([{ name: 'x.txt', size: 1 }], { comment: fake })
    const { entries, comment } = await readZipDirectory(zip.length, reader(zip).read)
    expect(paths(entries)).toEqual(['x.txt'])
    expect(comment.length).toBe(30)
  })

  it('follows the ZIP64 record and the 64-bit sizes of entries', async () => {
    const zip = buildZip([{ name: 'huge.mov', zip64Size: 5 * 2 ** 32 }, { name: 'small.txt', size: 3 }], { zip64: true })
    const { read, reads } = reader(zip)
    const { entries } = await readZipDirectory(zip.length, read)
    expect(entries.map((e) => e.size)).toEqual([5 * 2 ** 32, 3])
    expect(reads.length).toBe(2) // tail, then the 56-byte ZIP64 record
  })

  it('reads a directory outside the tail with one more range', async () => {
    const zip = buildZip([{ name: 'a.txt', size: 1 }], { padding: 70000 })
    const tailOnly = buildZip([{ name: 'a.txt', size: 1 }])
    // Directory at 70000, tail starts at size - 65557: the directory lies inside it.
    const { read, reads } = reader(zip)
    expect(paths((await readZipDirectory(zip.length, read)).entries)).toEqual(['a.txt'])
    expect(reads).toEqual([[zip.length - 65557, zip.length - 1]])
    // An archive shorter than the longest tail is read whole, from its first byte.
    const small = reader(tailOnly)
    expect(paths((await readZipDirectory(tailOnly.length, small.read)).entries)).toEqual(['a.txt'])
    expect(small.reads).toEqual([[0, tailOnly.length - 1]])
    const big = buildZip(Array.from({ length: 2000 }, (_, i) => ({ name: `folder/file-${i}.txt`, size: i })), { padding: 10 })
    const second = reader(big)
    const { entries } = await readZipDirectory(big.length, second.read)
    expect(entries.length).toBe(2000)
    expect(second.reads.length).toBe(2)
    expect(second.reads[1][0]).toBe(10)
  })

  it('reads a directory above 8 MiB in one range: three reads in all with ZIP64', async () => {
    // About 12 MB of directory: 150,000 entries of 80 bytes each.
    const count = 150000
    const big = buildZip(Array.from({ length: count }, (_, i) => ({ name: `d${i % 100}/${String(i).padStart(24, '0')}`, size: i })), { padding: 10, zip64: true })
    // Past the directory: the ZIP64 record (56 bytes) and locator (20), then the end record.
    const directoryEnd = big.length - 76 - 22
    const reads: [number, number][] = []
    let inFlight = 0
    let most = 0
    const read = async (start: number, end: number) => {
      reads.push([start, end])
      inFlight += 1
      most = Math.max(most, inFlight)
      await new Promise((resolve) => setTimeout(resolve, 1))
      inFlight -= 1
      return big.slice(start, end + 1)
    }
    const { entries } = await readZipDirectory(big.length, read)
    expect(entries.length).toBe(count)
    expect(entries[count - 1]).toMatchObject({ path: `d${(count - 1) % 100}/${String(count - 1).padStart(24, '0')}`, size: count - 1 })
    expect(reads).toEqual([
      [big.length - 65557, big.length - 1],
      [directoryEnd, directoryEnd + 55],
      [10, directoryEnd - 1],
    ])
    expect(most).toBe(1)
  }, 20000)

  it('fails a directory whose range comes back short', async () => {
    const zip = buildZip(Array.from({ length: 2000 }, (_, i) => ({ name: `folder/file-${i}.txt` })), { padding: 10 })
    let calls = 0
    const read = async (start: number, end: number) => {
      calls += 1
      // The tail is whole; the directory stops 1000 bytes early.
      return calls === 2 ? zip.slice(start, end - 1000) : zip.slice(start, end + 1)
    }
    await expect(readZipDirectory(zip.length, read)).rejects.toThrow('中央目录损坏')
    expect(calls).toBe(2)
  })

  it.each([
    ['an archive below 22 bytes', new Uint8Array(21), '不是有效的 zip 文件'],
    ['bytes without an end record', new Uint8Array(100), '不是有效的 zip 文件'],
    [
      'a truncated directory',
      (() => {
        const zip = buildZip([{ name: 'a.txt' }, { name: 'b.txt' }])
        new DataView(zip.buffer).setUint16(zip.length - 22 + 10, 3, true)
        return zip
      })(),
      '中央目录损坏',
    ],
    [
      'a directory beyond the archive',
      (() => {
        const zip = buildZip([{ name: 'a.txt' }])
        new DataView(zip.buffer).setUint32(zip.length - 22 + 16, 1000, true)
        return zip
      })(),
      '中央目录越界',
    ],
    [
      'a ZIP64 marker without its locator',
      (() => {
        const zip = buildZip([{ name: 'a.txt' }])
        new DataView(zip.buffer).setUint16(zip.length - 22 + 10, 0xffff, true)
        return zip
      })(),
      'ZIP64 记录缺失',
    ],
  ])('refuses %s', async (_label, bytes, message) => {
    const failure = readZipDirectory(bytes.length, reader(bytes).read)
    await expect(failure).rejects.toBeInstanceOf(ZipError)
    await expect(failure).rejects.toThrow(message)
  })

  it('refuses a size that is no number', async () => {
    await expect(readZipDirectory(Number.NaN, reader(new Uint8Array(0)).read)).rejects.toThrow('不是有效的 zip 文件')
  })

  it('answers PREVIEW_TOO_LARGE for a directory above 32 MiB, before reading it', async () => {
    const zip = buildZip([{ name: 'a.txt' }])
    const d = new DataView(zip.buffer)
    d.setUint32(zip.length - 22 + 12, 33 * 1024 * 1024, true)
    d.setUint32(zip.length - 22 + 16, 0, true)
    // A 40 MiB archive whose last bytes are the fixture's.
    const size = 40 * 1024 * 1024
    const reads: number[] = []
    const read = async (start: number, end: number) => {
      reads.push(start)
      const out = new Uint8Array(end - start + 1)
      out.set(zip, out.length - zip.length)
      return out
    }
    await expect(readZipDirectory(size, read)).rejects.toThrow('PREVIEW_TOO_LARGE')
    expect(reads.length).toBe(1)
  })
})

describe('listArchiveFolder', () => {
  const entries: ZipEntry[] = [
    { path: 'a', directory: true, size: 0, compressedSize: 0, encrypted: false, modified: new Date(2024, 0, 1) },
    { path: 'a/b', directory: true, size: 0, compressedSize: 0, encrypted: false, modified: null },
    { path: 'a/b/c.txt', directory: false, size: 10, compressedSize: 5, encrypted: false, modified: null },
    { path: 'file10.txt', directory: false, size: 1, compressedSize: 1, encrypted: false, modified: null },
    { path: 'd.txt', directory: false, size: 5, compressedSize: 5, encrypted: true, modified: null },
    { path: 'file9.txt', directory: false, size: 1, compressedSize: 1, encrypted: false, modified: null },
    { path: 'x/y.txt', directory: false, size: 2, compressedSize: 2, encrypted: false, modified: null },
  ]

  it('lists folders first, counts and sums what lies below, in natural order', () => {
    const root = listArchiveFolder(entries, '')
    expect(root.map((i) => [i.name, i.directory, i.childCount, i.size])).toEqual([
      ['a', true, 2, 10],
      ['x', true, 1, 2],
      ['d.txt', false, 0, 5],
      ['file9.txt', false, 0, 1],
      ['file10.txt', false, 0, 1],
    ])
    expect(root[0].modified).toEqual(new Date(2024, 0, 1))
    expect(root[2].encrypted).toBe(true)
    expect(listArchiveFolder(entries, 'a').map((i) => [i.path, i.childCount, i.size])).toEqual([['a/b', 1, 10]])
    expect(listArchiveFolder(entries, 'a/b').map((i) => i.path)).toEqual(['a/b/c.txt'])
    expect(archiveSummary(entries)).toEqual({ count: 5, size: 19 })
  })
})
