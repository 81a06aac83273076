// pdf.js's worker, with the preview's rules put in (see pdfWorkerHooks),
// telling the page when it leaves an image out, and handing over no image
// larger than the canvas it is drawn on. pdf.js only writes a warning as it
// leaves one out and draws the page without it; the viewer says so on the
// page instead of showing it blank. pdf.js hands an image to the page at its
// full size, where drawing it takes a canvas of that size.
import './pdfWorkerSetup'
import 'pdfjs-dist/legacy/build/pdf.worker.mjs'
