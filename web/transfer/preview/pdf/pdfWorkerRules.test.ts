import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { deflateSync } from 'node:zlib'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { OPS } from 'pdfjs-dist/legacy/build/pdf.mjs'
import { usePatchedPdfWorker } from '../../../tests/pdfWorker'
import { PreviewBudget } from '../budget'
import { drawingPixels, openPdf, startPdfWorker, workerLimits, type PdfWorkerNote } from './pdfEngine'
import { pdfLimits, workerBounds } from './pdfLimits'
import { HELD_IMAGE_PIXEL_BYTES, jpegSamples, pdfWorkerHooks } from './pdfWorkerHooks'
import { IMAGE_KIND, shrinkImage, type ImageSamples } from './shrinkImage'
import type { WorkerLimits } from './pdfWorkerMessages'

// pdf.js's worker as built for the program, run in this thread, on PDFs made here.

type PdfObject = { head: string; stream?: Uint8Array }
function pdfOf(objects: PdfObject[]): Uint8Array {
  const parts: Buffer[] = [Buffer.from('%PDF-1.7\n')]
  let length = parts[0].length
  const offsets: number[] = []
  objects.forEach((object, i) => {
    offsets.push(length)
    const head = object.head.replace('LENGTH', String(object.stream?.length ?? 0))
    const part = object.stream
      ? Buffer.concat([Buffer.from(`${i + 1} 0 obj\n${head}\nstream\n`), object.stream, Buffer.from('\nendstream\nendobj\n')])
      : Buffer.from(`${i + 1} 0 obj\n${head}\nendobj\n`)
    parts.push(part)
    length += part.length
  })
  const table = offsets.map((offset) => `${String(offset).padStart(10, '0')} 00000 n \n`).join('')
  parts.push(Buffer.from(`xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${table}trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${length}\n%%EOF\n`))
  return new Uint8Array(Buffer.concat(parts))
}

/** One page of `content` (deflated), with image XObjects /Im0.. as given. */
function pageOf(content: Uint8Array, images: PdfObject[] = []): Uint8Array {
  const xobjects = images.map((_, i) => `/Im${i} ${5 + i} 0 R`).join(' ')
  return pdfOf([
    { head: '<< /Type /Catalog /Pages 2 0 R >>' },
    { head: '<< /Type /Pages /Kids [3 0 R] /Count 1 >>' },
    { head: `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << ${xobjects} >> >> /Contents 4 0 R >>` },
    { head: '<< /Length LENGTH /Filter /FlateDecode >>', stream: deflateSync(content) },
    ...images,
  ])
}

const ordinary: WorkerLimits = { contentBytes: 16 * 1024 * 1024, operators: 200_000, pages: 10_000, imageBytes: pdfLimits(new PreviewBudget()).imageBytes }

/** The operator list of the first page as the viewer would have it drawn, and what the worker said meanwhile. */
async function operatorsOf(file: Uint8Array, limits: WorkerLimits, pixels = 1_200_000) {
  const notes: PdfWorkerNote[] = []
  const worker = startPdfWorker((note) => notes.push(note))
  workerLimits(worker, limits)
  const task = openPdf(file.length, file, async (start, end) => file.slice(start, end + 1), pdfLimits(new PreviewBudget()), worker)
  const doc = await task.promise
  try {
    const page = await doc.getPage(1)
    drawingPixels(worker, pixels)
    const list = await page.getOperatorList()
    const ids = list.fnArray.flatMap((fn, i) => (fn === OPS.paintImageXObject ? [list.argsArray[i][0] as string] : []))
    type Image = { width: number; height: number; kind: number }
    const images = await Promise.all(ids.map((id) => new Promise<Image>((resolve) => page.objs.get(id, resolve as (image: unknown) => void))))
    return { fnArray: list.fnArray, images, notes }
  } finally {
    await task.destroy()
  }
}

beforeAll(usePatchedPdfWorker)

const bytes = (text: string) => new TextEncoder().encode(text)
// Drawn last on each page: a red square, the only fill colour set.
const MARK = '1 0 0 rg 0 0 5 5 re f\n'

