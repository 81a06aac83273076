// Runs a text preview's markup job in a worker of its own, ended when the
// caller gives up on it.
import type { MarkupJob } from './textMarkup'

/** The job's markup: whole, or in parts the page may sanitise one at a time. */
export type MarkupRunner = (job: MarkupJob, signal: AbortSignal) => Promise<string | string[]>

export const runInWorker: MarkupRunner = (job, signal) =>
  new Promise<string | string[]>((resolve, reject) => {
    if (signal.aborted) return reject(signal.reason)
    const worker = new Worker(new URL('./textMarkup.worker.ts', import.meta.url), { type: 'module' })
    const end = () => {
      worker.terminate()
      signal.removeEventListener('abort', onAbort)
    }
    const onAbort = () => {
      end()
      reject(signal.reason)
    }
    signal.addEventListener('abort', onAbort)
    worker.onmessage = (event: MessageEvent<{ markup?: string | string[]; error?: string }>) => {
      end()
      if (event.data.markup !== undefined) resolve(event.data.markup)
      else reject(new Error(event.data.error ?? 'markup worker failed'))
    }
    worker.onerror = (event) => {
      end()
      reject(new Error(event.message || 'markup worker failed to load'))
    }
    worker.postMessage(job)
  })
