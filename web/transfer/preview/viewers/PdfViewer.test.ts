import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../../../config/i18n'
import { PreviewBudget } from '../budget'
import type { ViewerContext } from '../context'
import PdfViewer from './PdfViewer.vue'

// The renderer stands in for pdf.js: pages of given sizes, and a render that
// only marks its canvas as painted.
const engine = vi.hoisted(() => ({ openPdf: vi.fn() }))
vi.mock('../pdf/pdfEngine', () => ({
  openPdf: engine.openPdf,
  startPdfWorker: () => ({ destroy: () => {} }),
  cappedRenderScale: (_width: number, _height: number, wanted: number) => wanted,
}))

const painted = new Set<HTMLCanvasElement>()

function fakeDocument(sizes: { width: number; height: number }[]) {
  const doc = {
    numPages: sizes.length,
    getPage: vi.fn(async (number: number) => {
      const { width, height } = sizes[number - 1]
      return {
        getViewport: ({ scale }: { scale: number }) => ({ width: width * scale, height: height * scale }),
        render: ({ canvas }: { canvas: HTMLCanvasElement }) => ({
          promise: Promise.resolve().then(() => void painted.add(canvas)),
          cancel: () => {},
        }),
      }
    }),
  }
  engine.openPdf.mockReturnValue({ promise: Promise.resolve(doc), destroy: vi.fn(async () => {}) })
  return doc
}

// The view: an observer that reports the pages given as near, and only changes.
let observed: { callback: IntersectionObserverCallback; targets: Element[]; near: Map<Element, boolean> } | null = null
class FakeObserver {
  constructor(callback: IntersectionObserverCallback) {
    observed = { callback, targets: [], near: new Map() }
  }
  observe(target: Element) {
    observed!.targets.push(target)
  }
  disconnect() {}
  unobserve() {}
}

function showPages(first: number, last: number): void {
  const view = observed!
  const records = view.targets.flatMap((target) => {
    const index = Number((target as HTMLElement).dataset.page)
    const isIntersecting = index >= first && index <= last
    if (view.near.get(target) === isIntersecting) return []
    view.near.set(target, isIntersecting)
    return [{ target, isIntersecting } as IntersectionObserverEntry]
  })
  if (records.length) view.callback(records, {} as IntersectionObserver)
}

const live = () => [...document.querySelectorAll<HTMLCanvasElement>('[data-hb-pdf] canvas')].filter((c) => painted.has(c) && c.width > 0)
const pageIndex = (canvas: HTMLCanvasElement) => Number(canvas.dataset.page)

async function open(sizes: { width: number; height: number }[]) {
  fakeDocument(sizes)
  const context: ViewerContext = {
    node: { id: 'p', name: 'script.pdf', size: '500000' },
    spec: { kind: 'pdf', maxBytes: null },
    budget: new PreviewBudget(),
    url: 'https://s/p',
    read: vi.fn(),
    readRange: vi.fn(async (start: number, end: number) => new Uint8Array(end - start + 1)),
  }
  const wrapper = mount(PdfViewer, { props: { context }, global: { plugins: [createAppI18n('en')] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const A4 = { width: 595, height: 842 }

beforeEach(() => {
  resetI18nForTests()
  painted.clear()
  vi.stubGlobal('IntersectionObserver', FakeObserver)
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue({} as never)
})
afterEach(() => {
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('PdfViewer', () => {
  it('measures every page: the widest sets the fit, and each keeps its own size', async () => {
    const wrapper = await open([A4, { width: 842, height: 595 }, A4])
    expect(wrapper.emitted('ready')).toHaveLength(1)
    // No width known in this view: 800 px, less the 48 px margin, over the 842 pt landscape page.
    const scale = 752 / 842
    expect(wrapper.find('[data-hb-pdf-zoom]').text()).toBe('89%')
    const sizes = wrapper.findAll('canvas').map((c) => [parseFloat(c.element.style.width), parseFloat(c.element.style.height)])
    expect(sizes.map(([w, h]) => [w / scale, h / scale].map(Math.round))).toEqual([[595, 842], [842, 595], [595, 842]])
    wrapper.unmount()
  })

  it('keeps only the pages near the view rendered while a long document scrolls', async () => {
    const wrapper = await open(Array.from({ length: 150 }, () => A4))
    let most = 0
    for (let first = 0; first + 2 < 150; first++) {
      showPages(first, first + 2)
      await flushPromises()
      most = Math.max(most, live().length)
    }
    // Three pages near the view and two on each side at most.
    expect(most).toBeGreaterThan(0)
    expect(most).toBeLessThanOrEqual(7)
    expect(live().map(pageIndex)).toEqual([145, 146, 147, 148, 149])
    // A released page renders again when it comes back.
    showPages(0, 1)
    await flushPromises()
    expect(live().map(pageIndex)).toEqual([0, 1])
    // Closing gives back what is left.
    const canvases = live()
    wrapper.unmount()
    expect(canvases.filter((c) => c.width > 0)).toEqual([])
  }, 20000)
})
