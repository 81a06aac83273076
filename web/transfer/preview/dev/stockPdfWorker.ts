// Developer builds only: pdf.js's worker as it comes, without the preview's
// rules, for the benchmark to draw a page as pdf.js alone draws it.
import 'pdfjs-dist/legacy/build/pdf.worker.mjs'
