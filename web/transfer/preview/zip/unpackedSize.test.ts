import { constants, deflateRawSync } from 'node:zlib'
import { describe, expect, it } from 'vitest'
import { utils, write } from '@e965/xlsx'
import { checkZipContainer } from './zipContainer'
import { inflatedLength } from './unpackedSize'

// A deflate stream of `mebibytes` MiB of zeros, about 1 KiB per MiB: one
// flushed block repeated, then the final empty block.
function zeroBomb(mebibytes: number): Uint8Array {
  const block = deflateRawSync(Buffer.alloc(1024 * 1024), { finishFlush: constants.Z_SYNC_FLUSH })
  const out = new Uint8Array(block.length * mebibytes + 2)
  for (let i = 0; i < mebibytes; i++) out.set(block, i * block.length)
  out.set([3, 0], block.length * mebibytes)
  return out
}

interface Entry {
  name: string
  /** The entry's data as written (deflated unless `stored`). */
  data: Uint8Array
  stored?: boolean
  /** The sizes the headers declare, when they lie. */
  declaredSize?: number
  declaredCompressedSize?: number
}

// A zip with local headers, data, central directory and end record.
function writeZip(entries: Entry[]): Uint8Array {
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
  const parts = [...locals, ...centrals, end]
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0))
  let at = 0
  for (const part of parts) {
    out.set(part, at)
    at += part.length
  }
  return out
}

const deflated = (text: string) => new Uint8Array(deflateRawSync(Buffer.from(text)))
const documentXml = '<w:document>' + '<w:p><w:r><w:t>Hello</w:t></w:r></w:p>'.repeat(200) + '</w:document>'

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
      'a workbook as the spreadsheet library writes it',
      () => {
        const book = utils.book_new()
        utils.book_append_sheet(book, utils.aoa_to_sheet([['name', 'qty'], ['reel', 12]]), 'Sheet1')
        return new Uint8Array(write(book, { type: 'array', bookType: 'xlsx', compression: true }) as ArrayBuffer)
      },
      null,
    ],
  ])('%s', async (_label, build, refusal) => {
    const result = checkZipContainer(build())
    if (refusal === null) await expect(result).resolves.toBeUndefined()
    else await expect(result).rejects.toThrow(refusal)
  }, 30_000)

  it('stops inflating once the count passes the limit', async () => {
    const limit = 4 * 1024 * 1024
    const counted = await inflatedLength(zeroBomb(2048), limit)
    expect(counted).toBeGreaterThan(limit)
    expect(counted).toBeLessThan(limit + 2 * 1024 * 1024)
  }, 30_000)
})
