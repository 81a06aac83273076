// pdf.js set up for this web view: its image decoders (JBIG2 and JPEG 2000 in
// WebAssembly, which the page policy admits for this; pdf.js's JavaScript
// JBIG2 decoder took 17 s and 400 MiB for a one-page scan here), character
// maps and standard fonts from the program's own assets, and image limits
// from the preview's budget.
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs'
import type { PDFDocumentLoadingTask } from 'pdfjs-dist/types/src/display/api'
import type { PdfLimits } from './pdfLimits'
import { IMAGE_LEFT_OUT, PDF_NOTE, type DrawingPixels, type LimitsMessage, type PdfNote, type PdfNoteKind, type WorkerLimits } from './pdfWorkerMessages'
import { pdfWorkerHooks, type PdfWorkerHooks } from './pdfWorkerHooks'
import { installStreamIteration } from './streamIteration'

installStreamIteration()

/**
 * The renderer reads whole chunks of this size. Measuring a page reads only its
 * dictionary, which lies between other pages' contents: with the default 64 KiB
 * chunks, measuring every page of a long document read most of the file.
 */
const RANGE_CHUNK_BYTES = 4096
/**
 * The renderer asks for the one piece it lacks next, so reading the object index
 * at the end of the file takes a round trip per chunk. Reads that follow on from
 * the previous one grow up to this size instead; scattered reads stay one chunk.
 */
const MAX_READ_AHEAD_BYTES = 65536

const assetBase = (path: string) => new URL(path, location.href).href

// The renderer's own loader would use XMLHttpRequest for a non-http page
// origin; fetch reads the embedded assets the same way.
class EmbeddedDataFactory {
  private readonly bases: Record<string, string | null>
  constructor(options: { cMapUrl?: string | null; standardFontDataUrl?: string | null; wasmUrl?: string | null }) {
    this.bases = {
      cMapUrl: options.cMapUrl ?? null,
      standardFontDataUrl: options.standardFontDataUrl ?? null,
      wasmUrl: options.wasmUrl ?? null,
    }
  }
  async fetch({ kind, filename }: { kind: string; filename: string }): Promise<Uint8Array> {
    const base = this.bases[kind]
    if (!base) throw new Error(`no address for ${kind}`)
    const response = await fetch(base + filename)
    if (!response.ok) throw new Error(`Unable to load ${kind} data at: ${filename}`)
    return new Uint8Array(await response.arrayBuffer())
  }
}

type RangeRead = (start: number, endInclusive: number) => Promise<Uint8Array>

/**
 * The bytes in memory of the page's own: pdf.js hands them to its worker by
 * transfer, which this engine refuses for the memory the program's bridge
 * gives the page ("Cannot transfer an ArrayBuffer whose backing store has
 * been accessed by the JavaScriptCore C API"): the worker then never gets
 * them and the page waits for ever.
 */
const ownCopy = (bytes: Uint8Array): Uint8Array => new Uint8Array(bytes)

/** What the worker says of the page being drawn. */
export type PdfWorkerNote = 'image-left-out' | PdfNoteKind

/**
 * One worker for every PDF preview: a new one each time had the page load and
 * compile pdf.js's worker code again as a preview went on to the next file.
 * `heard` is the open viewer's, which hears what the worker says of its pages.
 */
let shared: { worker: pdfjs.PDFWorker; port: Worker; heard: (note: PdfWorkerNote) => void } | null = null
/** Where there are no workers (tests), the worker's rules run in this thread and tell the viewer that started it last. */
let heardHere: (note: PdfWorkerNote) => void = () => {}
let hooksHere: PdfWorkerHooks | null = null

/** The renderer's worker, started so that it loads while the file's first bytes are read. */
export function startPdfWorker(onNote: (note: PdfWorkerNote) => void = () => {}): pdfjs.PDFWorker {
  // Where there are no workers (tests), pdf.js runs the worker's code in this thread.
  if (typeof Worker === 'undefined') {
    heardHere = onNote
    hooksHere ??= pdfWorkerHooks((note) => heardHere(note[PDF_NOTE]))
    ;(globalThis as { harbellePdf?: unknown }).harbellePdf = hooksHere
    return new pdfjs.PDFWorker()
  }
  if (!shared || shared.worker.destroyed) {
    const port = new Worker(new URL('./pdfWorker.ts', import.meta.url), { type: 'module' })
    // The constructor's declared type leaves out the port it takes.
    const started = { worker: new pdfjs.PDFWorker({ port } as unknown as ConstructorParameters<typeof pdfjs.PDFWorker>[0]), port, heard: onNote }
    port.addEventListener('message', (event: MessageEvent) => {
      if (event.data === IMAGE_LEFT_OUT) started.heard('image-left-out')
      const note = (event.data as Partial<PdfNote> | null)?.[PDF_NOTE]
      if (note) started.heard(note)
    })
    shared = started
  }
  shared.heard = onNote
  return shared.worker
}

