import { describe, expect, it } from 'vitest'
import { exceedsPixelLimit, readImageDimensions } from './imageHeader'

function bytes(...parts: (number[] | string | Uint8Array)[]): Uint8Array {
  const arrays = parts.map((p) => (typeof p === 'string' ? new TextEncoder().encode(p) : Uint8Array.from(p)))
  const out = new Uint8Array(arrays.reduce((n, a) => n + a.length, 0))
  let at = 0
  for (const a of arrays) {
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

const png = (w: number, h: number) => bytes([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10], be32(13), 'IHDR', be32(w), be32(h), [8, 2, 0, 0, 0])
const jpeg = (w: number, h: number, sof = 0xc0) =>
  bytes([0xff, 0xd8], [0xff, 0xe0], be16(16), 'JFIF\0', new Uint8Array(9), [0xff, 0xe1], be16(6), 'Exif', [0xff, sof], be16(17), [8], be16(h), be16(w), [3])
const gif = (w: number, h: number) => bytes('GIF89a', le16(w), le16(h), [0, 0, 0])
const webpX = (w: number, h: number) => bytes('RIFF', le32(30), 'WEBP', 'VP8X', le32(10), [0, 0, 0, 0], le24(w - 1), le24(h - 1))
const webpL = (w: number, h: number) => bytes('RIFF', le32(30), 'WEBP', 'VP8L', le32(10), [0x2f], le32((w - 1) | ((h - 1) << 14)))
const webpLossy = (w: number, h: number) => bytes('RIFF', le32(30), 'WEBP', 'VP8 ', le32(10), [0, 0, 0, 0x9d, 0x01, 0x2a], le16(w), le16(h))
const bmp = (w: number, h: number) => bytes('BM', new Uint8Array(12), le32(40), le32(w), le32(h), new Uint8Array(8))
const avif = (w: number, h: number) =>
  bytes(be32(20), 'ftypavif', be32(0), 'mif1', be32(100), 'meta', be32(20), 'ispe', be32(0), be32(160), be32(90), be32(20), 'ispe', be32(0), be32(w), be32(h))

describe('readImageDimensions', () => {
  it.each([
    ['PNG', png(20000, 20000), 20000, 20000],
    ['JPEG (baseline after APP segments)', jpeg(6000, 4000), 6000, 4000],
    ['JPEG (progressive)', jpeg(640, 480, 0xc2), 640, 480],
    ['GIF', gif(320, 200), 320, 200],
    ['WebP extended', webpX(16383, 9000), 16383, 9000],
    ['WebP lossless', webpL(1000, 700), 1000, 700],
    ['WebP lossy', webpLossy(800, 600), 800, 600],
    ['BMP (bottom-up)', bmp(300, -200), 300, 200],
    ['AVIF (primary image, not its thumbnail)', avif(12000, 9000), 12000, 9000],
  ])('%s', (_format, data, width, height) => {
    expect(readImageDimensions(data)).toEqual({ width, height })
  })

  it.each([
    ['unknown bytes', bytes('hello world, not an image')],
    ['a PNG cut before its header', png(10, 10).subarray(0, 16)],
    ['a JPEG cut before its frame header', jpeg(10, 10).subarray(0, 30)],
    ['empty', new Uint8Array(0)],
  ])('%s gives null', (_label, data) => {
    expect(readImageDimensions(data)).toBeNull()
  })

  it.each([
    [{ width: 10001, height: 10000 }, true],
    [{ width: 10000, height: 10000 }, false],
    [{ width: 0, height: 10 }, true],
  ])('pixel limit %j: %s', (d, over) => {
    expect(exceedsPixelLimit(d)).toBe(over)
  })
})
