// pdf.js's worker as the program builds it (with the preview's rules put in),
// run in the test's own thread: pdf.js's fake worker takes the module set as
// `globalThis.pdfjsWorker`. The rules themselves (`globalThis.harbellePdf`)
// are set by the engine as it starts a worker here.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { patchPdfWorker } from '../build/pdfWorkerPatch'

export async function usePatchedPdfWorker(): Promise<void> {
  // Tests run from the front end's folder.
  const source = join(process.cwd(), 'node_modules/pdfjs-dist/legacy/build/pdf.worker.mjs')
  const folder = join(process.cwd(), 'node_modules/.cache/harbelle-tests/')
  const patched = patchPdfWorker(readFileSync(source, 'utf8'))
  // Named by its content: several test files may write it at once.
  const target = `${folder}pdf.worker.${patched.length.toString(36)}.mjs`
  mkdirSync(folder, { recursive: true })
  try {
    if (readFileSync(target, 'utf8') !== patched) throw new Error('stale')
  } catch {
    writeFileSync(`${target}.${process.pid}`, patched)
    const { renameSync } = await import('node:fs')
    renameSync(`${target}.${process.pid}`, target)
  }
  ;(globalThis as { pdfjsWorker?: unknown }).pdfjsWorker = await import(/* @vite-ignore */ pathToFileURL(target).href)
}
