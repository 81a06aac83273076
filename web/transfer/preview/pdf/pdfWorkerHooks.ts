// The preview's rules inside pdf.js's worker (see build/pdfWorkerPatch.ts for
// where pdf.js asks them): what an image may cost to decode and at what size,
// how it is shrunk there (averaged, as a canvas draws it smaller), how far a
// content stream may inflate, how many operators one page may have, and how
// many pages a document may have for pdf.js to open it.
import { TOO_LARGE_CODE } from '../kinds'
import { boxShrink, shrunkSize } from './shrinkImage'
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
interface PatternStream {
  dict?: { objId?: string | null }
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

/** The dictionary of an image's soft mask or stencil mask (a stream), if it has one. */
function maskDictOf(value: unknown): PdfDict | null {
  const dict = (value as { dict?: unknown } | null)?.dict as PdfDict | undefined
  return dict && typeof dict.get === 'function' ? dict : null
}

/** An image's own size from its dictionary (0 where it has none). */
function sizeOf(dict: PdfDict): [number, number] {
  const side = (value: unknown) => (typeof value === 'number' && value > 0 ? Math.floor(value) : 0)
  return [side(dict.get('W', 'Width')), side(dict.get('H', 'Height'))]
}

/**
 * Halvings a JPEG 2000 image of `w` x `h` is decoded at (its decoder's
 * reduced resolutions, each a smoothed half of the one above) while it stays
 * at least `drawPixels` large.
 */
export function jpxReducePower(w: number, h: number, drawPixels: number): number {
  if (!(w * h > drawPixels) || !Number.isFinite(drawPixels)) return 0
  return Math.min(JPX_MOST_HALVINGS, Math.max(0, Math.floor(Math.log2(Math.sqrt((w * h) / drawPixels)))))
}
/** A file holds as many smaller resolutions as its encoder made: two are there in any image larger than a canvas. */
const JPX_MOST_HALVINGS = 2

/**
 * What the page holds of one image handed over and drawn, a pixel: its
 * samples and the canvas they are put on (415 strips of 32 megapixels in
 * all grew the page by 240 MiB).
 */
export const HELD_IMAGE_PIXEL_BYTES = 8

/**
 * Bytes pdf.js's worker builds to decode `image` (w x h, from the
 * dictionary), drawn at most `drawPixels` large, and what the page then holds
 * of it (`held`): its decoded samples (packed bits for a 1-bit image), a
 * JPEG's coefficients, a JPEG 2000 decoder's planes, its soft mask or stencil
 * mask (read at the size of the larger of it and the image), and the
 * buffers they grow in. A JPEG 2000 image with its own alpha is built as
 * pdf.js builds it, in RGBA, and shrunk as it is handed over.
 */
export function decodedImageBytes(image: ImageStream, w: number, h: number, drawPixels: number): { building: number; held: number } {
  const dict = image.dict
  if (!dict) return { building: w * h * 4, held: Math.min(w * h, drawPixels) * HELD_IMAGE_PIXEL_BYTES }
  const mask = dict.get('IM', 'ImageMask') === true
  const bpc = mask ? 1 : Number(dict.get('BPC', 'BitsPerComponent')) || 8
  const filters = filtersOf(dict)
  const last = filters.at(-1)
  const jpx = last === 'JPXDecode'
  const components = mask || last === 'JBIG2Decode' || last === 'CCITTFaxDecode' || last === 'CCF' ? 1 : jpx && !dict.has('ColorSpace') ? 4 : componentsOf(dict.get('CS', 'ColorSpace'))
  const softMask = mask ? null : maskDictOf(dict.get('SMask'))
  const maskValue = mask || softMask ? null : dict.get('Mask')
  const stencil = maskDictOf(maskValue)
  // The mask pdf.js decodes beside the image (one sample a pixel), and the size it draws both at.
  const maskDict = softMask ?? stencil
  // A JPEG 2000 image is decoded at a smaller resolution.
  const jpxPower = jpx ? jpxReducePower(w, h, drawPixels) : 0
  const decoded = Math.ceil(w / 2 ** jpxPower) * Math.ceil(h / 2 ** jpxPower)
  let naturalW = Math.ceil(w / 2 ** jpxPower)
  let naturalH = Math.ceil(h / 2 ** jpxPower)
  let maskBytes = 0
  if (maskDict) {
    const [mw, mh] = sizeOf(maskDict)
    const maskBpc = softMask ? Number(maskDict.get('BPC', 'BitsPerComponent')) || 8 : 1
    maskBytes = 2 * Math.ceil((mw * maskBpc) / 8) * mh + (maskBpc === 8 ? 0 : mw * mh)
    naturalW = Math.max(naturalW, mw)
    naturalH = Math.max(naturalH, mh)
  }
  const natural = naturalW * naturalH
  const drawn = Math.min(natural, drawPixels)
  const held = drawn * HELD_IMAGE_PIXEL_BYTES
  const masked = maskDict !== null || Array.isArray(maskValue)
  // A JPEG 2000 image with alpha is built whole in RGBA and shrunk as it is handed over; a mask's
  // alpha is read at the size pdf.js draws the image.
  const whole = jpx && (!dict.has('ColorSpace') || dict.has('SMaskInData'))
  const output = (whole ? natural * 4 : 0) + (maskDict ? natural : 0) + drawn * 4
  if (jpx) {
    // The decoder's planes of 32-bit samples, its output and the copy of it handed out.
    return { building: decoded * (4 * components + 8) + output + maskBytes, held }
  }
  if (last === 'DCTDecode' || last === 'DCT') {
    let samples: number | null = null
    try {
      samples = image.bytes ? jpegSamples(image.bytes) : null
    } catch {
      // read as if no sampling
    }
    // Coefficients, then the samples: at the size drawn, or whole beside a mask.
    return { building: 2 * (samples ?? w * h * components) + (masked ? w * h * components : 0) + output + maskBytes, held }
  }
  const packed = Math.ceil((w * components * bpc) / 8) * h
  if (bpc === 1 && components === 1 && !masked) {
    // Kept packed and shrunk as it is handed over; the buffer it is inflated in grows by doubling.
    return { building: 2 * packed + drawn * 3, held }
  }
  // Decoded samples (in a buffer that doubles), unpacked components of other than 8 bits, then the output.
  const unpacked = bpc === 8 ? 0 : w * h * components * (bpc > 8 ? 2 : 1)
  return { building: 2 * packed + unpacked + output + maskBytes, held }
}

/** pdf.js's image (PDFImage), as the rules read it. */
interface DecodedImage {
  width: number
  height: number
  bpc: number
  imageMask?: boolean
  colorSpace?: ColourSpace | null
  smask?: DecodedImage | null
  /** A stencil mask (an image), or a colour key: a range of values a component. */
  mask?: DecodedImage | number[] | null
  needsDecode?: boolean
  decodeBuffer(buffer: ArrayLike<number>): void
  undoPreblend(buffer: Uint8ClampedArray, width: number, height: number): void
  fillGrayBuffer(buffer: Uint8ClampedArray, options: { destWidth: number; destHeight: number; invertOutput?: boolean }): Promise<void>
}

/**
 * Whether pdf.js builds `image` at a smaller size (its colour conversion,
 * its JPEG decoder and its masks averaging here what they shrink). A JPEG
 * 2000 image with alpha (handed over as decoded) and a 1-bit grey one
 * (handed over packed) are built whole and shrunk as they are handed over.
 */
function buildsSmaller(image: DecodedImage): boolean {
  const space = image.colorSpace?.name
  if (image.imageMask || !space || space === 'DeviceRGBA') return false
  return !(space === 'DeviceGray' && image.bpc === 1 && !image.smask && !image.mask)
}

/** pdf.js's colour space of an image, as the rules use it. */
interface ColourSpace {
  name?: string
  numComps: number
  getRgbBuffer(src: ArrayLike<number>, srcOffset: number, count: number, dest: Uint8ClampedArray, destOffset: number, bits: number, alpha01: number): void
}

/**
 * Row `y` of `comps` (w values of `space`'s components a row) converted to
 * RGB by pdf.js's colour space; null past the rows there are. The row is
 * built in one buffer, taken again by the next call.
 */
function rgbRows(space: ColourSpace, comps: ArrayLike<number>, w: number, h: number, bpc: number): (y: number) => Uint8ClampedArray | null {
  const perRow = w * space.numComps
  const rows = Math.min(h, Math.floor(comps.length / perRow))
  // A one-component space converts each of its values once, as pdf.js does.
  let colours: Uint8ClampedArray | null = null
  if (space.numComps === 1 && bpc <= 8) {
    const count = 1 << bpc
    colours = new Uint8ClampedArray(count * 3)
    space.getRgbBuffer(Uint8Array.from({ length: count }, (_, i) => i), 0, count, colours, 0, bpc, 0)
  }
  const rgb = new Uint8ClampedArray(w * 3)
  return (y) => {
    if (y >= rows) return null
    if (!colours) {
      space.getRgbBuffer(comps, y * perRow, w, rgb, 0, bpc, 0)
      return rgb
    }
    for (let x = 0, from = y * w, to = 0; x < w; x++) {
      const key = comps[from++] * 3
      rgb[to++] = colours[key]
      rgb[to++] = colours[key + 1]
      rgb[to++] = colours[key + 2]
    }
    return rgb
  }
}

/**
 * pdf.js's colour conversion of `comps` (w x h) into `dest` (outW x outH,
 * RGB or RGBA when `alpha01`), averaging each area it shrinks: converted a
 * row at a time, never whole at full size. False when it does not shrink.
 */
export function fillRgbSmaller(
  space: ColourSpace,
  dest: Uint8ClampedArray,
  w: number,
  h: number,
  outW: number,
  outH: number,
  outRows: number,
  bpc: number,
  comps: ArrayLike<number>,
  alpha01: number,
): boolean {
  if (outW > w || outH > h || (outW === w && outH === h)) return false
  const row = rgbRows(space, comps, w, h, bpc)
  boxShrink({
    width: w,
    height: h,
    outWidth: outW,
    outHeight: outH,
    channels: 3,
    out: dest,
    stride: 3 + alpha01,
    outRows,
    row(y) {
      const data = row(y)
      return data && { data, offset: 0 }
    },
  })
  return true
}

/**
 * pdf.js's RGBA of an image with a mask (a soft mask, a stencil mask or a
 * colour key, each read as pdf.js reads it at the size it draws the image)
 * into `dest` (outW x outH), averaged, its colours weighed by their alpha as
 * a canvas draws them smaller; a row at a time but for the mask's alpha.
 * False when it does not shrink.
 */
export async function fillMaskedSmaller(
  image: DecodedImage,
  dest: Uint8ClampedArray,
  outW: number,
  outH: number,
  outRows: number,
  comps: ArrayLike<number>,
): Promise<boolean> {
  const { width: w, height: h, smask, mask, colorSpace } = image
  const stencil = mask && !Array.isArray(mask) ? mask : null
  const key = Array.isArray(mask) ? mask : null
  const natW = Math.max(w, smask?.width ?? 0, stencil?.width ?? 0)
  const natH = Math.max(h, smask?.height ?? 0, stencil?.height ?? 0)
  if (!colorSpace || outW > natW || outH > natH || (outW === natW && outH === natH)) return false
  const n = colorSpace.numComps
  // The mask's alpha at the size pdf.js draws the image.
  let alpha: Uint8ClampedArray | null = null
  if (smask ?? stencil) {
    alpha = new Uint8ClampedArray(natW * natH)
    await (smask ?? stencil)!.fillGrayBuffer(alpha, { destWidth: natW, destHeight: natH, invertOutput: !smask })
  }
  // A colour key is read from the samples before they are decoded, as pdf.js reads it.
  let keyed: Uint8Array | null = null
  if (key) {
    keyed = new Uint8Array(w * h)
    for (let i = 0, from = 0; i < w * h && from + n <= comps.length; i++, from += n) {
      let inside = true
      for (let c = 0; c < n && inside; c++) inside = comps[from + c] >= key[2 * c] && comps[from + c] <= key[2 * c + 1]
      keyed[i] = inside ? 0 : 255
    }
  }
  if (image.needsDecode) image.decodeBuffer(comps)
  const rgbRow = rgbRows(colorSpace, comps, w, h, image.bpc)
  // The image's own pixels under those of the size drawn, as pdf.js stretches it to its mask's.
  const column = Uint32Array.from({ length: natW }, (_, x) => Math.floor((x * w) / natW))
  const rgba = new Uint8ClampedArray(natW * 4)
  let lastRow = -1
  let rgb: Uint8ClampedArray | null = null
  boxShrink({
    width: natW,
    height: natH,
    outWidth: outW,
    outHeight: outH,
    channels: 4,
    alpha: true,
    out: dest,
    outRows,
    row(y) {
      const imageRow = Math.floor((y * h) / natH)
      if (imageRow !== lastRow) rgb = rgbRow(imageRow)
      lastRow = imageRow
      if (!rgb) return null
      for (let x = 0; x < natW; x++) {
        const from = column[x]
        rgba[x * 4] = rgb[from * 3]
        rgba[x * 4 + 1] = rgb[from * 3 + 1]
        rgba[x * 4 + 2] = rgb[from * 3 + 2]
        rgba[x * 4 + 3] = alpha ? alpha[y * natW + x] : keyed ? keyed[imageRow * w + from] : 255
      }
      // A soft mask's matte taken out of the colours, as pdf.js does.
      image.undoPreblend(rgba, natW, 1)
      return { data: rgba, offset: 0 }
    },
  })
  return true
}

/**
 * One component of pdf.js's JPEG decoder (its samples in 8 x 8 blocks,
 * `scanline` values a row of blocks) written into `data` (`width` x
 * `height`, every `stride`th value from `offset`), each output sample the
 * mean of the `scaleX` x `scaleY` samples it covers. False where the
 * component is not shrunk (pdf.js then picks samples, as for enlarging).
 */
export function averageJpegComponent(
  samples: ArrayLike<number>,
  scanline: number,
  scaleX: number,
  scaleY: number,
  data: Uint8ClampedArray,
  offset: number,
  stride: number,
  width: number,
  height: number,
): boolean {
  if (scaleX < 1 || scaleY < 1 || (scaleX === 1 && scaleY === 1)) return false
  const inWidth = Math.max(width, Math.floor(width * scaleX))
  const inHeight = Math.max(height, Math.floor(height * scaleY))
  const within = new Uint32Array(inWidth)
  for (let x = 0; x < inWidth; x++) within[x] = ((x & ~7) << 3) | (x & 7)
  const row = new Uint8Array(inWidth)
  boxShrink({
    width: inWidth,
    height: inHeight,
    outWidth: width,
    outHeight: height,
    channels: 1,
    out: data,
    stride,
    offset,
    row(y) {
      const base = scanline * (y & ~7) + ((y & 7) << 3)
      for (let x = 0; x < inWidth; x++) row[x] = samples[base + within[x]]
      return { data: row, offset: 0 }
    },
  })
  return true
}

export interface PdfWorkerHooks {
  /** What decoding an image and holding it on the page costs; past the image room pdf.js leaves it out. */
  imageBytes(image: ImageStream, w: number, h: number): number
  drawSize(image: DecodedImage, width: number, height: number): [number, number]
  jpxReducePower(w: number, h: number): number
  fillRgbSmaller: typeof fillRgbSmaller
  fillMaskedSmaller: typeof fillMaskedSmaller
  averageJpegComponent: typeof averageJpegComponent
  content(stream: ContentStream | ContentStream[] | null): void
  grow(stream: ContentStream, requested: number): void
  operator(): void
  contentMissing(named: boolean): void
  /** Builds a tiling pattern's content; refused inside itself. */
  pattern(stream: PatternStream, build: () => Promise<unknown>): Promise<unknown>
  /** Throws "too large" when the page tree holds more pages than the bound. */
  openPages(count: () => unknown, top: () => unknown, fetch: (ref: unknown) => unknown): void
  /** What the page tells the worker. */
  receive(message: unknown): void
}

/** The pages the top of a page tree holds: a page counts one, a branch its own count. */
function pagesBelow(top: unknown, fetch: (ref: unknown) => unknown): number | null {
  const kids = (top as PdfDict | null)?.get?.('Kids')
  if (!Array.isArray(kids)) return null
  let pages = 0
  for (const kid of kids) {
    const node = fetch(kid) as PdfDict | null
    const count = nameOf(node?.get?.('Type')) === 'Pages' ? node!.get('Count') : 1
    if (typeof count === 'number' && Number.isInteger(count) && count > 0) pages += count
  }
  return pages
}

/** The rules, telling the page through `tell`. */
export function pdfWorkerHooks(tell: (note: PdfNote) => void): PdfWorkerHooks {
  /** The canvas pixels of the page being drawn (pages are drawn one at a time); none known yet: no bound. */
  let drawingPixels = Infinity
  let limits: WorkerLimits = { contentBytes: Infinity, operators: Infinity, pages: Infinity, imageBytes: Infinity }
  let operators = 0
  /** What the images of the page being drawn hold on the page so far. */
  let heldImages = 0
  let cut = false
  /** The tiling patterns whose content is being read, by object (the same object is read anew each time). */
  const patternsBuilding = new Set<unknown>()
  const cutHere = (what: string) => {
    if (!cut) tell({ [PDF_NOTE]: 'page-cut' })
    cut = true
    throw new PageCut(what)
  }
  const tooLarge = (pages: number) => new Error(`${TOO_LARGE_CODE}: ${pages} pages in the PDF`)
  const hooks: PdfWorkerHooks = {
    imageBytes(image, w, h) {
      const { building, held } = decodedImageBytes(image, w, h, drawingPixels)
      // A page's images are held together until it is drawn: each counts what those before it hold.
      const cost = heldImages + Math.max(building, held)
      if (cost <= limits.imageBytes) heldImages += held
      return cost
    },
    drawSize(image, width, height) {
      if (width * height <= drawingPixels || !buildsSmaller(image)) return [width, height]
      return shrunkSize(width, height, drawingPixels)
    },
    jpxReducePower: (w, h) => jpxReducePower(w, h, drawingPixels),
    fillRgbSmaller,
    fillMaskedSmaller,
    averageJpegComponent,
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
    pattern(stream, build) {
      const key = stream.dict?.objId ?? stream
      if (patternsBuilding.has(key)) return Promise.reject(new Error('a tiling pattern drawn inside itself'))
      patternsBuilding.add(key)
      return build().finally(() => patternsBuilding.delete(key))
    },
    openPages(count, top, fetch) {
      try {
        const pages = count()
        if (typeof pages !== 'number' || pages <= limits.pages) return
        // A count past the bound is taken from the tree's top: pdf.js mends a
        // count its tree does not hold, and reads every page of a flat tree to do so.
        const kids = (top() as PdfDict | null)?.get?.('Kids')
        if (Array.isArray(kids) && kids.length > limits.pages) throw tooLarge(kids.length)
        const held = pagesBelow(top(), fetch)
        if (held !== null && held > limits.pages) throw tooLarge(held)
      } catch (error) {
        // Bytes not read yet: pdf.js reads them and asks again.
        if ((error as Error | null)?.name === 'MissingDataException') throw error
        if ((error as Error | null)?.message?.startsWith(TOO_LARGE_CODE)) throw error
        // A count or tree pdf.js cannot read it settles for itself.
      }
    },
    receive(message) {
      const data = message as { harbelleDrawingPixels?: unknown; harbelleLimits?: WorkerLimits } | null
      const pixels = data?.harbelleDrawingPixels
      if (typeof pixels === 'number' && pixels > 0) {
        // A page is about to be drawn: its operators and images count from none.
        drawingPixels = pixels
        operators = 0
        heldImages = 0
        cut = false
      }
      if (data?.harbelleLimits) limits = data.harbelleLimits
    },
  }
  return hooks
}
