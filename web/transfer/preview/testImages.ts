// Image files in miniature for the tests: headers only, sized as asked.

export function bytes(...parts: (number[] | string | Uint8Array)[]): Uint8Array {
  return concat(parts.map((p) => (typeof p === 'string' ? new TextEncoder().encode(p) : Uint8Array.from(p))))
}

export function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, a) => n + a.length, 0))
  let at = 0
  for (const a of parts) {
    out.set(a, at)
    at += a.length
  }
  return out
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
