// Developer builds only: what a file's reader alone makes of it, for the
// benchmark over real files to set the dialog's showing against: the Word
// renderer with the viewer's options on the whole document, and page 1 of a
// PDF drawn by pdf.js with its own worker and no bounds.
import { parseAsync, renderDocument } from 'docx-preview'
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs'
import { installStreamIteration } from '../pdf/streamIteration'

const WORD_OPTIONS = { inWrapper: true, useBase64URL: true, renderComments: false, renderChanges: false, experimental: false } as const

/** The renderer's style text and elements for the whole document, as markup. */
export async function wordWhole(bytes: Uint8Array): Promise<string> {
  const nodes = await renderDocument(await parseAsync(bytes, WORD_OPTIONS), WORD_OPTIONS)
  const holder = document.createElement('div')
  for (const node of nodes) holder.appendChild(node)
  return holder.innerHTML
}

const assetBase = (path: string) => new URL(path, location.href).href

// The page's origin is not http: the assets are read with fetch.
class AssetFactory {
  private readonly bases: Record<string, string>
  constructor(options: Record<string, string>) {
    this.bases = options
  }
  async fetch({ kind, filename }: { kind: string; filename: string }): Promise<Uint8Array> {
    const response = await fetch(this.bases[kind] + filename)
    if (!response.ok) throw new Error(`no ${kind} ${filename}`)
    return new Uint8Array(await response.arrayBuffer())
  }
}

/** Page 1 drawn by pdf.js alone on a canvas of this size (white beneath, as the viewer's canvas). */
export async function pdfFirstPage(bytes: Uint8Array, width: number, height: number): Promise<HTMLCanvasElement> {
  installStreamIteration()
  const port = new Worker(new URL('./stockPdfWorker.ts', import.meta.url), { type: 'module' })
  const worker = new pdfjs.PDFWorker({ port } as unknown as ConstructorParameters<typeof pdfjs.PDFWorker>[0])
  const urls = {
    cMapUrl: assetBase('/assets/pdfjs/cmaps/'),
    standardFontDataUrl: assetBase('/assets/pdfjs/standard_fonts/'),
    wasmUrl: assetBase('/assets/pdfjs/wasm/'),
  }
  const task = pdfjs.getDocument({
    data: bytes,
    worker,
    ...urls,
    cMapPacked: true,
    useWasm: true,
    useWorkerFetch: false,
    isEvalSupported: false,
    BinaryDataFactory: AssetFactory,
  } as Parameters<typeof pdfjs.getDocument>[0])
  try {
    const doc = await task.promise
    const page = await doc.getPage(1)
    const base = page.getViewport({ scale: 1 })
    const canvas = document.createElement('canvas')
    canvas.width = width
    canvas.height = height
    const context = canvas.getContext('2d', { willReadFrequently: true })!
    context.fillStyle = '#fff'
    context.fillRect(0, 0, width, height)
    await page.render({ canvas, canvasContext: context, viewport: page.getViewport({ scale: width / base.width }) }).promise
    return canvas
  } finally {
    await task.destroy()
    worker.destroy()
    port.terminate()
  }
}
