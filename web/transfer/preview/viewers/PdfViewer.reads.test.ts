import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../../../config/i18n'
import { PreviewBudget } from '../budget'
import type { ViewerContext } from '../context'
import { usePatchedPdfWorker } from '../../../tests/pdfWorker'
import PdfViewer from './PdfViewer.vue'

// The real renderer, its worker as the program builds it, reads a generated
// document through the viewer's range reader; only painting is left out (a
// render builds the page's operators and marks the page as painted).
const seen = vi.hoisted(() => ({
  measured: new Set<number>(),
  renders: [] as { page: number; measured: number }[],
  options: [] as Record<string, unknown>[],
}))
vi.mock('pdfjs-dist/legacy/build/pdf.mjs', async (importOriginal) => {
  const real = await importOriginal<typeof import('pdfjs-dist/legacy/build/pdf.mjs')>()
  return {
    ...real,
    getDocument: (options: Parameters<typeof real.getDocument>[0]) => {
      seen.options.push(options as Record<string, unknown>)
      return real.getDocument(options)
    },
  }
})
vi.mock('../pdf/pdfEngine', async (importOriginal) => {
  const real = await importOriginal<typeof import('../pdf/pdfEngine')>()
  return {
    ...real,
    openPdf: (...args: Parameters<typeof real.openPdf>) => {
      const task = real.openPdf(...args)
      const promise = task.promise.then((doc) => {
        const getPage = doc.getPage.bind(doc)
        doc.getPage = async (number: number) => {
          const page = await getPage(number)
          seen.measured.add(number)
          page.render = (() => {
            seen.renders.push({ page: number, measured: seen.measured.size })
            return { promise: page.getOperatorList().then(() => {}), cancel: () => {} }
          }) as unknown as typeof page.render
          return page
        }
        return doc
      })
      return { promise, destroy: () => task.destroy() } as unknown as ReturnType<typeof real.openPdf>
    },
  }
})

/** A PDF whose pages lie `pageBytes` apart (each has a content stream that long); the last page is landscape. */
function spreadPdf(pages: number, pageBytes: number): Uint8Array {
  const enc = new TextEncoder()
  const chunks: Uint8Array[] = []
  const offsets: number[] = []
  let length = 0
  const push = (bytes: Uint8Array) => {
    chunks.push(bytes)
    length += bytes.length
  }
  const obj = (n: number, head: string, stream?: Uint8Array) => {
    offsets[n] = length
    push(enc.encode(`${n} 0 obj\n${head}\n`))
    if (stream) {
      push(enc.encode('stream\n'))
      push(stream)
      push(enc.encode('\nendstream\n'))
    }
    push(enc.encode('endobj\n'))
  }
  push(enc.encode('%PDF-1.7\n'))
  const filler = new Uint8Array(pageBytes).fill(0x20)
  const kids: string[] = []
  for (let p = 0; p < pages; p++) {
    const base = 3 + p * 2
    const box = p === pages - 1 ? '0 0 842 595' : '0 0 595 842'
    obj(base, `<< /Length ${filler.length} >>`, filler)
    obj(base + 1, `<< /Type /Page /Parent 2 0 R /MediaBox [${box}] /Contents ${base} 0 R >>`)
    kids.push(`${base + 1} 0 R`)
  }
  obj(1, '<< /Type /Catalog /Pages 2 0 R >>')
  obj(2, `<< /Type /Pages /Kids [${kids.join(' ')}] /Count ${pages} >>`)
  const count = 3 + pages * 2
  const xref = length
  let table = `xref\n0 ${count}\n0000000000 65535 f \n`
  for (let n = 1; n < count; n++) table += `${String(offsets[n]).padStart(10, '0')} 00000 n \n`
  push(enc.encode(`${table}trailer\n<< /Size ${count} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`))
  const out = new Uint8Array(length)
  let at = 0
  for (const chunk of chunks) {
    out.set(chunk, at)
    at += chunk.length
  }
  return out
}

// The renderer's worker runs in this thread.
beforeAll(usePatchedPdfWorker)

beforeEach(() => {
  resetI18nForTests()
  seen.measured.clear()
  seen.renders.length = 0
  seen.options.length = 0
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue({} as never)
})
afterEach(() => {
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

function contextFor(file: Uint8Array, reads: { start: number; end: number }[], budget = new PreviewBudget()): ViewerContext {
  return {
    node: { id: 'p', name: 'long.pdf', size: String(file.length) },
    spec: { kind: 'pdf', maxBytes: null },
    budget,
    url: 'https://s/p',
    read: vi.fn(async () => {
      throw new Error('a PDF is never read whole')
    }),
    readRange: vi.fn(async (start: number, end: number) => {
      reads.push({ start, end })
      return file.slice(start, end + 1)
    }),
  }
}

const mountViewer = (context: ViewerContext) =>
  mount(PdfViewer, { props: { context }, global: { plugins: [createAppI18n('en')] }, attachTo: document.body })

// Waits for the real renderer however long a loaded machine makes it take:
// the test's own time limit is the only deadline.
async function until(check: () => void): Promise<void> {
  for (;;) {
    try {
      check()
      return
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 20))
    }
  }
}
// The renderer's work here is bounded; on a loaded machine it only takes longer.
const NO_TIME_LIMIT = 30 * 60_000