describe("pdf.js's worker within a page's bounds", () => {
  it.each([
    ['an ordinary page', bytes('0 0 m 100 100 l S\n'.repeat(100) + MARK), ordinary, false],
    // 400 MiB of spaces in a file of a few hundred kilobytes.
    ['a content stream inflating past its bound', Buffer.concat([Buffer.from('0 0 m 100 100 l S\n'.repeat(10)), Buffer.alloc(40 * 1024 * 1024, 0x20), Buffer.from(MARK)]), { ...ordinary, contentBytes: 8 * 1024 * 1024 }, true],
    ['a page of more operators than its bound', bytes('0 0 m 100 100 l S\n'.repeat(20_000) + MARK), { ...ordinary, operators: 30_000 }, true],
  ])('%s: drawn to its end or cut with a note', async (_label, content, limits, cut) => {
    const { fnArray, notes } = await operatorsOf(pageOf(content), limits)
    expect(fnArray.includes(OPS.setFillRGBColor)).toBe(!cut)
    expect(notes).toEqual(cut ? ['page-cut'] : [])
    // What was read before the bound is drawn.
    expect(fnArray.includes(OPS.constructPath)).toBe(true)
  })

  it('draws a 600-dpi 1-bit Letter scan and a 12-megapixel colour image, the colour one decoded at the size drawn', async () => {
    const scan = { width: 5100, height: 6600 }
    const photo = { width: 4032, height: 3024 }
    const scanRows = Buffer.alloc(Math.ceil(scan.width / 8) * scan.height, 0xff)
    // A band of ink across the scan.
    scanRows.fill(0, scanRows.length / 2, scanRows.length / 2 + 100 * Math.ceil(scan.width / 8))
    const photoSamples = Buffer.alloc(photo.width * photo.height * 3, 0x80)
    const file = pageOf(bytes('q 612 0 0 792 0 0 cm /Im0 Do Q q 300 0 0 225 10 10 cm /Im1 Do Q\n'), [
      { head: `<< /Type /XObject /Subtype /Image /Width ${scan.width} /Height ${scan.height} /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /FlateDecode /Length LENGTH >>`, stream: deflateSync(scanRows) },
      { head: `<< /Type /XObject /Subtype /Image /Width ${photo.width} /Height ${photo.height} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length LENGTH >>`, stream: deflateSync(photoSamples) },
    ])
    const drawn = 1_000 * 1_300
    const { images, notes } = await operatorsOf(file, ordinary, drawn)
    expect(notes).toEqual([])
    expect(images).toHaveLength(2)
    // The scan stays packed (an eighth of a byte a pixel) to be shrunk as it is handed over.
    expect(images[0]).toMatchObject({ ...scan, kind: 1 })
    expect(images[1].width * images[1].height).toBeLessThanOrEqual(drawn)
    expect(images[1].width / images[1].height).toBeCloseTo(photo.width / photo.height, 2)
  }, 120_000)
})

/** The start of a JPEG: its frame header for `components` of (horizontal, vertical) sampling. */
function jpegHead(width: number, height: number, sampling: number[]): Uint8Array {
  const frame = [0xff, 0xc0, 0, 8 + sampling.length * 3, 8, height >> 8, height & 255, width >> 8, width & 255, sampling.length]
  sampling.forEach((factor, i) => frame.push(i + 1, factor, 0))
  return Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 0, 4, 0, 0, ...frame])
}

/** An image stream as pdf.js's worker holds it: a dictionary of names and numbers. */
function imageStream(entries: Record<string, unknown>, jpeg?: Uint8Array) {
  const name = (value: unknown) => (typeof value === 'string' && value.startsWith('/') ? { name: value.slice(1) } : value)
  const dict = {
    get: (...keys: string[]) => {
      for (const key of keys) if (key in entries) return Array.isArray(entries[key]) ? (entries[key] as unknown[]).map(name) : name(entries[key])
      return undefined
    },
    has: (key: string) => key in entries,
  }
  return { dict, bytes: jpeg }
}

