import { deflateRawSync } from 'node:zlib'
import { describe, expect, it } from 'vitest'
import { concat } from '../tests/testImages'
import { parseStrictZip } from './strictZip'
import { directoryOf, withEndRecord, writeZip, zip64Extra, type ZipFixtureEntry } from '../tests/testZip'

const deflated = (text: string) => new Uint8Array(deflateRawSync(Buffer.from(text)))
const UNSUPPORTED = '压缩文档结构不受支持'
const SATURATED = 0xffffffff

// Three honest parts; the stored picture comes last, right before the directory.
const parts = (): ZipFixtureEntry[] => [
  { name: '[Content_Types].xml', data: deflated('<Types/>') },
  { name: 'word/document.xml', data: deflated('<w:document><w:body/></w:document>') },
  { name: 'word/media/image1.png', data: new Uint8Array(40).fill(7), stored: true },
]
const base = () => writeZip(parts())
const documentPart = parts()[1]

/** The archive with `change` made to part `index` only. */
function changed(index: number, change: Partial<ZipFixtureEntry>): Uint8Array {
  return writeZip(parts().map((part, i) => (i === index ? { ...part, ...change } : part)))
}

/** The archive with `gap` between its directory and its end record, counted in the directory's size. */
function withGapBeforeEnd(gap: Uint8Array): Uint8Array {
  const zip = base()
  const end = withEndRecord(zip, { size: directoryOf(zip).size + gap.byteLength }).subarray(-22)
  return concat([zip.subarray(0, -22), gap, end])
}

// A ZIP64 locator as the last 20 bytes of the directory: the tail of an extra
// field of the last header, so that nothing but the locator is out of place.
function locatorAtDirectoryEnd(): Uint8Array {
  const field = new Uint8Array(24)
  const f = new DataView(field.buffer)
  f.setUint16(0, 0xcafe, true)
  f.setUint16(2, 20, true)
  f.setUint32(4, 0x07064b50, true)
  f.setUint32(12, 1, true)
  return changed(2, { centralExtra: field })
}

// Each archive breaks one rule of the strict check and nothing else, so that
// dropping any one rule lets its archive through (or fails it some other way).
describe('parseStrictZip: one archive per rule', () => {
  it.each<[string, () => Uint8Array, string | null]>([
    ['the archive every other row changes', base, null],

    // The end record and the directory.
    ['a saturated entry count', () => withEndRecord(base(), { diskCount: 0xffff, count: 0xffff }), UNSUPPORTED],
    // (Both refused as a directory that does not end at the end record.)
    ['a saturated directory size', () => withEndRecord(base(), { size: SATURATED }), UNSUPPORTED],
    ['a saturated directory offset', () => withEndRecord(base(), { offset: SATURATED }), UNSUPPORTED],
    ['a ZIP64 locator right before the end record', locatorAtDirectoryEnd, UNSUPPORTED],
    ['a directory size one short of its headers', () => withEndRecord(base(), { size: directoryOf(base()).size - 1 }), UNSUPPORTED],
    ['bytes between the last header and the end record', () => withGapBeforeEnd(new Uint8Array(10)), UNSUPPORTED],

    // What the directory says of an entry.
    ['the encrypted flag in the directory', () => changed(1, { flags: 0x0001, localFlags: 0 }), UNSUPPORTED],
    ['the strong encryption flag in the directory', () => changed(1, { flags: 0x0040, localFlags: 0 }), UNSUPPORTED],
    ['the masked directory flag', () => changed(1, { flags: 0x2000, localFlags: 0 }), UNSUPPORTED],
    ['a method other than stored or deflated (bzip2)', () => changed(2, { method: 12 }), UNSUPPORTED],
    ['a stored entry whose sizes differ', () => changed(2, { declaredSize: 41 }), UNSUPPORTED],
    // Sizes after the data: the local header's saturated size is a placeholder then.
    ['a saturated size in the directory', () => changed(1, { declaredSize: SATURATED, dataDescriptor: true }), UNSUPPORTED],
    // (Refused as data running past the directory: no file under 4 GiB holds it.)
    ['a saturated compressed size in the directory', () => changed(1, { declaredCompressedSize: SATURATED, dataDescriptor: true }), UNSUPPORTED],

    // The local header.
    ['a local header without its signature', () => changed(1, { localSignature: 0x02014b50 }), UNSUPPORTED],
    ['a local header offset past the end of the file', () => changed(1, { localHeaderAt: 100_000 }), UNSUPPORTED],
    ['the encrypted flag in the local header only', () => changed(1, { localFlags: 0x0001 }), UNSUPPORTED],
    ['a local method that differs', () => changed(1, { localMethod: 0 }), UNSUPPORTED],
    ['a local compressed size that differs', () => changed(1, { localCompressedSize: documentPart.data.length + 1 }), UNSUPPORTED],
    ['a local size that differs', () => changed(1, { localSize: documentPart.data.length - 1 }), UNSUPPORTED],
    ['entry data running into the directory', () => changed(2, { declaredSize: 50, declaredCompressedSize: 50 }), UNSUPPORTED],
  ])('%s', (_label, build, refusal) => {
    const zip = build()
    if (refusal === null) expect(parseStrictZip(zip).length).toBe(3)
    else expect(() => parseStrictZip(zip)).toThrow(refusal)
  })
})

