import { constants, deflateRawSync } from 'node:zlib'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { utils, write } from '@e965/xlsx'
import { checkZipContainer } from './zipContainer'
import { inflatedLength } from './unpackedSize'
import { directoryOf, withEndRecord, writeZip, zip64Extra } from '../tests/testZip'
import { readZipDirectory } from './zipReader'

// A deflate stream of `mebibytes` MiB of zeros, about 1 KiB per MiB: one
// flushed block repeated, then the final empty block.
function zeroBomb(mebibytes: number): Uint8Array {
  const block = deflateRawSync(Buffer.alloc(1024 * 1024), { finishFlush: constants.Z_SYNC_FLUSH })
  const out = new Uint8Array(block.length * mebibytes + 2)
  for (let i = 0; i < mebibytes; i++) out.set(block, i * block.length)
  out.set([3, 0], block.length * mebibytes)
  return out
}

const deflated = (text: string) => new Uint8Array(deflateRawSync(Buffer.from(text)))
const documentXml = '<w:document>' + '<w:p><w:r><w:t>Hello</w:t></w:r></w:p>'.repeat(200) + '</w:document>'

const asDocument = { copiesTailPerEntry: false }
const asWorkbook = { copiesTailPerEntry: true }

// Counts what every inflater of the page produces.
const RealDecompressionStream = globalThis.DecompressionStream
let inflated = 0
class CountingDecompressionStream {
  readonly writable: WritableStream<BufferSource>
  readonly readable: ReadableStream<Uint8Array>
  constructor(format: CompressionFormat) {
    const stream = new RealDecompressionStream(format)
    this.writable = stream.writable
    this.readable = stream.readable.pipeThrough(
      new TransformStream<Uint8Array, Uint8Array>({
        transform(chunk, controller) {
          inflated += chunk.byteLength
          controller.enqueue(chunk)
        },
      }),
    )
  }
}
beforeEach(() => {
  inflated = 0
  globalThis.DecompressionStream = CountingDecompressionStream as unknown as typeof DecompressionStream
})
afterEach(() => {
  globalThis.DecompressionStream = RealDecompressionStream
})

describe('checkZipContainer counts what the entries really inflate to', () => {
  it.each([
    [
      'a 408 KB document whose main part declares 1,000 bytes and inflates to 400 MiB',
      () => writeZip([
        { name: '[Content_Types].xml', data: deflated('<Types/>') },
        { name: 'word/document.xml', data: zeroBomb(400), declaredSize: 1000 },
      ]),
      'PREVIEW_TOO_LARGE',
    ],
    [
      'a workbook whose sheet declares 0 bytes and inflates to 30 MiB',
      () => writeZip([
        { name: 'xl/workbook.xml', data: deflated('<workbook/>') },
        { name: 'xl/worksheets/sheet1.xml', data: zeroBomb(30), declaredSize: 0 },
      ]),
      'PREVIEW_TOO_LARGE',
    ],
    [
      // The spreadsheet reader inflates to the end of the stream, past the declared length.
      'an entry whose declared compressed size cuts its stream short',
      () => writeZip([{ name: 'xl/worksheets/sheet1.xml', data: zeroBomb(30), declaredSize: 0, declaredCompressedSize: 100 }]),
      '压缩文档已损坏',
    ],
    [
      'a document with honest sizes',
      () => writeZip([
        { name: 'word/document.xml', data: deflated(documentXml) },
        { name: 'word/media/image1.png', data: new Uint8Array(300), stored: true },
      ]),
      null,
    ],
    [
      'more than 256 MiB declared, from 3 MiB',
      () => writeZip([
        { name: 'xl/a.xml', data: new Uint8Array(3 * 2 ** 20), stored: true },
        { name: 'xl/b.xml', data: deflated('<x/>'), declaredSize: 270 * 2 ** 20 },
      ]),
      'PREVIEW_TOO_LARGE',
    ],
    [
      'a ratio above 100:1 declared',
      () => writeZip([{ name: 'xl/sheet.xml', data: deflated('<x/>'), declaredSize: 3_000_000 }]),
      'PREVIEW_TOO_LARGE',
    ],
    [
      'a workbook as the spreadsheet library writes it',
      () => {
        const book = utils.book_new()
        utils.book_append_sheet(book, utils.aoa_to_sheet([['name', 'qty'], ['reel', 12]]), 'Sheet1')
        return new Uint8Array(write(book, { type: 'array', bookType: 'xlsx', compression: true }) as ArrayBuffer)
      },
      null,
    ],
  ])('%s', async (_label, build, refusal) => {
    const result = checkZipContainer(build(), asDocument)
    if (refusal === null) await expect(result).resolves.toBeInstanceOf(Uint8Array)
    else await expect(result).rejects.toThrow(refusal)
    // The inflaters stop soon after the limit.
    expect(inflated).toBeLessThan(257 * 2 ** 20)
  })

  it('stops inflating once the count passes the limit', async () => {
    const limit = 4 * 1024 * 1024
    const counted = await inflatedLength(zeroBomb(2048), limit)
    expect(counted).toBeGreaterThan(limit)
    expect(counted).toBeLessThan(limit + 2 * 1024 * 1024)
  })
})