describe('what decoding an image costs the worker', () => {
  const room = pdfLimits(new PreviewBudget()).imageBytes
  const drawn = 1_300_000
  it.each([
    ['a 12-megapixel photo (colour JPEG, 4:2:0)', 4032, 3024, { ColorSpace: '/DeviceRGB', Filter: '/DCTDecode' }, jpegHead(4032, 3024, [0x22, 0x11, 0x11]), true],
    ['an A3 page at 300 dpi (colour JPEG, 4:2:0)', 3508, 4961, { ColorSpace: '/DeviceRGB', Filter: '/DCTDecode' }, jpegHead(3508, 4961, [0x22, 0x11, 0x11]), true],
    ['an A3 page at 300 dpi (grey, deflated)', 3508, 4961, { ColorSpace: '/DeviceGray', BitsPerComponent: 8, Filter: '/FlateDecode' }, undefined, true],
    ['a 600-dpi Letter scan (1-bit fax)', 5100, 6600, { ColorSpace: '/DeviceGray', BitsPerComponent: 1, Filter: '/CCITTFaxDecode' }, undefined, true],
    ['a 1-bit image mask of 10,000 x 10,000', 10_000, 10_000, { ImageMask: true, Filter: ['/FlateDecode'] }, undefined, true],
    ['a 7,000 x 7,000 colour JPEG without subsampling', 7000, 7000, { ColorSpace: '/DeviceRGB', Filter: '/DCTDecode' }, jpegHead(7000, 7000, [0x11, 0x11, 0x11]), false],
    ['a 7,000 x 7,000 colour image, deflated', 7000, 7000, { ColorSpace: '/DeviceRGB', BitsPerComponent: 8, Filter: '/FlateDecode' }, undefined, false],
    // pdf.js builds the image in RGBA at its mask's size.
    ['a 2 x 2 image with a 34,862 x 4,332 soft mask', 2, 2, { ColorSpace: '/DeviceRGB', BitsPerComponent: 8, SMask: imageStream({ Width: 34862, Height: 4332, ColorSpace: '/DeviceGray', BitsPerComponent: 8, Filter: '/FlateDecode' }) }, undefined, false],
  ])('%s: decoded within the room of one page\'s images: %s', (_label, width, height, entries, jpeg, fits) => {
    // The rules as the worker has them for a page drawn at `drawn` pixels.
    const hooks = pdfWorkerHooks(() => {})
    hooks.receive({ harbelleDrawingPixels: drawn, harbelleLimits: ordinary })
    expect(hooks.imageBytes(imageStream(entries, jpeg), width, height) <= room).toBe(fits)
  })

  it('reads the sampling of a JPEG from its frame header', () => {
    // Luma at full size, two chroma components at a quarter.
    expect(jpegSamples(jpegHead(16, 16, [0x22, 0x11, 0x11]))).toBe(256 + 64 + 64)
    expect(jpegSamples(jpegHead(10, 10, [0x11]))).toBe(16 * 16)
    expect(jpegSamples(Uint8Array.from([0xff, 0xd8, 0xff, 0xd9]))).toBeNull()
  })
})

// pdf.js's decoders in WebAssembly, read from its package where the page would fetch its assets.
beforeEach(() => {
  const fetchAsset = globalThis.fetch
  vi.stubGlobal('fetch', async (url: string | URL) => {
    const name = String(url).match(/\/assets\/pdfjs\/wasm\/([\w.]+)$/)?.[1]
    if (!name) return fetchAsset(url)
    return new Response(readFileSync(join(process.cwd(), 'node_modules/pdfjs-dist/wasm', name)))
  })
})
afterEach(() => {
  vi.unstubAllGlobals()
})

/** The page's one image as the worker hands it over for a canvas of `pixels`: built by pdf.js with the rules, or by pdf.js alone, and shrunk. */
async function imageHandedOver(file: Uint8Array, pixels: number, alone: boolean): Promise<ImageSamples> {
  const worker = startPdfWorker()
  workerLimits(worker, ordinary)
  const task = openPdf(file.length, file, async (start, end) => file.slice(start, end + 1), pdfLimits(new PreviewBudget()), worker)
  const doc = await task.promise
  const rules = (globalThis as { harbellePdf?: unknown }).harbellePdf
  try {
    const page = await doc.getPage(1)
    drawingPixels(worker, pixels)
    if (alone) delete (globalThis as { harbellePdf?: unknown }).harbellePdf
    const list = await page.getOperatorList()
    const id = list.argsArray[list.fnArray.indexOf(OPS.paintImageXObject)][0] as string
    const image = await new Promise<ImageSamples>((resolve) => page.objs.get(id, resolve as (image: unknown) => void))
    // As the worker hands it to the page.
    return shrinkImage(image, pixels) ?? image
  } finally {
    ;(globalThis as { harbellePdf?: unknown }).harbellePdf = rules
    await task.destroy()
  }
}

/** RGB levels of `image` as drawn on white. */
function onWhite(image: ImageSamples): Uint8Array {
  const pixels = image.width * image.height
  const out = new Uint8Array(pixels * 3)
  const alpha = image.kind === IMAGE_KIND.RGBA_32BPP
  const step = alpha ? 4 : 3
  for (let i = 0; i < pixels; i++) {
    const a = alpha ? image.data[i * 4 + 3] / 255 : 1
    for (let c = 0; c < 3; c++) out[i * 3 + c] = Math.round(image.data[i * step + c] * a + 255 * (1 - a))
  }
  return out
}

