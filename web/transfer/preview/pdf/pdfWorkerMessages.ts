/** What the renderer's worker posts when it leaves an image out of a page (too many pixels for the budget). */
export const IMAGE_LEFT_OUT = 'harbelle:pdf-image-left-out'

/**
 * What the page posts to the renderer's worker before drawing a page: the
 * pixels of that page's canvas. No image on it is drawn with more, so the
 * worker hands none over larger.
 */
export interface DrawingPixels {
  harbelleDrawingPixels: number
}
