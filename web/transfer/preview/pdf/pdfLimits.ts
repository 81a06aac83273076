// What the renderer may build for one preview, taken from the preview's
// pixel budget: the canvases of the pages near the view, and the images
// pdf.js decodes to draw them.
import type { PreviewBudget } from '../budget'

/** Largest canvas this engine draws; CSS stretches a page beyond that. */
const ENGINE_CANVAS_PIXELS = 16_000_000
/**
 * The pages near the view share the pixel room: one canvas takes at most
 * this part of it, so a few of them fit at once.
 */
const CANVAS_SHARE = 4
/**
 * Canvas pixels' worth of memory pdf.js holds per pixel of a decoded image:
 * the decoded samples, their RGBA form, the bitmap it hands the page (a
 * 7,000 x 7,000 image grew the page by 1.2 GiB, about 25 bytes a pixel).
 */
const IMAGE_COPIES = 6
/** pdf.js counts a canvas area in bytes of RGBA. */
const RGBA_BYTES = 4

export interface PdfLimits {
  /** Largest page canvas, in pixels. */
  maxCanvasPixels: number
  /** pdf.js leaves out an image of more pixels than this. */
  maxImageSize: number
  /** pdf.js scales down, in its worker, an image larger than this canvas area. */
  canvasMaxAreaInBytes: number
}

export function pdfLimits(budget: PreviewBudget): PdfLimits {
  const room = budget.room('pixel')
  const maxCanvasPixels = Math.min(ENGINE_CANVAS_PIXELS, Math.floor(room / CANVAS_SHARE))
  return {
    maxCanvasPixels,
    maxImageSize: Math.floor(room / IMAGE_COPIES),
    // An image is never drawn sharper than the largest page canvas.
    canvasMaxAreaInBytes: maxCanvasPixels * RGBA_BYTES,
  }
}
