// Set up before pdf.js's worker code runs: its rules, and what it posts.
import { IMAGE_LEFT_OUT } from './pdfWorkerMessages'
import { pdfWorkerHooks } from './pdfWorkerHooks'
import { shrinkImage, type ImageSamples } from './shrinkImage'

const post = self.postMessage.bind(self) as (message: unknown, transfer?: Transferable[]) => void
const hooks = pdfWorkerHooks((note) => post(note))
;(globalThis as { harbellePdf?: unknown }).harbellePdf = hooks

const warn = console.warn.bind(console)
console.warn = (...args: unknown[]) => {
  if (typeof args[0] === 'string' && args[0].includes('Image exceeded maximum allowed size')) {
    // pdf.js's own messages carry its target name: it passes this one by.
    post(IMAGE_LEFT_OUT)
  }
  warn(...args)
}

/** The canvas pixels of the page being drawn; none known yet: no bound. */
let drawingPixels = Infinity
self.addEventListener('message', (event: MessageEvent) => {
  hooks.receive(event.data)
  const pixels = (event.data as { harbelleDrawingPixels?: unknown } | null)?.harbelleDrawingPixels
  if (typeof pixels === 'number' && pixels > 0) drawingPixels = pixels
})

type Sent = { action?: string; data?: unknown[] }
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
