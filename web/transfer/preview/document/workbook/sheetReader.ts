// Runs the sheet readers in a worker of their own. Parsing a full sheet
// holds a thread for most of a second, and the spreadsheet package's objects
// are many times the grid it yields: in a worker the page keeps answering,
// and a heap of its own is collected as it grows and let go whole when the
// worker ends (at the latest when the caller gives up on it). Where there
// are no workers (tests), they run in place; the readers are loaded only
// then, so the page's own code never holds them.
import type { ReaderInput, SheetLimits, SheetModel } from './sheetRead'

export interface ReadPlan {
  /** Try the fast reader first (Office Open XML archives). */
  fastFirst: boolean
  /** Called before the spreadsheet package reads; what it throws ends the read. */
  beforePackage: () => void
  /** Ends the read (and its worker). */
  signal?: AbortSignal
}

const aborted = () => new Error('sheet reading ended')

export async function readSheets(input: ReaderInput, limits: SheetLimits, plan: ReadPlan): Promise<SheetModel[]> {
  if (plan.signal?.aborted) throw aborted()
  if (!plan.fastFirst) plan.beforePackage()
  if (typeof Worker !== 'function') {
    const { fastModels, packageModels } = await import('./sheetRead')
    const fast = plan.fastFirst ? fastModels(input, limits) : null
    if (fast) return fast
    if (plan.fastFirst) plan.beforePackage()
    return packageModels(input, limits)
  }
  return new Promise<SheetModel[]>((resolve, reject) => {
    const worker = new Worker(new URL('./sheetRead.worker.ts', import.meta.url), { type: 'module' })
    const end = (error: Error | null, sheets?: SheetModel[]) => {
      worker.terminate()
      plan.signal?.removeEventListener('abort', onAbort)
      if (error) reject(error)
      else resolve(sheets!)
    }
    const onAbort = () => end(aborted())
    plan.signal?.addEventListener('abort', onAbort)
    worker.onmessage = (event: MessageEvent<{ sheets?: SheetModel[]; error?: string; needsPackage?: boolean }>) => {
      if (event.data.needsPackage) {
        try {
          plan.beforePackage()
        } catch (error) {
          return end(error instanceof Error ? error : new Error(String(error)))
        }
        worker.postMessage({ readWithPackage: true })
      } else if (event.data.sheets) end(null, event.data.sheets)
      else end(new Error(event.data.error ?? 'sheet reader failed'))
    }
    worker.onerror = (event) => end(new Error(event.message || 'sheet reader failed to load'))
    // The bytes are handed over, not copied: the caller is done with them.
    const transfer = input.type === 'array' ? [input.data.buffer] : []
    worker.postMessage({ input, limits, fastFirst: plan.fastFirst }, transfer)
  })
}
