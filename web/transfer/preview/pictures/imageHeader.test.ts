import { describe, expect, it } from 'vitest'
import { exceedsPixelLimit, probeImage, readImageDimensions } from './imageHeader'
import { imageVerdict } from './pictureFile'
import { av1FrameBound } from './av1Sequence'
import { PreviewBudget } from '../budget'
import { avif, avifAfterDecoy, avifGrid, avifItem, avisTrack, bitBytes, bmp, box, bytes, obu, stillSequenceHeader, gif, ico, dib, jpeg, jpegAfterLongApp1, png, webpL, webpLossy, webpX } from '../tests/testImages'

const ROOM = new PreviewBudget().room('element')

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

// A file read in ranges, as the viewer reads it.
function source(data: Uint8Array) {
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

describe('probeImage', () => {

  it.each([
    ['a JPEG whose frame header lies past the first 64 KiB', jpegAfterLongApp1(20000, 20000), 'too-large'],
    ['a GIF whose first frame is larger than its screen', bytes(gif(1, 1, [[0, 0, 20000, 20000]]), new Uint8Array(70_000)), 'too-large'],
    ['a small PNG', png(640, 480), 'allowed'],
    ['an SVG (no pixel size)', bytes('<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg"/>'), 'allowed'],
    ['bytes of no known format', bytes('hello world, not an image'), 'unknown'],
  ])('%s: %s', async (_label, data, verdict) => {
    expect(imageVerdict(await probeImage(source(data)), ROOM)).toBe(verdict)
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

describe('HEIF and AVIF sizes come from the boxes the decoder reads', () => {
  const decoy = avifAfterDecoy(10240, 10000)
  const ftypOnly = box('ftyp', 'avif', [0, 0, 0, 0], 'mif1')

  it.each([
    ['the real ispe past a 70 KiB box whose first bytes hold a 1 x 1 one', decoy, { width: 10240, height: 10000 }, 'too-large'],
    ['the primary image of 12000 x 9000, not its thumbnail', avif(12000, 9000), { width: 12000, height: 9000 }, 'too-large'],
    ['a small AVIF', avif(640, 480), { width: 640, height: 480 }, 'allowed'],
    ['an image sequence whose track is 20000 x 20000', avisTrack(20000, 20000), { width: 20000, height: 20000 }, 'too-large'],
    ['a box that runs past the end of the file', bytes(ftypOnly, [0, 0, 1, 0], 'meta', new Uint8Array(8)), null, 'unknown'],
    ['no size anywhere', bytes(ftypOnly, box('mdat', new Uint8Array(8))), null, 'unknown'],
    ['ispe bytes loose in the media data', bytes(ftypOnly, box('mdat', box('ispe', [0, 0, 0, 0], [0, 0, 0, 1], [0, 0, 0, 1]))), null, 'unknown'],
  ])('%s', async (_label, data, dimensions, verdict) => {
    const probe = await probeImage(source(data))
    expect(probe.dimensions).toEqual(dimensions)
    expect(imageVerdict(probe, ROOM)).toBe(verdict)
    expect(readImageDimensions(data)).toEqual(dimensions)
  })

  it('skips the large box by its size and reads only the boxes past it in small ranges', async () => {
    const file = source(decoy)
    await probeImage(file)
    expect(file.reads[0]).toEqual([0, 65535])
    expect(file.reads.slice(1).every(([start]) => start > 70 * 1024)).toBe(true)
    expect(file.reads.reduce((n, [start, end]) => n + end - start + 1, 0)).toBeLessThan(65536 + 1024)
  })
})

describe('a grid is read cell by cell, bounded by the bytes the walk reads', () => {
  it.each([
    ['14 x 9 cells', avifGrid(14, 9, 512), { width: 7168, height: 4608 }, 'allowed'],
    ['16 x 16 cells', avifGrid(16, 16, 512), { width: 8192, height: 8192 }, 'allowed'],
    ['64 x 64 cells, too large once read to the end', avifGrid(64, 64, 256), { width: 16384, height: 16384 }, 'too-large'],
    ['16 x 16 cells, the last coding 10240 x 10240', avifGrid(16, 16, 512, 10240), { width: 10240, height: 10240 }, 'too-large'],
    ['100 x 90 cells, more than the reads allow', avifGrid(100, 90, 64), null, 'unknown'],
    ['10,000 empty boxes ahead of the picture', avif(640, 480, bytes(...Array.from({ length: 10_000 }, () => box('free')))), null, 'unknown'],
  ])('%s', async (_label, data, dimensions, verdict) => {
    const probe = await probeImage(source(data))
    expect(probe.dimensions).toEqual(dimensions)
    expect(imageVerdict(probe, ROOM)).toBe(verdict)
    expect(readImageDimensions(data)).toEqual(dimensions)
  })
})

describe('an AV1 item is as large as the frame its data codes', () => {
  const small = stillSequenceHeader(640, 480)

  it.each([
    ['ispe 100 x 100 over a sequence header of 10240 x 10000', avifItem(100, 100, stillSequenceHeader(10240, 10000)), { width: 10240, height: 10000 }, 'too-large'],
    ['matching sizes', avifItem(640, 480, bytes(small, obu(6, new Uint8Array(20)))), { width: 640, height: 480 }, 'allowed'],
    ['its data in idat', avifItem(640, 480, small, { inIdat: true }), { width: 640, height: 480 }, 'allowed'],
    ['a temporal delimiter before the sequence header', avifItem(100, 100, bytes(obu(2, new Uint8Array(0)), stillSequenceHeader(10240, 10000))), { width: 10240, height: 10000 }, 'too-large'],
    ['an av1C whose configuration OBUs code 10240 x 10000', avifItem(640, 480, small, { configObus: stillSequenceHeader(10240, 10000) }), { width: 10240, height: 10000 }, 'too-large'],
    ['iloc pointing past the end of the file', avifItem(640, 480, small, { offset: 1_000_000 }), null, 'unknown'],
    ['data that opens with a frame, not a sequence header', avifItem(640, 480, bytes(obu(6, new Uint8Array(20)), small)), null, 'unknown'],
    ['a sequence header cut short', avifItem(640, 480, small.subarray(0, 6)), null, 'unknown'],
  ])('%s', async (_label, data, dimensions, verdict) => {
    const probe = await probeImage(source(data))
    expect(probe.dimensions).toEqual(dimensions)
    expect(imageVerdict(probe, ROOM)).toBe(verdict)
    expect(readImageDimensions(data)).toEqual(dimensions)
  })

  // A full sequence header: frames of up to 2^w x 2^h may follow, whatever the
  // maximum it names (a frame header can override the size with that many bits).
  const full = (before: [number, number][], w: number, h: number) =>
    obu(1, bitBytes([[0, 3], [0, 1], [0, 1], ...before, [w - 1, 4], [h - 1, 4], [99, w], [99, h]]))
  // The same header read on to where a frame header needs it (no frame ids, order hints
  // off, screen content tools and integer motion vectors chosen per frame), and one
  // key frame shown, with or without its own size.
  const fullAndFrames = (w: number, h: number, overrides: number[]) =>
    bytes(
      obu(1, bitBytes([[0, 3], [0, 1], [0, 1], [0, 1], [0, 1], [0, 5], ...operatingPoint(8, [], []), [w - 1, 4], [h - 1, 4], [99, w], [99, h], [0, 1], [0, 7], [0, 1], [1, 1], [1, 1]])),
      ...overrides.map((override) => obu(6, bitBytes([[0, 1], [0, 2], [1, 1], [0, 1], [0, 1], [override, 1], [0, 8]]))),
    )
  const operatingPoint = (level: number, model: [number, number][], delay: [number, number][]) =>
    [[0x101, 12], [level, 5], ...(level > 7 ? [[1, 1]] : []), ...model, ...delay] as [number, number][]

  it.each([
    ['no timing info, one operating point', full([[0, 1], [0, 1], [0, 5], ...operatingPoint(8, [], [])], 12, 11), 4096, 2048],
    [
      'timing info with a picture interval, a decoder model, display delays, three operating points',
      full(
        [
          [1, 1], [1000, 32], [60000, 32], [1, 1], [0b0001010, 7], // uvlc 9
          [1, 1], [9, 5], [1, 32], [31, 5], [31, 5], // decoder model, buffer delays 10 bits
          [1, 1], [2, 5],
          ...operatingPoint(9, [[1, 1], [1023, 10], [1, 10], [1, 1]], [[1, 1], [9, 4]]),
          ...operatingPoint(7, [[0, 1]], [[0, 1]]),
          ...operatingPoint(31, [[1, 1], [0, 10], [1023, 10], [0, 1]], [[1, 1], [0, 4]]),
        ],
        14,
        13,
      ),
      16384,
      8192,
    ],
    ['timing info without a decoder model', full([[1, 1], [1, 32], [30, 32], [0, 1], [0, 1], [0, 1], [0, 5], ...operatingPoint(4, [], [])], 10, 9), 1024, 512],
  ])('%s', (_label, header, width, height) => {
    expect(av1FrameBound(header)).toEqual({ width, height })
    // A byte fewer and the header ends before its sizes.
    expect(av1FrameBound(bytes([header[0], header[1] - 1], header.subarray(2, header.length - 1)))).toBeNull()
  })

  it.each([
    ['one frame that keeps the declared size', [0], { width: 100, height: 100 }],
    ['one frame that overrides it', [1], { width: 16384, height: 8192 }],
    ['two frames, each keeping it', [0, 0], { width: 16384, height: 8192 }],
    ['no frame', [], { width: 16384, height: 8192 }],
  ])('a full header before %s', (_label, overrides, size) => {
    expect(av1FrameBound(fullAndFrames(14, 13, overrides))).toEqual(size)
  })
})
