// pdf.js's worker, telling the page when it leaves an image out. pdf.js only
// writes a warning then and draws the page without it; the viewer says so on
// the page instead of showing it blank.
import 'pdfjs-dist/legacy/build/pdf.worker.min.mjs'
import { IMAGE_LEFT_OUT } from './pdfWorkerMessages'

const warn = console.warn.bind(console)
console.warn = (...args: unknown[]) => {
  if (typeof args[0] === 'string' && args[0].includes('Image exceeded maximum allowed size')) {
    // pdf.js's own messages carry its target name: it passes this one by.
    self.postMessage(IMAGE_LEFT_OUT)
  }
  warn(...args)
}
