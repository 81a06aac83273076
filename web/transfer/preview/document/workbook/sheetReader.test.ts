// The reader's worker: ended when the caller gives up, and the spreadsheet
// package let in only once its cost was charged.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { readSheets } from './sheetReader'
import { parseWorkbook } from './workbook'

class FakeWorker {
  static made: FakeWorker[] = []
  posted: unknown[] = []
  terminated = false
  onmessage: ((event: { data: unknown }) => void) | null = null
  onerror: ((event: { message: string }) => void) | null = null
  constructor() {
    FakeWorker.made.push(this)
  }
  postMessage(message: unknown): void {
    this.posted.push(message)
  }
  terminate(): void {
    this.terminated = true
  }
}

afterEach(() => {
  vi.unstubAllGlobals()
  FakeWorker.made = []
})

const limits = { maxRows: 1000, maxCols: 100 }
const input = () => ({ data: new Uint8Array([0x50, 0x4b]), type: 'array' as const })

describe('readSheets in a worker', () => {
  it('ends the worker when the caller gives up, however long it reads', async () => {
    vi.stubGlobal('Worker', FakeWorker)
    const giveUp = new AbortController()
    const read = readSheets(input(), limits, { fastFirst: true, beforePackage: () => {}, signal: giveUp.signal })
    const [worker] = FakeWorker.made
    expect(worker.terminated).toBe(false)
    giveUp.abort()
    await expect(read).rejects.toThrow()
    expect(worker.terminated).toBe(true)
  })

  it('lets the package read only once its cost is charged; a refusal ends the worker', async () => {
    vi.stubGlobal('Worker', FakeWorker)
    const charged: string[] = []
    const read = readSheets(input(), limits, { fastFirst: true, beforePackage: () => void charged.push('package') })
    const [worker] = FakeWorker.made
    expect(charged).toEqual([])
    worker.onmessage!({ data: { needsPackage: true } })
    expect(charged).toEqual(['package'])
    expect(worker.posted.at(-1)).toEqual({ readWithPackage: true })
    worker.onmessage!({ data: { sheets: [] } })
    await expect(read).resolves.toEqual([])
    expect(worker.terminated).toBe(true)

    const refused = readSheets(input(), limits, { fastFirst: true, beforePackage: () => { throw new Error('PREVIEW_TOO_LARGE') } })
    const second = FakeWorker.made[1]
    second.onmessage!({ data: { needsPackage: true } })
    await expect(refused).rejects.toThrow('PREVIEW_TOO_LARGE')
    expect(second.posted).toHaveLength(1)
    expect(second.terminated).toBe(true)
  })
})

// A worker that takes what it is handed as a real one does, and answers at once.
class HandingWorker extends FakeWorker {
  override postMessage(message: unknown, transfer: Transferable[] = []): void {
    structuredClone(message, { transfer })
    setTimeout(() => this.onmessage?.({ data: { sheets: [] } }))
  }
}

describe('parseWorkbook in a worker', () => {
  // The file's bytes may come in a buffer the engine cannot hand over (the
  // worker then never starts reading): the worker is handed a copy.
  it.each([
    ['a binary workbook', 'book.xls', new Uint8Array([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, 0, 0, 0, 0])],
    ['markup', 'book.xml', new TextEncoder().encode('<table><tr><td>1</td></tr></table>')],
  ])('%s: the bytes read are not handed over', async (_label, name, bytes) => {
    vi.stubGlobal('Worker', HandingWorker)
    await parseWorkbook(name, bytes)
    expect(bytes.byteLength).toBeGreaterThan(0)
  })
})
