/** What the renderer's worker posts when it leaves an image out of a page (too many pixels for the budget). */
export const IMAGE_LEFT_OUT = 'harbelle:pdf-image-left-out'

/** The key of a note the worker posts about the page being drawn. */
export const PDF_NOTE = 'harbellePdfNote'
/**
 * "page-cut": the page's content reached its bound and the rest is not drawn;
 * "content-missing": the page names content the file does not hold (a damaged
 * object index pdf.js could not rebuild).
 */
export type PdfNoteKind = 'page-cut' | 'content-missing'
export type PdfNote = { [PDF_NOTE]: PdfNoteKind }

/**
 * What the page posts to the renderer's worker before drawing a page: the
 * pixels of that page's canvas. No image on it is drawn with more, so the
 * worker hands none over larger and decodes none larger where it can.
 */
export interface DrawingPixels {
  harbelleDrawingPixels: number
}

/** The bounds of one document's work, posted before it is opened. */
export interface WorkerLimits {
  /** Most bytes one content stream may inflate to. */
  contentBytes: number
  /** Most operators one page's content may have. */
  operators: number
  /** Past this many pages, the document is too large before pdf.js reads its page tree. */
  pages: number
  /**
   * Most bytes one image may build as pdf.js decodes it, counting what the
   * images before it on the same page hold there; past it pdf.js leaves the image out.
   */
  imageBytes: number
}
export interface LimitsMessage {
  harbelleLimits: WorkerLimits
}
