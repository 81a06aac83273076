/** What the renderer's worker posts when it leaves an image out of a page (too many pixels for the budget). */
export const IMAGE_LEFT_OUT = 'harbelle:pdf-image-left-out'
