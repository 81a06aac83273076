import { deflateSync } from 'node:zlib'
import { beforeAll, describe, expect, it } from 'vitest'
import { OPS } from 'pdfjs-dist/legacy/build/pdf.mjs'
import { usePatchedPdfWorker } from '../../../tests/pdfWorker'
import { PreviewBudget } from '../budget'
import { drawingPixels, openPdf, startPdfWorker, workerLimits, type PdfWorkerNote } from './pdfEngine'
import { pdfLimits } from './pdfLimits'
import { decodedImageBytes, jpegSamples } from './pdfWorkerHooks'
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
  ])('%s: decoded within the room of one page\'s images: %s', (_label, width, height, entries, jpeg, fits) => {
    const { building, held } = decodedImageBytes(imageStream(entries, jpeg), width, height, drawn)
    expect(Math.max(building, held) <= room).toBe(fits)
  })

  it('reads the sampling of a JPEG from its frame header', () => {
    // Luma at full size, two chroma components at a quarter.
    expect(jpegSamples(jpegHead(16, 16, [0x22, 0x11, 0x11]))).toBe(256 + 64 + 64)
    expect(jpegSamples(jpegHead(10, 10, [0x11]))).toBe(16 * 16)
    expect(jpegSamples(Uint8Array.from([0xff, 0xd8, 0xff, 0xd9]))).toBeNull()
  })
})
