// Reads one workbook off the page's thread; the page ends the worker once it
// has the grid, and the reader's own objects go with the worker's heap.
import { sheetModels, type ReaderInput, type SheetLimits } from './sheetRead'

self.onmessage = (event: MessageEvent<{ input: ReaderInput; limits: SheetLimits }>) => {
  try {
    self.postMessage({ sheets: sheetModels(event.data.input, event.data.limits) })
  } catch (error) {
    self.postMessage({ error: error instanceof Error ? error.message : String(error) })
  }
}