// Writers that may need ZIP64 put its field in every local header: some
// leave zeros there beside the real 32-bit sizes and put nothing in the
// directory; others saturate the local sizes and give the real ones in the
// field. The rebuilt archive drops the field, so only a size that disagrees
// matters.
describe('parseStrictZip: ZIP64 fields in local headers', () => {
  const every = (change: Partial<ZipFixtureEntry>) => () => writeZip(parts().map((part) => ({ ...part, ...change })))
  const { length } = documentPart.data

  it.each<[string, () => Uint8Array, string | null]>([
    ['zeros beside the real 32-bit sizes, in every local header', every({ localZip64: 'placeholder' }), null],
    ['the real sizes behind saturated 32-bit sizes, in every local header', every({ localZip64: 'sizes' }), null],
    [
      'zeros behind saturated sizes before a data descriptor',
      every({ dataDescriptor: true, localExtra: zip64Extra(0, 0), localSize: SATURATED, localCompressedSize: SATURATED }),
      null,
    ],
    ['the real sizes in the directory beside unsaturated ones', () => changed(1, { centralExtra: zip64Extra(length, length) }), null],

    [
      'a size behind a saturated one that disagrees',
      () => changed(1, { localExtra: zip64Extra(length + 1, length), localSize: SATURATED, localCompressedSize: SATURATED }),
      UNSUPPORTED,
    ],
    [
      'a compressed size behind a saturated one that disagrees',
      () => changed(1, { localExtra: zip64Extra(length, length - 1), localSize: SATURATED, localCompressedSize: SATURATED }),
      UNSUPPORTED,
    ],
    ['a saturated local size without a ZIP64 field', () => changed(1, { localSize: SATURATED }), UNSUPPORTED],
    ['a size of 1 GiB beside the real 32-bit sizes', () => changed(1, { localExtra: zip64Extra(2 ** 30, length) }), UNSUPPORTED],
    ['a size of 1 GiB before a data descriptor', () => changed(1, { dataDescriptor: true, localExtra: zip64Extra(2 ** 30, 0) }), UNSUPPORTED],
    ['a size of 1 GiB in the directory', () => changed(1, { centralExtra: zip64Extra(2 ** 30) }), UNSUPPORTED],
    // Zeros after the field: read as its values, they would pass.
    ['a field longer than the header\'s extra area', () => changed(2, { data: new Uint8Array(40), localExtra: zip64Extra(0, 0).subarray(0, 12) }), UNSUPPORTED],
    ['a field of 12 bytes', () => changed(2, { data: new Uint8Array(40), localExtra: new Uint8Array([1, 0, 12, 0, ...new Uint8Array(12)]) }), UNSUPPORTED],
    ['a second ZIP64 field after one of 1 GiB', () => changed(1, { localExtra: concat([zip64Extra(2 ** 30, length), zip64Extra(0, 0)]) }), UNSUPPORTED],
  ])('%s', (_label, build, refusal) => {
    const zip = build()
    if (refusal === null) expect(parseStrictZip(zip).map((entry) => entry.data.byteLength)).toEqual(parts().map((p) => p.data.length))
    else expect(() => parseStrictZip(zip)).toThrow(refusal)
  })
})

// Some writers end the file with a line break after the end record; readers
// scan back for the record as they do past a comment.
describe('parseStrictZip: bytes after the end record', () => {
  const withComment = (zip: Uint8Array, comment: Uint8Array) => {
    const out = concat([zip, comment])
    new DataView(out.buffer).setUint16(zip.byteLength - 22 + 20, comment.byteLength, true)
    return out
  }
  const TAIL = 64 * 1024

  it.each<[string, () => Uint8Array, string | null]>([
    ['a line feed', () => concat([base(), new Uint8Array([0x0a])]), null],
    ['a carriage return and line feed', () => concat([base(), new Uint8Array([0x0d, 0x0a])]), null],
    ['64 KiB of bytes', () => concat([base(), new Uint8Array(TAIL).fill(0x20)]), null],
    ['a line feed after a comment', () => concat([withComment(base(), new TextEncoder().encode('made here')), new Uint8Array([0x0a])]), null],
    ['64 KiB and one byte', () => concat([base(), new Uint8Array(TAIL + 1).fill(0x20)]), UNSUPPORTED],
  ])('%s', (_label, build, refusal) => {
    const zip = build()
    if (refusal === null) expect(parseStrictZip(zip).map((entry) => entry.data)).toEqual(parseStrictZip(base()).map((entry) => entry.data))
    else expect(() => parseStrictZip(zip)).toThrow(refusal)
  })
})