// Archives the readers would read otherwise than a plain walk of the counted
// directory; each hides a 300 MiB part behind its quirk. None may reach a
// reader: each is refused before a byte is inflated.
describe('checkZipContainer refuses archives whose structure the readers read their own way', () => {
  const types = () => ({ name: '[Content_Types].xml', data: deflated('<Types/>') })
  const bomb = () => ({ name: 'word/document.xml', data: zeroBomb(300) })
  const three = () => writeZip([types(), { name: 'word/styles.xml', data: deflated('<w:styles/>') }, bomb()])
  const UNSUPPORTED = '压缩文档结构不受支持'

  it.each([
    ['an end record that counts 0 entries', () => withEndRecord(three(), { diskCount: 0, count: 0 }), UNSUPPORTED],
    ['an end record that counts 2 of 3 headers', () => withEndRecord(three(), { diskCount: 2, count: 2 }), UNSUPPORTED],
    ['counts that disagree: 3 on this disk, 2 in all', () => withEndRecord(three(), { count: 2 }), UNSUPPORTED],
    ['counts that disagree: 2 on this disk, 3 in all', () => withEndRecord(three(), { diskCount: 2 }), UNSUPPORTED],
    [
      'a directory larger than its headers',
      () => {
        const zip = three()
        const { size, offset } = directoryOf(zip)
        return withEndRecord(zip, { size: size + 46, offset: offset - 46 })
      },
      UNSUPPORTED,
    ],
    [
      'a ZIP64 field declaring 1 GiB though the 32-bit sizes are not saturated',
      () => writeZip([types(), { name: 'xl/worksheets/sheet1.xml', data: deflated('<worksheet/>'), centralExtra: zip64Extra(2 ** 30) }]),
      UNSUPPORTED,
    ],
    [
      'a ZIP64 field in a local header only, declaring 1 GiB beside the real 32-bit sizes',
      () => writeZip([types(), { name: 'xl/worksheets/sheet1.xml', data: deflated('<worksheet/>'), localExtra: zip64Extra(2 ** 30) }]),
      UNSUPPORTED,
    ],
    ['a local header naming another part', () => writeZip([types(), { ...bomb(), localName: 'word/other.xml' }]), UNSUPPORTED],
    ['more bytes after the end record than a comment may take', () => concat2(three(), new Uint8Array(64 * 1024 + 1)), UNSUPPORTED],
    ['bytes before the archive', () => concat2(new Uint8Array(10), three()), '压缩文档已损坏'],
    ['a deflated entry without data', () => writeZip([types(), { name: 'word/document.xml', data: new Uint8Array(0) }]), UNSUPPORTED],
    [
      'more than 2,000 entries',
      () => writeZip(Array.from({ length: 2001 }, (_, i) => ({ name: `xl/p${i}.xml`, data: new Uint8Array(1), stored: true }))),
      'PREVIEW_TOO_LARGE',
    ],
  ])('%s', async (_label, build, refusal) => {
    await expect(checkZipContainer(build(), asDocument)).rejects.toThrow(refusal)
    expect(inflated).toBe(0)
  })
})

function concat2(a: Uint8Array, b: Uint8Array): Uint8Array {
  const out = new Uint8Array(a.byteLength + b.byteLength)
  out.set(a)
  out.set(b, a.byteLength)
  return out
}