/** The mean difference of two images' levels, and that of their worst 8 x 8 tile (0-255). */
function difference(drawn: ImageSamples, expected: ImageSamples) {
  expect([drawn.width, drawn.height]).toEqual([expected.width, expected.height])
  const [a, b] = [onWhite(drawn), onWhite(expected)]
  const { width, height } = expected
  let total = 0
  let worst = 0
  for (let ty = 0; ty < height; ty += 8) {
    for (let tx = 0; tx < width; tx += 8) {
      let sum = 0
      let count = 0
      for (let y = ty; y < Math.min(height, ty + 8); y++) {
        for (let x = tx; x < Math.min(width, tx + 8); x++, count += 3) for (let c = 0; c < 3; c++) sum += Math.abs(a[(y * width + x) * 3 + c] - b[(y * width + x) * 3 + c])
      }
      total += sum
      worst = Math.max(worst, sum / count)
    }
  }
  return { mean: total / (width * height * 3), worst }
}

/** A page of one image over all of it (its mask, if any, the object after it). */
const imagePage = (head: string, stream: Uint8Array, mask?: PdfObject) =>
  pageOf(bytes('q 612 0 0 792 0 0 cm /Im0 Do Q\n'), [{ head: `<< /Type /XObject /Subtype /Image ${head} /Length LENGTH >>`, stream }, ...(mask ? [mask] : [])])

/** Grey levels (0 ink, 255 paper) of a scan of thin strokes: lines one pixel wide, seven apart, across and down. */
function strokes(width: number, height: number): Buffer {
  const levels = Buffer.alloc(width * height, 255)
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) if (x % 7 === 3 || y % 7 === 3) levels[y * width + x] = 0
  return levels
}

/** A photo-like picture of `width` x `height`: a gradient, a disc and two thin diagonals, as a netpbm file. */
function photoPpm(width: number, height: number): Buffer {
  return execFileSync('convert', ['-size', `${width}x${height}`, 'gradient:#c04020-#2060d0', '-fill', 'white', '-draw', `circle ${width / 2},${height / 2} ${width / 2},${height / 6}`, '-stroke', 'black', '-draw', `line 0,0 ${width - 1},${height - 1}`, '-draw', `line 0,${height - 1} ${width - 1},0`, 'ppm:-'])
}

/** `ppm` in JPEG 2000 (a bare code stream, no colour space of its own in the PDF). */
function jpx(ppm: Buffer): Buffer {
  const folder = execFileSync('mktemp', ['-d']).toString().trim()
  try {
    execFileSync('sh', ['-c', 'cat > "$0/in.ppm" && opj_compress -i "$0/in.ppm" -o "$0/out.j2k" -r 20 >/dev/null && cat "$0/out.j2k"', folder], { input: ppm })
    return readFileSync(join(folder, 'out.j2k'))
  } finally {
    execFileSync('rm', ['-rf', folder])
  }
}

/** A colour-keyed image: green all over but for a blue square; the green is keyed out. */
function keyed(width: number, height: number): Buffer {
  const rgb = Buffer.alloc(width * height * 3)
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) rgb.set(x > width / 4 && x < width / 2 && y > height / 4 && y < height / 2 ? [0, 0, 255] : [0, 255, 0], (y * width + x) * 3)
  return rgb
}

