import { afterEach, describe, expect, it, vi } from 'vitest'
import { runInWorker } from './markupWorker'

// A stand-in for the page's Worker: it records what it was sent and whether
// it was ended; each case plays the worker's part through `onmessage` and
// `onerror` as a real one would.
class StandInWorker {
  static made: StandInWorker[] = []
  onmessage: ((event: { data: unknown }) => void) | null = null
  onerror: ((event: { message: string }) => void) | null = null
  posted: unknown[] = []
  terminated = 0
  constructor(readonly url: URL) {
    StandInWorker.made.push(this)
  }
  postMessage(message: unknown) {
    this.posted.push(message)
  }
  terminate() {
    this.terminated += 1
  }
}

describe('runInWorker', () => {
  const job = { kind: 'source', text: 'let a = 1', language: 'javascript' } as const

  afterEach(() => {
    vi.unstubAllGlobals()
    StandInWorker.made = []
  })

  it.each([
    ['answers with its markup', (w: StandInWorker) => w.onmessage!({ data: { markup: '<pre>a</pre>' } }), { resolves: '<pre>a</pre>' }],
    ['answers with an error', (w: StandInWorker) => w.onmessage!({ data: { error: 'too deep' } }), { rejects: 'too deep' }],
    ['fails to load', (w: StandInWorker) => w.onerror!({ message: 'no such module' }), { rejects: 'no such module' }],
    ['is given up on (the preview closed)', (_w: StandInWorker, stop: AbortController) => stop.abort(new Error('closed')), { rejects: 'closed' }],
  ])('a worker that %s is ended, once, and its end settles the call', async (_label, play, outcome) => {
    vi.stubGlobal('Worker', StandInWorker)
    const stop = new AbortController()
    const run = runInWorker(job, stop.signal)
    const [worker] = StandInWorker.made
    expect(worker.posted).toEqual([job])
    expect(worker.terminated).toBe(0)
    play(worker, stop)
    if ('resolves' in outcome) await expect(run).resolves.toBe(outcome.resolves)
    else await expect(run).rejects.toThrow(outcome.rejects)
    // Giving up afterwards changes nothing: the worker is ended already.
    stop.abort(new Error('late'))
    expect(StandInWorker.made.map((w) => w.terminated)).toEqual([1])
  })

  it('starts no worker for a call given up on before it began', async () => {
    vi.stubGlobal('Worker', StandInWorker)
    const stop = new AbortController()
    stop.abort(new Error('closed'))
    await expect(runInWorker(job, stop.signal)).rejects.toThrow('closed')
    expect(StandInWorker.made).toEqual([])
  })
})
