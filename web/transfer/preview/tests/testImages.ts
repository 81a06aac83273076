// Image files in miniature for the tests: headers only, sized as asked.
import { concat } from '../joinBytes'

export { concat }

export function bytes(...parts: (number[] | string | Uint8Array)[]): Uint8Array {
  return concat(parts.map((p) => (typeof p === 'string' ? new TextEncoder().encode(p) : Uint8Array.from(p))))
}

const be32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]
const be16 = (n: number) => [(n >>> 8) & 255, n & 255]
const le16 = (n: number) => [n & 255, (n >>> 8) & 255]
const le24 = (n: number) => [n & 255, (n >>> 8) & 255, (n >>> 16) & 255]
const le32 = (n: number) => [n & 255, (n >>> 8) & 255, (n >>> 16) & 255, (n >>> 24) & 255]

export const png = (w: number, h: number) => bytes([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10], be32(13), 'IHDR', be32(w), be32(h), [8, 2, 0, 0, 0])
export const jpeg = (w: number, h: number, sof = 0xc0) =>
  bytes([0xff, 0xd8], [0xff, 0xe0], be16(16), 'JFIF\0', new Uint8Array(9), [0xff, 0xe1], be16(6), 'Exif', [0xff, sof], be16(17), [8], be16(h), be16(w), [3])
// A GIF: the logical screen, then frames [left, top, width, height] of one data sub-block each.
export const gif = (w: number, h: number, frames: number[][] = []) =>
  bytes(
    'GIF89a',
    le16(w),
    le16(h),
    [0, 0, 0],
    [0x21, 0xf9, 4, 0, 0, 0, 0, 0],
    ...frames.map(([left, top, fw, fh]) => bytes([0x2c], le16(left), le16(top), le16(fw), le16(fh), [0, 2, 2, 0x4c, 0x01, 0])),
    [0x3b],
  )
// A JPEG whose frame header follows a full-length APP1 segment.
export const jpegAfterLongApp1 = (w: number, h: number) =>
  bytes([0xff, 0xd8], [0xff, 0xe1], be16(65535), 'Exif\0\0', new Uint8Array(65527), [0xff, 0xc0], be16(17), [8], be16(h), be16(w), [3], new Uint8Array(100))
export const ico = (...entries: Uint8Array[]) => {
  const directory = entries.map((_, i) =>
    bytes([16, 16, 0, 0], le16(1), le16(32), le32(entries[i].length), le32(6 + 16 * entries.length + entries.slice(0, i).reduce((n, e) => n + e.length, 0))),
  )
  return bytes([0, 0, 1, 0], le16(entries.length), ...directory, ...entries)
}
export const dib = (w: number, h: number) => bytes(le32(40), le32(w), le32(h * 2), new Uint8Array(28))
export const webpX = (w: number, h: number) => bytes('RIFF', le32(30), 'WEBP', 'VP8X', le32(10), [0, 0, 0, 0], le24(w - 1), le24(h - 1))
export const webpL = (w: number, h: number) => bytes('RIFF', le32(30), 'WEBP', 'VP8L', le32(10), [0x2f], le32((w - 1) | ((h - 1) << 14)))
export const webpLossy = (w: number, h: number) => bytes('RIFF', le32(30), 'WEBP', 'VP8 ', le32(10), [0, 0, 0, 0x9d, 0x01, 0x2a], le16(w), le16(h))
export const bmp = (w: number, h: number) => bytes('BM', new Uint8Array(12), le32(40), le32(w), le32(h), new Uint8Array(8))
// HEIF boxes: size, type, content; a full box adds version and flags.
export const box = (type: string, ...content: (number[] | string | Uint8Array)[]) => {
  const body = bytes(...content)
  return bytes(be32(8 + body.length), type, body)
}
const fullBox = (type: string, ...content: (number[] | string | Uint8Array)[]) => box(type, [0, 0, 0, 0], ...content)
const ispe = (w: number, h: number) => fullBox('ispe', be32(w), be32(h))
// An AVIF: primary item 1 of w x h with its 160 x 90 thumbnail as item 2,
// after whatever top-level boxes `before` holds.
export const avif = (w: number, h: number, before: Uint8Array = new Uint8Array(0)) =>
  bytes(
    box('ftyp', 'avif', be32(0), 'mif1', 'avif'),
    before,
    fullBox(
      'meta',
      fullBox('hdlr', be32(0), 'pict', new Uint8Array(12), [0]),
      fullBox('pitm', be16(1)),
      box('iprp', box('ipco', ispe(w, h), ispe(160, 90)), fullBox('ipma', be32(2), be16(1), [1, 0x81], be16(2), [1, 0x82])),
    ),
    box('mdat', new Uint8Array(32)),
  )
// A 70 KiB box ahead of the real one whose first bytes look like a 1 x 1 ispe.
export const avifAfterDecoy = (w: number, h: number) => avif(w, h, box('free', ispe(1, 1), new Uint8Array(70 * 1024)))
// An image sequence: its track header (version 0) says w x h; no item sizes.
export const avisTrack = (w: number, h: number) =>
  bytes(
    box('ftyp', 'avis', be32(0), 'msf1', 'avis'),
    box('moov', box('trak', fullBox('tkhd', new Uint8Array(72), be32(w * 65536), be32(h * 65536)), box('mdia'))),
    box('mdat', new Uint8Array(32)),
  )