describe("images drawn smaller as pdf.js draws them", () => {
  const [w, h] = [600, 450]
  const pixels = 60_000
  const grey = strokes(w, h)
  it.each([
    ['a JPEG 2000 photo without a colour space', `/Width 320 /Height 240 /BitsPerComponent 8 /Filter /JPXDecode`, () => jpx(photoPpm(320, 240)), 20_000],
    ['a colour-keyed image', `/Width ${w} /Height ${h} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Mask [0 0 255 255 0 0] /Filter /FlateDecode`, () => deflateSync(keyed(w, h)), pixels],
    ['a deflated 8-bit scan of thin strokes', `/Width ${w} /Height ${h} /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode`, () => deflateSync(grey), pixels],
    ['a JPEG scan of thin strokes', `/Width ${w} /Height ${h} /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode`, () => execFileSync('convert', ['-size', `${w}x${h}`, '-depth', '8', 'gray:-', '-quality', '95', 'jpg:-'], { input: grey }), pixels],
    ['an image of thin strokes with a soft mask', `/Width ${w} /Height ${h} /ColorSpace /DeviceRGB /BitsPerComponent 8 /SMask 6 0 R /Filter /FlateDecode`, () => deflateSync(Buffer.from(Array.from({ length: w * h * 3 }, (_, i) => (i % 3 === 1 ? 40 : grey[Math.floor(i / 3)])))), pixels, { head: `<< /Type /XObject /Subtype /Image /Width ${w} /Height ${h} /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /Length LENGTH >>`, stream: deflateSync(Buffer.from(Array.from({ length: w * h }, (_, i) => (i % w < w / 4 ? 0 : (i % w) % 256)))) }],
    ['an image with a stencil mask of thin strokes', `/Width ${w} /Height ${h} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Mask 6 0 R /Filter /FlateDecode`, () => deflateSync(keyed(w, h)), pixels, { head: `<< /Type /XObject /Subtype /Image /Width ${w} /Height ${h} /ImageMask true /BitsPerComponent 1 /Filter /FlateDecode /Length LENGTH >>`, stream: deflateSync(Buffer.from(Array.from({ length: (w / 8) * h }, (_, i) => (grey[i * 8 + 3] ? 0x00 : 0xff)))) }],
    ['a 4-bit Indexed scan of thin strokes', `/Width ${w} /Height ${h} /ColorSpace [/Indexed /DeviceRGB 15 <${'000000'.repeat(15)}ffffff>] /BitsPerComponent 4 /Filter /FlateDecode`, () => deflateSync(Buffer.from(Array.from({ length: (w * h) / 2 }, (_, i) => ((grey[2 * i] >> 4) << 4) | (grey[2 * i + 1] >> 4)))), pixels],
  ] as [string, string, () => Uint8Array, number, PdfObject?][])('%s', async (_label, head, stream, drawn, mask) => {
    const file = imagePage(head, stream(), mask)
    const image = await imageHandedOver(file, drawn, false)
    const { mean, worst } = difference(image, await imageHandedOver(file, drawn, true))
    expect(image.width * image.height).toBeLessThanOrEqual(drawn)
    expect({ mean: mean < 1.5, worst: worst < 12 }).toEqual({ mean: true, worst: true })
  }, 60_000)
})

/** The bounds the viewer sets for a document opened in an unspent budget. */
function viewerBounds(): WorkerLimits {
  const budget = new PreviewBudget()
  const limits = pdfLimits(budget)
  budget.require('pixel', limits.imageRoom, 'images')
  return workerBounds(budget, limits)
}

describe('what a page builds, bounded together', () => {
  it('draws strips of a scan up to what the page can hold of its images, and leaves the rest out', async () => {
    // 415 strips of 4810 x 16 in colour: each within the limits, 32 megapixels together.
    const strip = deflateSync(Buffer.alloc(4810 * 16 * 3, 0x60))
    const strips = Array.from({ length: 415 }, () => ({ head: '<< /Type /XObject /Subtype /Image /Width 4810 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length LENGTH >>', stream: strip }))
    const draw = strips.map((_, i) => `q 612 0 0 ${792 / 415} 0 ${(i * 792) / 415} cm /Im${i} Do Q\n`).join('')
    const limits = viewerBounds()
    const { images } = await operatorsOf(pageOf(bytes(draw), strips), limits)
    const held = images.reduce((sum, image) => sum + image.width * image.height * HELD_IMAGE_PIXEL_BYTES, 0)
    expect(images.length).toBeGreaterThan(0)
    expect(images.length).toBeLessThan(415)
    expect(held).toBeLessThanOrEqual(limits.imageBytes)
  }, 120_000)

  it.each([
    // Lines as a page of a drawing has them, more than the budget holds.
    ['a page of 60,000 line operators', bytes('0 0 m 100 100 l S\n'.repeat(20_000) + MARK), null, true],
    // A tiling pattern whose content fills with the pattern itself.
    ['a tiling pattern that draws itself', bytes('/Pattern cs /P0 scn 0 0 612 792 re f\n' + MARK), '<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 /Resources << /Pattern << /P0 5 0 R >> >> /Length LENGTH >>', false],
  ])('%s: drawn within the bounds the viewer sets', async (_label, content, pattern, cut) => {
    const file = pattern
      ? pdfOf([
          { head: '<< /Type /Catalog /Pages 2 0 R >>' },
          { head: '<< /Type /Pages /Kids [3 0 R] /Count 1 >>' },
          { head: '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Pattern << /P0 5 0 R >> >> /Contents 4 0 R >>' },
          { head: '<< /Length LENGTH >>', stream: content },
          { head: pattern, stream: bytes('/Pattern cs /P0 scn 0 0 10 10 re f\n') },
        ])
      : pageOf(content)
    const { fnArray, notes } = await operatorsOf(file, viewerBounds())
    expect(notes).toEqual(cut ? ['page-cut'] : [])
    expect(fnArray.includes(OPS.setFillRGBColor)).toBe(!cut)
  }, 120_000)
})
