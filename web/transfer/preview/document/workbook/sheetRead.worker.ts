// Reads one workbook off the page's thread; the page ends the worker once it
// has the grid, and the reader's own objects go with the worker's heap. The
// fast reader goes first where asked; a workbook it leaves is read by the
// spreadsheet package only once the page has charged that and says so.
import { fastModels, packageModels, type ReaderInput, type SheetLimits } from './sheetRead'

let pending: { input: ReaderInput; limits: SheetLimits } | null = null

function answer(read: () => unknown): void {
  try {
    self.postMessage({ sheets: read() })
  } catch (error) {
    self.postMessage({ error: error instanceof Error ? error.message : String(error) })
  }
}

self.onmessage = (event: MessageEvent<{ input: ReaderInput; limits: SheetLimits; fastFirst: boolean } | { readWithPackage: true }>) => {
  const message = event.data
  if ('readWithPackage' in message) {
    const job = pending
    pending = null
    if (job) answer(() => packageModels(job.input, job.limits))
    return
  }
  if (!message.fastFirst) return answer(() => packageModels(message.input, message.limits))
  try {
    const sheets = fastModels(message.input, message.limits)
    if (sheets) return self.postMessage({ sheets })
  } catch (error) {
    return self.postMessage({ error: error instanceof Error ? error.message : String(error) })
  }
  pending = { input: message.input, limits: message.limits }
  self.postMessage({ needsPackage: true })
}
