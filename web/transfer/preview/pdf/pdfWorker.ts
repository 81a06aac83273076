// pdf.js's worker, telling the page when it leaves an image out, and handing
// over no image larger than the canvas it is drawn on. pdf.js only writes a
// warning as it leaves one out and draws the page without it; the viewer
// says so on the page instead of showing it blank. pdf.js hands an image to
// the page at its full size, where drawing it takes a canvas of that size.
import 'pdfjs-dist/legacy/build/pdf.worker.min.mjs'
import { IMAGE_LEFT_OUT, type DrawingPixels } from './pdfWorkerMessages'
import { shrinkImage, type ImageSamples } from './shrinkImage'

const warn = console.warn.bind(console)
console.warn = (...args: unknown[]) => {
  if (typeof args[0] === 'string' && args[0].includes('Image exceeded maximum allowed size')) {
    // pdf.js's own messages carry its target name: it passes this one by.
    self.postMessage(IMAGE_LEFT_OUT)
  }
  warn(...args)
}

/** The canvas pixels of the page being drawn (pages are drawn one at a time); none known yet: no bound. */
let drawingPixels = Infinity
self.addEventListener('message', (event: MessageEvent) => {
  const pixels = (event.data as Partial<DrawingPixels> | null)?.harbelleDrawingPixels
  if (typeof pixels === 'number' && pixels > 0) drawingPixels = pixels
})

type Sent = { action?: string; data?: unknown[] }
const post = self.postMessage.bind(self) as (message: unknown, transfer?: Transferable[]) => void
self.postMessage = ((message: unknown, transfer?: Transferable[]) => {
  const sent = message as Sent | null
  // An image for a page ("obj": id, page, type, samples) or for the document ("commonobj": id, type, samples).
  const at = sent?.action === 'obj' ? 2 : sent?.action === 'commonobj' ? 1 : -1
  const image = at >= 0 && sent!.data?.[at] === 'Image' ? (sent!.data[at + 1] as (ImageSamples & { dataLen?: number }) | null) : null
  if (image?.data && Number.isFinite(drawingPixels)) {
    const smaller = shrinkImage(image, drawingPixels)
    if (smaller) {
      Object.assign(image, smaller, { dataLen: smaller.data.length })
      transfer = [smaller.data.buffer as ArrayBuffer]
    }
  }
  post(message, transfer)
}) as typeof self.postMessage
