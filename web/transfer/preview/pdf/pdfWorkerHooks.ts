// The preview's rules inside pdf.js's worker (see build/pdfWorkerPatch.ts for
// where pdf.js asks them): what an image may cost to decode and at what size,
// how far a content stream may inflate, how many operators one page may have,
// and how many pages a document may have for pdf.js to open it.
import { TOO_LARGE_CODE } from '../kinds'
import { PDF_NOTE, type PdfNote, type WorkerLimits } from './pdfWorkerMessages'

/** The part of pdf.js's objects these rules read. */
interface PdfDict {
  get(...keys: string[]): unknown
  has(key: string): boolean
}
interface ImageStream {
  dict?: PdfDict
  /** A JPEG stream's own bytes (pdf.js reads them once and keeps them). */
  bytes?: Uint8Array
  jpegOptions?: unknown
}
interface DecodedImage {
  bpc?: number
  numComps?: number
  isMask?: boolean
}
interface ContentStream {
  harbelleContent?: boolean
  streams?: ContentStream[]
}

/** Thrown inside pdf.js to end a page's content where the bound is reached; pdf.js draws what it has. */
export class PageCut extends Error {
  constructor(what: string) {
    super(`harbelle-page-cut: ${what}`)
  }
}

const nameOf = (value: unknown): string | null =>
  value && typeof value === 'object' && typeof (value as { name?: unknown }).name === 'string' ? (value as { name: string }).name : null

/** The components of a colour space as pdf.js resolves it from the image's dictionary. */
function componentsOf(space: unknown): number {
  const name = nameOf(space) ?? nameOf(Array.isArray(space) ? space[0] : null)
  if (name === 'DeviceGray' || name === 'G' || name === 'CalGray' || name === 'Indexed' || name === 'I' || name === 'Separation') return 1
  if (name === 'DeviceCMYK' || name === 'CMYK') return 4
  if (name === 'ICCBased' && Array.isArray(space)) {
    const n = (space[1] as { dict?: PdfDict } | undefined)?.dict?.get('N')
    if (n === 1 || n === 3 || n === 4) return n
  }
  return 3
}

/**
 * Samples a JPEG's decoder holds: pdf.js keeps every component's coefficients
 * (two bytes a sample) at its own sampling, read from the frame header; null
 * when there is none to read.
 */
export function jpegSamples(bytes: Uint8Array): number | null {
  for (let at = 2; at + 9 < bytes.length; ) {
    if (bytes[at] !== 0xff) {
      at++
      continue
    }
    const marker = bytes[at + 1]
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7) || marker === 0xff) {
      at += marker === 0xff ? 1 : 2
      continue
    }
    const length = (bytes[at + 2] << 8) | bytes[at + 3]
    // Start of frame: baseline, extended, progressive or lossless.
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      const height = (bytes[at + 5] << 8) | bytes[at + 6]
      const width = (bytes[at + 7] << 8) | bytes[at + 8]
      const count = bytes[at + 9]
      let hMax = 1
      let vMax = 1
      const factors: [number, number][] = []
      for (let c = 0; c < count; c++) {
        const sampling = bytes[at + 11 + c * 3] ?? 0x11
        const factor: [number, number] = [Math.max(1, sampling >> 4), Math.max(1, sampling & 15)]
        factors.push(factor)
        hMax = Math.max(hMax, factor[0])
        vMax = Math.max(vMax, factor[1])
      }
      if (!width || !height || !count) return null
      return factors.reduce((sum, [h, v]) => sum + Math.ceil((width * h) / hMax / 8) * 8 * Math.ceil((height * v) / vMax / 8) * 8, 0)
    }
    at += 2 + length
  }
  return null
}

function filtersOf(dict: PdfDict): string[] {
  const filter = dict.get('F', 'Filter')
  return (Array.isArray(filter) ? filter : [filter]).map(nameOf).filter((name): name is string => name !== null)
}

/**
 * Bytes pdf.js's worker builds to decode `image` (w x h), drawn at most
 * `drawPixels` large: its decoded samples (packed bits for a 1-bit image),
 * a JPEG's coefficients, and the buffers they grow in.
 */
