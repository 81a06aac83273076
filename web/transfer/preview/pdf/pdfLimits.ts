// What the renderer may build for one preview, taken from the preview's
// budget: the image pdf.js decodes for the page being drawn, and the canvases
// of the pages near the view.
import { UNIT_COSTS, type PreviewBudget } from '../budget'
import type { WorkerLimits } from './pdfWorkerMessages'

/** Largest canvas this engine draws; CSS stretches a page beyond that. */
const ENGINE_CANVAS_PIXELS = 16_000_000
/**
 * The pages near the view share the pixel room: one canvas takes at most
 * this part of it, so a few of them fit at once.
 */
const CANVAS_SHARE = 4
/**
 * The part of the budget's room kept for the image being decoded; the
 * canvases and pdf.js's pages have the rest. Pages are drawn one at a time,
 * so one page's images are decoded at once: with the whole budget this keeps
 * room for a 12-megapixel photo or an A3 page scanned at 300 dpi in colour
 * JPEG, whose decoder holds all its coefficients at once.
 */
const IMAGE_SHARE = 0.75
/**
 * What pdf.js keeps of a document's pages, in objects' worth (the budget's
 * `pdfObject`, 1 KB), measured with bench/pdf_units.bench.mjs: each page as
 * it opens the document, 3.9 KB with its object (it reads every page's
 * dictionary on the way to the last one), and each page asked for (measured
 * or drawn), 11.6 KB as long as the document is open. An object alone costs
 * it 60 bytes: the object charge stands for what the file's objects become.
 */
export const OPENED_PAGE_OBJECTS = 4
export const MEASURED_PAGE_OBJECTS = 12
/** pdf.js counts a canvas area in bytes of RGBA. */
const RGBA_BYTES = 4

export interface PdfLimits {
  /** Largest page canvas, in pixels. */
  maxCanvasPixels: number
  /** pdf.js leaves out an image whose decoding builds more bytes than this (see pdfWorkerHooks). */
  imageBytes: number
  /** pdf.js scales down, in its worker, an image larger than this canvas area. */
  canvasMaxAreaInBytes: number
  /** Picture pixels held for the image being decoded while the document is open. */
  imageRoom: number
}

/** The limits for a document opened now; the viewer charges `imageRoom` as it opens it. */
export function pdfLimits(budget: PreviewBudget): PdfLimits {
  const pixelsLeft = Math.max(0, Math.floor((budget.limits.bytes - budget.spentBytes) / UNIT_COSTS.pixel.bytes))
  const imageRoom = Math.min(budget.room('pixel'), Math.floor(pixelsLeft * IMAGE_SHARE))
  const canvasRoom = Math.min(budget.room('pixel'), pixelsLeft - imageRoom)
  const maxCanvasPixels = Math.min(ENGINE_CANVAS_PIXELS, Math.floor(canvasRoom / CANVAS_SHARE))
  return {
    maxCanvasPixels,
    imageBytes: imageRoom * UNIT_COSTS.pixel.bytes,
    // An image is never drawn sharper than the largest page canvas.
    canvasMaxAreaInBytes: maxCanvasPixels * RGBA_BYTES,
    imageRoom,
  }
}

/**
 * Most bytes one content stream may inflate to. An ordinary page's content is
 * tens of kilobytes, a dense drawing's a few megabytes; the stream is held
 * whole while its page is read, in a buffer up to twice its size.
 */
export const CONTENT_BYTES = 16 * 1024 * 1024

/**
 * What one operator of a page costs the page as pdf.js hands it over and
 * keeps it while the page is drawn (its entry, its arguments, a path's
 * points): a page of line drawing cut at 238,360 operators grew it by
 * 294-325 MiB.
 */
const OPERATOR_BYTES = 1_300

/** The page's share of what the budget has left that one page's operators may take. */
const OPERATOR_SHARE = 0.5

/** Bounds of the work pdf.js's worker does for one document (after `imageRoom` is charged). */
export function workerBounds(budget: PreviewBudget, limits: Pick<PdfLimits, 'imageBytes'>): WorkerLimits {
  const bytesLeft = Math.max(0, budget.limits.bytes - budget.spentBytes)
  return {
    contentBytes: CONTENT_BYTES,
    operators: Math.floor((bytesLeft * OPERATOR_SHARE) / OPERATOR_BYTES),
    // pdf.js keeps every page it reads as it opens a document: past what the budget holds it opens none.
    pages: Math.floor(budget.room('pdfObject') / OPENED_PAGE_OBJECTS),
    imageBytes: limits.imageBytes,
  }
}
