import { constants, deflateRawSync } from 'node:zlib'
import { describe, expect, it } from 'vitest'
import { utils, write } from '@e965/xlsx'
import { checkZipContainer } from './zipContainer'
import { inflatedLength } from './unpackedSize'
import { writeZip } from './testZip'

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