export function decodedImageBytes(image: ImageStream, w: number, h: number, drawPixels: number): number {
  const dict = image.dict
  if (!dict) return w * h * 4
  const mask = dict.get('IM', 'ImageMask') === true
  const bpc = mask ? 1 : Number(dict.get('BPC', 'BitsPerComponent')) || 8
  const filters = filtersOf(dict)
  const last = filters.at(-1)
  const components = mask || last === 'JBIG2Decode' || last === 'CCITTFaxDecode' || last === 'CCF' ? 1 : componentsOf(dict.get('CS', 'ColorSpace'))
  const drawn = Math.min(w * h, drawPixels)
  // The soft mask is decoded as one grey byte a pixel beside it.
  const softMask = dict.has('SMask') ? 2 * w * h : 0
  if (last === 'DCTDecode' || last === 'DCT') {
    let samples: number | null = null
    try {
      samples = image.bytes ? jpegSamples(image.bytes) : null
    } catch {
      // read as if no sampling
    }
    // Coefficients, then the RGB samples at the size drawn (at full size beside a mask).
    return 2 * (samples ?? w * h * components) + (softMask ? w * h * 3 : drawn * 3) + softMask
  }
  const packed = Math.ceil((w * components * bpc) / 8) * h
  if (bpc === 1 && components === 1) {
    // Kept packed and shrunk as it is handed over; the buffer it is inflated in grows by doubling.
    return 2 * packed + drawn * 3
  }
  // Decoded samples (in a buffer that doubles), unpacked components below 8 bits, RGB at the size drawn.
  return 2 * packed + (bpc < 8 ? w * h * components : 0) + drawn * 4 + softMask
}

export interface PdfWorkerHooks {
  imageBytes(image: ImageStream, w: number, h: number): number
  drawSize(image: DecodedImage, width: number, height: number): [number, number]
  content(stream: ContentStream | ContentStream[] | null): void
  grow(stream: ContentStream, requested: number): void
  operator(): void
  contentMissing(named: boolean): void
  /** Throws "too large" when the page tree counts more pages than the bound. */
  openPages(count: () => unknown): void
  /** What the page tells the worker. */
  receive(message: unknown): void
}

/** The rules, telling the page through `tell`. */
export function pdfWorkerHooks(tell: (note: PdfNote) => void): PdfWorkerHooks {
  /** The canvas pixels of the page being drawn (pages are drawn one at a time); none known yet: no bound. */
  let drawingPixels = Infinity
  let limits: WorkerLimits = { contentBytes: Infinity, operators: Infinity, pages: Infinity }
  let operators = 0
  let cut = false
  const cutHere = (what: string) => {
    if (!cut) tell({ [PDF_NOTE]: 'page-cut' })
    cut = true
    throw new PageCut(what)
  }
  const hooks: PdfWorkerHooks = {
    imageBytes: (image, w, h) => decodedImageBytes(image, w, h, drawingPixels),
    drawSize(image, width, height) {
      // 1-bit images stay packed: shrunk as they are handed over, from an eighth of a byte a pixel.
      if ((image.bpc === 1 && image.numComps === 1) || image.isMask || width * height <= drawingPixels) return [width, height]
      const scale = Math.sqrt(drawingPixels / (width * height))
      return [Math.max(1, Math.floor(width * scale)), Math.max(1, Math.floor(height * scale))]
    },
    content(stream) {
      // A page's content is one stream or several read one after another.
      const parts = Array.isArray(stream) ? stream : [stream, ...(stream?.streams ?? [])]
      for (const part of parts) if (part && typeof part === 'object') part.harbelleContent = true
    },
    grow(stream, requested) {
      if (stream.harbelleContent && requested > limits.contentBytes) cutHere(`a content stream inflates past ${limits.contentBytes} bytes`)
    },
    operator() {
      if (++operators > limits.operators) cutHere(`more than ${limits.operators} operators`)
    },
    contentMissing(named) {
      if (named) tell({ [PDF_NOTE]: 'content-missing' })
    },
    openPages(count) {
      let pages: unknown
      try {
        pages = count()
      } catch (error) {
        // Bytes not read yet: pdf.js reads them and asks again.
        if ((error as Error | null)?.name === 'MissingDataException') throw error
        // A count pdf.js cannot read it settles for itself.
        return
      }
      if (typeof pages === 'number' && pages > limits.pages) throw new Error(`${TOO_LARGE_CODE}: ${pages} pages in the PDF`)
    },
    receive(message) {
      const data = message as { harbelleDrawingPixels?: unknown; harbelleLimits?: WorkerLimits } | null
      const pixels = data?.harbelleDrawingPixels
      if (typeof pixels === 'number' && pixels > 0) {
        // A page is about to be drawn: its operators count from none.
        drawingPixels = pixels
        operators = 0
        cut = false
      }
      if (data?.harbelleLimits) limits = data.harbelleLimits
    },
  }
  return hooks
}
