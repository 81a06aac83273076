import { describe, expect, it } from 'vitest'
import { exceedsPixelLimit, imageVerdict, probeImage, readImageDimensions } from './imageHeader'
import { avif, bmp, bytes, gif, ico, dib, jpeg, jpegAfterLongApp1, png, webpL, webpLossy, webpX } from './testImages'

describe('readImageDimensions', () => {
  it.each([
    ['PNG', png(20000, 20000), 20000, 20000],
    ['JPEG (baseline after APP segments)', jpeg(6000, 4000), 6000, 4000],
    ['JPEG (progressive)', jpeg(640, 480, 0xc2), 640, 480],
    ['GIF', gif(320, 200, [[0, 0, 320, 200]]), 320, 200],
    ['GIF (a frame beyond its 1 x 1 screen)', gif(1, 1, [[0, 0, 1, 1], [10, 0, 20000, 20000]]), 20010, 20000],
    ['JPEG (frame header after a 65,535-byte APP1)', jpegAfterLongApp1(20000, 20000), 20000, 20000],
    ['ICO (its largest image, an embedded PNG)', ico(dib(16, 16), png(20000, 20000)), 20000, 20000],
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
    ['a GIF cut inside a frame', gif(1, 1, [[0, 0, 20000, 20000]]).subarray(0, 30)],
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

describe('probeImage', () => {
  // A file read in ranges, as the viewer reads it.
  const source = (data: Uint8Array) => {
    const reads: [number, number][] = []
    return {
      reads,
      size: data.length,
      read: async (start: number, end: number) => {
        reads.push([start, end])
        return data.slice(start, end + 1)
      },
    }
  }

  it.each([
    ['a JPEG whose frame header lies past the first 64 KiB', jpegAfterLongApp1(20000, 20000), 'too-large'],
    ['a GIF whose first frame is larger than its screen', bytes(gif(1, 1, [[0, 0, 20000, 20000]]), new Uint8Array(70_000)), 'too-large'],
    ['a small PNG', png(640, 480), 'allowed'],
    ['an SVG (no pixel size)', bytes('<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg"/>'), 'allowed'],
    ['bytes of no known format', bytes('hello world, not an image'), 'unknown'],
  ])('%s: %s', async (_label, data, verdict) => {
    expect(imageVerdict(await probeImage(source(data)))).toBe(verdict)
  })

  it('walks JPEG segments with a few further small reads', async () => {
    const file = source(bytes(jpegAfterLongApp1(6000, 4000), new Uint8Array(4_000_000)))
    expect((await probeImage(file)).dimensions).toEqual({ width: 6000, height: 4000 })
    expect(file.reads).toEqual([
      [0, 65535],
      [65539, 65539 + 256 * 1024 - 1],
    ])
  })
})