describe('PdfViewer reading a real document', () => {
  it('measures every page from small reads, and paints the first page before the measuring ends', async () => {
    const pages = 60
    const file = spreadPdf(pages, 100_000)
    const reads: { start: number; end: number }[] = []
    const context = contextFor(file, reads)
    const wrapper = mountViewer(context)
    await until(() => expect(seen.measured.size).toBe(pages))
    await flushPromises()
    expect(wrapper.emitted('fail')).toBeUndefined()
    // Measuring reads a few kilobytes around each page, not the file.
    expect(context.read).not.toHaveBeenCalled()
    const bytesRead = reads.reduce((sum, { start, end }) => sum + end - start + 1, 0)
    expect(bytesRead).toBeLessThan(file.length / 10)
    // The first page was painted while pages were still unmeasured.
    expect(seen.renders[0]).toMatchObject({ page: 1 })
    expect(seen.renders[0].measured).toBeLessThan(pages)
    // Scrolled to the end, the last page shows at its own (landscape) size.
    const view = wrapper.find('[data-hb-pdf]').element as HTMLElement
    view.scrollTop = 1e9
    view.dispatchEvent(new Event('scroll'))
    await until(() => {
      const last = view.querySelector<HTMLElement>(`canvas[data-page="${pages - 1}"]`)
      expect(last).not.toBeNull()
      expect(parseFloat(last!.style.width)).toBeGreaterThan(parseFloat(last!.style.height))
    })
    // pdf.js was given image and canvas limits.
    expect(seen.options[0]).toMatchObject({ maxImageSize: expect.any(Number), canvasMaxAreaInBytes: expect.any(Number) })
    wrapper.unmount()
  }, NO_TIME_LIMIT)

  it('reads the object index of a long document in reads that grow', async () => {
    // 2,000 pages: an object index of some 80 KB at the end of the file.
    const file = spreadPdf(2000, 100)
    const tail = new TextDecoder().decode(file.subarray(file.length - 40))
    const index = Number(/startxref\s+(\d+)/.exec(tail)![1])
    const reads: { start: number; end: number }[] = []
    const wrapper = mountViewer(contextFor(file, reads))
    await until(() => expect(seen.renders.length).toBeGreaterThan(0))
    const indexReads = reads.filter(({ end }) => end >= index)
    const bytes = file.length - index
    // Read a chunk at a time, the index would take one read per 4 KiB.
    expect(indexReads.length).toBeLessThan(bytes / 4096 / 2)
    wrapper.unmount()
  }, NO_TIME_LIMIT)

  // One page of a red square, in a page tree that says it holds `count` pages; `damage` edits the file's text.
  const squarePage = (contents: string, damage: (text: string) => string = (text) => text, count = '1') => {
    const objects = [
      '<< /Type /Catalog /Pages 2 0 R >>',
      `<< /Type /Pages /Kids [3 0 R] /Count ${count} >>`,
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] ${contents} >>`,
      '<< /Length 27 >>\nstream\n1 0 0 rg 10 10 180 180 re f\nendstream',
    ]
    let text = '%PDF-1.7\n'
    const offsets = objects.map((body, i) => {
      const at = text.length
      text += `${i + 1} 0 obj\n${body}\nendobj\n`
      return at
    })
    const table = offsets.map((at) => `${String(at).padStart(10, '0')} 00000 n \n`).join('')
    text += `xref\n0 5\n0000000000 65535 f \n${table}trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n${text.length}\n%%EOF\n`
    return new TextEncoder().encode(damage(text))
  }

  it.each([
    ['an ordinary page', squarePage('/Contents 4 0 R'), 'ready'],
    ['a page with no content of its own (blank)', squarePage(''), 'ready'],
    // The object index is off by a few bytes and the content object's own
    // header is damaged: rebuilding the index finds every object but that one.
    // pdf.js counts the pages the tree holds.
    ['a page tree that says it holds 9,999,999,999 pages', squarePage('/Contents 4 0 R', undefined, '9999999999'), 'ready'],
    ['a damaged object index that leaves the page without its content', squarePage('/Contents 4 0 R', (text) => text.replace(/(\d{10}) 00000 n/g, (_, at) => `${String(Number(at) + 5).padStart(10, '0')} 00000 n`).replace('4 0 obj', '4 0 ob_')), 'unsupported'],
  ])('%s: shown, or unsupported when its first page cannot be drawn', async (_label, file, verdict) => {
    const wrapper = mountViewer(contextFor(file, []))
    await until(() => expect(wrapper.emitted('ready') ?? wrapper.emitted('fail')).toBeTruthy())
    expect(wrapper.emitted('fail')?.[0] ?? 'ready').toEqual(verdict === 'ready' ? 'ready' : [verdict])
    wrapper.unmount()
  }, NO_TIME_LIMIT)

  it('refuses a document of more pages than the budget holds without reading each of them', async () => {
    // 3,000 pages 2 KB apart, in a budget that holds the file's objects and some of its pages.
    const pages = 3000
    const file = spreadPdf(pages, 2000)
    const budget = new PreviewBudget({ bytes: (3 + 2 * pages) * 1000 + 20_000_000, stepMicros: 1e9 })
    const reads: { start: number; end: number }[] = []
    const wrapper = mountViewer(contextFor(file, reads, budget))
    await until(() => expect(wrapper.emitted('fail')).toEqual([['too-large']]))
    const bytesRead = reads.reduce((sum, { start, end }) => sum + end - start + 1, 0)
    // The object index and the page tree's root, not the pages between them.
    expect(bytesRead).toBeLessThan(file.length / 10)
    wrapper.unmount()
  }, NO_TIME_LIMIT)
})