describe('the archive the readers get', () => {
  it('holds only the checked entries, with fresh headers and the sizes the check counted', async () => {
    const documentBytes = new TextEncoder().encode(documentXml)
    const timestamp = new Uint8Array([0x55, 0x54, 5, 0, 1, 0, 0, 0, 0])
    const original = writeZip([
      { name: 'word/document.xml', data: deflated(documentXml), declaredSize: 10, centralExtra: timestamp, localExtra: timestamp },
      { name: 'word/media/image1.png', data: new Uint8Array(300), stored: true },
    ])
    const rebuilt = await checkZipContainer(original, asDocument)
    const { entries } = await readZipDirectory(rebuilt.byteLength, async (start, end) => rebuilt.subarray(start, end + 1))
    expect(entries.map((e) => [e.path, e.size]).sort()).toEqual([
      ['word/document.xml', documentBytes.byteLength],
      ['word/media/image1.png', 300],
    ])
    // No extra field in any header.
    const data = new DataView(rebuilt.buffer, rebuilt.byteOffset)
    for (let p = 0; p + 4 <= rebuilt.byteLength; p++) {
      const signature = data.getUint32(p, true)
      if (signature === 0x04034b50) expect(data.getUint16(p + 28, true)).toBe(0)
      if (signature === 0x02014b50) expect(data.getUint16(p + 30, true)).toBe(0)
    }
    // The rebuilt archive passes the check unchanged.
    expect(await checkZipContainer(rebuilt, asDocument)).toEqual(rebuilt)
    // A line break after the end record is not passed on.
    expect(await checkZipContainer(concat2(original, new Uint8Array([0x0d, 0x0a])), asDocument)).toEqual(rebuilt)
  })

  // Only the UTF-8 flag is the entry's own: a data descriptor or encoder
  // options describe the original's bytes, not the ones written here.
  it('carries only the UTF-8 flag of the original headers', async () => {
    const original = writeZip([
      { name: 'word/document.xml', data: deflated(documentXml), flags: 0x0802, dataDescriptor: true },
      { name: 'word/styles.xml', data: deflated('<w:styles/>'), flags: 0x0004, dataDescriptor: true },
      { name: 'word/media/image1.png', data: new Uint8Array(300), stored: true, flags: 0x0800 },
    ])
    const rebuilt = await checkZipContainer(original, asDocument)
    const data = new DataView(rebuilt.buffer, rebuilt.byteOffset)
    const flags: Record<string, number[]> = {}
    const nameAt = (at: number, length: number) => new TextDecoder().decode(rebuilt.subarray(at, at + length))
    for (let p = 0; p + 4 <= rebuilt.byteLength; p++) {
      const signature = data.getUint32(p, true)
      if (signature === 0x04034b50) (flags[nameAt(p + 30, data.getUint16(p + 26, true))] ??= []).push(data.getUint16(p + 6, true))
      if (signature === 0x02014b50) (flags[nameAt(p + 46, data.getUint16(p + 28, true))] ??= []).push(data.getUint16(p + 8, true))
    }
    expect(flags).toEqual({
      'word/document.xml': [0x0800, 0x0800],
      'word/styles.xml': [0, 0],
      'word/media/image1.png': [0x0800, 0x0800],
    })
  })

  // The spreadsheet reader copies the rest of the archive for each deflated
  // entry: 1,500 entries of 1 KiB would copy over a gigabyte.
  it('is refused to the spreadsheet reader when its copies of the archive would pass 256 MiB', async () => {
    const random = new Uint8Array(1024)
    const entries = Array.from({ length: 1500 }, (_, i) => {
      for (let j = 0; j < random.length; j++) random[j] = (i * 7919 + j * 104729) % 251
      return { name: `xl/p${i}.xml`, data: new Uint8Array(deflateRawSync(random, { level: 0 })) }
    })
    const zip = writeZip(entries)
    await expect(checkZipContainer(zip, asWorkbook)).rejects.toThrow('PREVIEW_TOO_LARGE')
    await expect(checkZipContainer(zip, asDocument)).resolves.toBeInstanceOf(Uint8Array)
    const few = writeZip(entries.slice(0, 100))
    await expect(checkZipContainer(few, asWorkbook)).resolves.toBeInstanceOf(Uint8Array)
  })
})