function tellWorker(worker: pdfjs.PDFWorker, message: DrawingPixels | LimitsMessage): void {
  if (worker === shared?.worker) shared.port.postMessage(message)
  else hooksHere?.receive(message)
}

/** Tells the worker the canvas pixels of the page drawn next: it decodes and hands over no image larger. */
export function drawingPixels(worker: pdfjs.PDFWorker, pixels: number): void {
  tellWorker(worker, { harbelleDrawingPixels: pixels })
}

/** Tells the worker the bounds of the document about to be opened. */
export function workerLimits(worker: pdfjs.PDFWorker, limits: WorkerLimits): void {
  tellWorker(worker, { harbelleLimits: limits })
}

/** Lets a viewer's worker go once its document is gone; the shared one stays for the next preview. */
export function releasePdfWorker(worker: pdfjs.PDFWorker): void {
  if (worker !== shared?.worker) worker.destroy()
}

/**
 * Ends the worker with whatever it is doing: pdf.js's worker hears that a
 * document is closed only between two pieces of work, and one piece (a
 * stream inflated, a page's operators read) can take it many seconds. The
 * next preview starts a new one.
 */
export function endPdfWorker(worker: pdfjs.PDFWorker): void {
  if (worker === shared?.worker) {
    shared.port.terminate()
    shared = null
  }
  try {
    worker.destroy()
  } catch {
    // already gone
  }
}

export function openPdf(
  size: number,
  initial: Uint8Array,
  readRange: RangeRead,
  limits: Pick<PdfLimits, 'pageBytes' | 'canvasMaxAreaInBytes'>,
  worker?: pdfjs.PDFWorker,
): PDFDocumentLoadingTask {
  const complete = size <= initial.byteLength
  const transport = new pdfjs.PDFDataRangeTransport(size, ownCopy(initial), complete)
  let followOn = -1
  let step = RANGE_CHUNK_BYTES
  transport.requestDataRange = (begin: number, end: number) => {
    // Requests start and end on chunk boundaries (or at the end of the file), and so does a longer read.
    step = begin === followOn ? Math.min(step * 2, MAX_READ_AHEAD_BYTES) : RANGE_CHUNK_BYTES
    const stop = Math.min(size, Math.max(end, begin + step))
    followOn = stop
    readRange(begin, stop - 1).then(
      (bytes) => {
        try {
          transport.onDataRange(begin, ownCopy(bytes))
        } catch {
          // the document may be gone already
        }
      },
      () => {
        try {
          transport.abort()
        } catch {
          // as above
        }
      },
    )
  }
  return pdfjs.getDocument({
    range: transport,
    length: size,
    worker,
    disableAutoFetch: true,
    disableStream: true,
    rangeChunkSize: RANGE_CHUNK_BYTES,
    useWasm: true,
    useWorkerFetch: false,
    isEvalSupported: false,
    cMapUrl: assetBase('/assets/pdfjs/cmaps/'),
    cMapPacked: true,
    standardFontDataUrl: assetBase('/assets/pdfjs/standard_fonts/'),
    wasmUrl: assetBase('/assets/pdfjs/wasm/'),
    BinaryDataFactory: EmbeddedDataFactory,
    // pdf.js would turn each image into a bitmap in its worker, with copies of
    // the image this engine keeps apart (22-25 bytes a pixel for a scan's
    // image, against 11 handed to the page as samples and drawn there).
    isOffscreenCanvasSupported: false,
    // Compared by the worker's rules with what decoding an image builds beside what the page holds, in bytes.
    maxImageSize: limits.pageBytes,
    canvasMaxAreaInBytes: limits.canvasMaxAreaInBytes,
  } as Parameters<typeof pdfjs.getDocument>[0])
}
