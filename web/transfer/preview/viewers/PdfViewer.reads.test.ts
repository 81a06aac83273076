import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../../../config/i18n'
import { PreviewBudget } from '../budget'
import type { ViewerContext } from '../context'
import PdfViewer from './PdfViewer.vue'

// The real renderer reads a generated document through the viewer's range
// reader; only painting is left out (a render marks the page as painted).
const seen = vi.hoisted(() => ({ measured: new Set<number>(), renders: [] as { page: number; measured: number }[] }))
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
            return { promise: Promise.resolve(), cancel: () => {} }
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

// The view as the browser reports it: the first pages are in view, told soon after they are observed.
class FirstPagesInView {
  constructor(private readonly callback: IntersectionObserverCallback) {}
  observe(target: Element) {
    const isIntersecting = Number((target as HTMLElement).dataset.page) < 2
    setTimeout(() => this.callback([{ target, isIntersecting } as IntersectionObserverEntry], this as unknown as IntersectionObserver))
  }
  disconnect() {}
  unobserve() {}
}

beforeAll(async () => {
  // The renderer's worker runs in this thread.
  ;(globalThis as { pdfjsWorker?: unknown }).pdfjsWorker = await import('pdfjs-dist/legacy/build/pdf.worker.mjs')
})

beforeEach(() => {
  resetI18nForTests()
  seen.measured.clear()
  seen.renders.length = 0
  vi.stubGlobal('IntersectionObserver', FirstPagesInView)
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue({} as never)
})
afterEach(() => {
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('PdfViewer reading a real document', () => {
  it('measures every page from small reads, and paints the first page before the measuring ends', async () => {
    const pages = 60
    const file = spreadPdf(pages, 100_000)
    let bytesRead = 0
    const context: ViewerContext = {
      node: { id: 'p', name: 'long.pdf', size: String(file.length) },
      spec: { kind: 'pdf', maxBytes: null },
      budget: new PreviewBudget(),
      url: 'https://s/p',
      read: vi.fn(async () => {
        throw new Error('a PDF is never read whole')
      }),
      readRange: vi.fn(async (start: number, end: number) => {
        bytesRead += end - start + 1
        return file.slice(start, end + 1)
      }),
    }
    const wrapper = mount(PdfViewer, { props: { context }, global: { plugins: [createAppI18n('en')] }, attachTo: document.body })
    const canvases = () => wrapper.findAll('canvas').map((c) => c.element as HTMLCanvasElement)
    // Every page laid out with its own size: the landscape last page is wide.
    await vi.waitFor(
      () => {
        const all = canvases()
        expect(all).toHaveLength(pages)
        const last = all[pages - 1].style
        expect(parseFloat(last.width)).toBeGreaterThan(parseFloat(last.height))
      },
      { timeout: 45_000, interval: 20 },
    )
    await flushPromises()
    expect(seen.measured.size).toBe(pages)
    expect(wrapper.emitted('fail')).toBeUndefined()
    // Measuring reads a few kilobytes around each page, not the file.
    expect(context.read).not.toHaveBeenCalled()
    expect(bytesRead).toBeLessThan(file.length / 10)
    // The first page was painted while pages were still unmeasured.
    expect(seen.renders[0]).toMatchObject({ page: 1 })
    expect(seen.renders[0].measured).toBeLessThan(pages)
    wrapper.unmount()
  }, 60_000)
})
