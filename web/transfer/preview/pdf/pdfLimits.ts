// What the renderer may build for one preview, taken from the preview's
// budget: the image pdf.js decodes for the page being drawn, and the canvases
// of the pages near the view.
import { UNIT_COSTS, type PreviewBudget } from '../budget'

/** Largest canvas this engine draws; CSS stretches a page beyond that. */
const ENGINE_CANVAS_PIXELS = 16_000_000
/**
 * The pages near the view share the pixel room: one canvas takes at most
 * this part of it, so a few of them fit at once.
 */
const CANVAS_SHARE = 4
/**
 * Picture pixels' worth of memory (5 bytes each) the page grows by for each
 * pixel of an image pdf.js decodes and draws: its samples, their RGBA form
 * handed to the page, the canvas it is drawn from. Measured with
 * bench/pdf_units.bench.mjs: 4 bytes a pixel for a greyscale scan in Flate,
 * 11 for a colour one in JPEG (the larger is kept).
 */
const IMAGE_PIXEL_UNITS = 2.2
/**
 * The part of the budget's room kept for the image being decoded; the
 * canvases and pdf.js's pages have the rest. Pages are drawn one at a time,
 * so one page's images are decoded at once: with the whole budget this keeps
 * room for a 300-dpi scan of a Legal page (2,550 x 4,200 pixels).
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
  /** pdf.js leaves out an image of more pixels than this. */
  maxImageSize: number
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
    maxImageSize: Math.floor(imageRoom / IMAGE_PIXEL_UNITS),
    // An image is never drawn sharper than the largest page canvas.
    canvasMaxAreaInBytes: maxCanvasPixels * RGBA_BYTES,
    imageRoom,
  }
}
