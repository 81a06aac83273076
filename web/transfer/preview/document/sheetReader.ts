// Runs the spreadsheet reader in a worker of its own. Parsing a full sheet
// holds a thread for most of a second, and the reader's objects are many
// times the grid it yields: in a worker the page keeps answering, and a heap
// of its own is collected as it grows and let go whole when the worker ends.
// Where there are no workers (tests), it runs in place; the reader is loaded
// only then, so the page's own code never holds it.
import type { ReaderInput, SheetLimits, SheetModel } from './sheetRead'

export function readSheets(input: ReaderInput, limits: SheetLimits): Promise<SheetModel[]> {
  if (typeof Worker !== 'function') return import('./sheetRead').then(({ sheetModels }) => sheetModels(input, limits))
  return new Promise<SheetModel[]>((resolve, reject) => {
    const worker = new Worker(new URL('./sheetRead.worker.ts', import.meta.url), { type: 'module' })
    worker.onmessage = (event: MessageEvent<{ sheets?: SheetModel[]; error?: string }>) => {
      worker.terminate()
      if (event.data.sheets) resolve(event.data.sheets)
      else reject(new Error(event.data.error ?? 'sheet reader failed'))
    }
    worker.onerror = (event) => {
      worker.terminate()
      reject(new Error(event.message || 'sheet reader failed to load'))
    }
    // The bytes are handed over, not copied: the caller is done with them.
    const transfer = input.type === 'array' ? [input.data.buffer] : []
    worker.postMessage({ input, limits }, transfer)
  })
}
