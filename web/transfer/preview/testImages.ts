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
export const avif = (w: number, h: number) =>
  bytes(be32(20), 'ftypavif', be32(0), 'mif1', be32(100), 'meta', be32(20), 'ispe', be32(0), be32(160), be32(90), be32(20), 'ispe', be32(0), be32(w), be32(h))