// Bits written most significant first, each [value, width]; the last byte padded with zeros.
export function bitBytes(fields: [number, number][]): Uint8Array {
  const bits = fields.flatMap(([value, width]) => Array.from({ length: width }, (_, i) => Math.floor(value / 2 ** (width - 1 - i)) % 2))
  const out = new Uint8Array(Math.ceil(bits.length / 8))
  bits.forEach((bit, i) => (out[i >> 3] |= bit << (7 - (i & 7))))
  return out
}
// An AV1 OBU of the given type with its size field (one leb128 byte).
export const obu = (type: number, payload: Uint8Array) => bytes([(type << 3) | 2, payload.length], payload)
// A reduced still-picture sequence header coding frames of up to w x h, 16 bits a side.
export const stillSequenceHeader = (w: number, h: number) =>
  obu(1, bitBytes([[0, 3], [1, 1], [1, 1], [8, 5], [15, 4], [15, 4], [w - 1, 16], [h - 1, 16]]))
// An AVIF with one AV1 item of ispe w x h whose data (in mdat, or in idat) is `data`;
// `offset` moves where iloc says the data starts, `configObus` fills an av1C.
export function avifItem(w: number, h: number, data: Uint8Array, options: { offset?: number; inIdat?: boolean; configObus?: Uint8Array } = {}) {
  const ftyp = box('ftyp', 'avif', be32(0), 'mif1', 'avif')
  const properties = [ispe(w, h), ...(options.configObus ? [box('av1C', [0x81, 0, 0, 0], options.configObus)] : [])]
  const meta = (offset: number) =>
    fullBox(
      'meta',
      fullBox('hdlr', be32(0), 'pict', new Uint8Array(12), [0]),
      fullBox('pitm', be16(1)),
      fullBox('iinf', be16(1), box('infe', [2, 0, 0, 0], be16(1), be16(0), 'av01', [0])),
      box('iloc', [1, 0, 0, 0], [0x44, 0x00], be16(1), be16(1), be16(options.inIdat ? 1 : 0), be16(0), be16(1), be32(offset), be32(data.length)),
      ...(options.inIdat ? [box('idat', data)] : []),
      box('iprp', box('ipco', ...properties), fullBox('ipma', be32(1), be16(1), [properties.length, ...properties.map((_, i) => 0x81 + i)])),
    )
  const inMdat = ftyp.length + meta(0).length + 8
  return bytes(ftyp, meta(options.offset ?? (options.inIdat ? 0 : inMdat)), box('mdat', options.inIdat ? new Uint8Array(0) : data))
}

/**
 * An SVG of `levels` groups, each holding `fanout` <use> of the one before,
 * the first of them copies of one rectangle, and one <use> of the last group:
 * fanout^levels rectangles in a few hundred bytes.
 */
export function nestedUseSvg(levels: number, fanout: number): string {
  let defs = '<rect id="g0" width="1" height="1"/>'
  for (let level = 1; level <= levels; level++) defs += `<g id="g${level}">${`<use href="#g${level - 1}"/>`.repeat(fanout)}</g>`
  return `<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><defs>${defs}</defs><use href="#g${levels}"/></svg>`
}
// An AVIF grid of columns x rows AV1 cells, each coding a `cell`-pixel square
// (the last one `lastCell` instead): item 1 is the grid, described in idat;
// the cells are items 2 on, their data one after another in mdat.
export function avifGrid(columns: number, rows: number, cell: number, lastCell = cell) {
  const ids = Array.from({ length: columns * rows }, (_, i) => i + 2)
  const data = ids.map((id) => {
    const side = id === ids.length + 1 ? lastCell : cell
    return stillSequenceHeader(side, side)
  })
  const ftyp = box('ftyp', 'avif', be32(0), 'mif1', 'avif')
  const infe = (id: number, type: string) => box('infe', [2, 0, 0, 0], be16(id), be16(0), type, [0])
  const meta = (mdatStart: number) => {
    let next = mdatStart
    const offsets = data.map((d) => (next += d.length) - d.length)
    return fullBox(
      'meta',
      fullBox('hdlr', be32(0), 'pict', new Uint8Array(12), [0]),
      fullBox('pitm', be16(1)),
      fullBox('iinf', be16(ids.length + 1), infe(1, 'grid'), ...ids.map((id) => infe(id, 'av01'))),
      fullBox('iref', box('dimg', be16(1), be16(ids.length), ...ids.map(be16))),
      box(
        'iloc',
        [1, 0, 0, 0],
        [0x44, 0x00],
        be16(ids.length + 1),
        be16(1), be16(1), be16(0), be16(1), be32(0), be32(8),
        ...ids.flatMap((id, i) => [be16(id), be16(0), be16(0), be16(1), be32(offsets[i]), be32(data[i].length)]),
      ),
      box('idat', [0, 0, rows - 1, columns - 1], be16(columns * cell), be16(rows * cell)),
      box('iprp', box('ipco', ispe(columns * cell, rows * cell), ispe(cell, cell))),
    )
  }
  const mdatStart = ftyp.length + meta(0).length + 8
  return bytes(ftyp, meta(mdatStart), box('mdat', concat(data)))
}
