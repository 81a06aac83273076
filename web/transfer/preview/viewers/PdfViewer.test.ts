import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../../../config/i18n'
import { PreviewBudget } from '../budget'
import type { ViewerContext } from '../context'
import { KEEP_AROUND, MOST_NEAR } from '../pdf/pageLayout'
import { MEASURED_PAGE_OBJECTS, OPENED_PAGE_OBJECTS } from '../pdf/pdfLimits'
import PdfViewer from './PdfViewer.vue'

// The renderer stands in for pdf.js: pages of given sizes, and a render that
// only marks its canvas as painted.
const engine = vi.hoisted(() => ({
  openPdf: vi.fn(),
  note: (_note: string) => {},
  leaveOut: new Set<number>(),
  cut: new Set<number>(),
  renders: 0,
  told: [] as number[],
  toldAtRender: [] as [number, number][],
  /** Renders held until let through (none when null). */
  hold: null as Promise<void> | null,
  ended: vi.fn(),
  released: vi.fn(),
}))
vi.mock('../pdf/pdfEngine', () => ({
  openPdf: engine.openPdf,
  startPdfWorker: (onNote: (note: string) => void) => {
    engine.note = onNote
    return { destroy: () => {} }
  },
  releasePdfWorker: engine.released,
  endPdfWorker: engine.ended,
  workerLimits: () => {},
  drawingPixels: (_worker: unknown, pixels: number) => engine.told.push(pixels),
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
          // What the worker was last told, beside the canvas drawn.
          told: engine.toldAtRender.push([engine.told.at(-1) ?? 0, canvas.width * canvas.height]),
          promise: Promise.resolve(engine.renders++).then(async () => {
            await engine.hold
            // The worker says so while it builds the page, before the drawing ends.
            if (engine.leaveOut.has(number - 1)) engine.note('image-left-out')
            if (engine.cut.has(number - 1)) engine.note('page-cut')
            painted.add(canvas)
          }),
          cancel: () => {},
        }),
        cleanup: () => true,
      }
    }),
  }
  engine.openPdf.mockReturnValue({ promise: Promise.resolve(doc), destroy: vi.fn(async () => {}) })
  return doc
}

// The view as the browser lays it out: 800 px high, the content's elements one
// under the other at their inline heights (and a 16 px gap between pages).
const VIEW_HEIGHT = 800
function placed(): Map<Element, { top: number; bottom: number }> {
  const out = new Map<Element, { top: number; bottom: number }>()
  const content = document.querySelector('[data-hb-pdf] > div')
  let y = 24
  for (const child of content?.children ?? []) {
    const style = (child as HTMLElement).style
    const height = parseFloat(style.height || '0')
    out.set(child, { top: y, bottom: y + height })
    y += height + (child instanceof HTMLCanvasElement ? parseFloat(style.marginBottom || '16') : 0)
  }
  return out
}

// Scrolls the view as the reader would.
async function scrollTo(top: number): Promise<void> {
  const view = document.querySelector<HTMLElement>('[data-hb-pdf]')!
  view.scrollTop = top
  view.dispatchEvent(new Event('scroll'))
  await flushPromises()
}

const live = () => [...document.querySelectorAll<HTMLCanvasElement>('[data-hb-pdf] canvas')].filter((c) => painted.has(c) && c.width > 0)
const pageIndex = (canvas: HTMLCanvasElement) => Number(canvas.dataset.page)
const livePixels = () => live().reduce((sum, c) => sum + c.width * c.height, 0)
/** The limits the viewer last handed pdf.js. */
const limitsGiven = () => engine.openPdf.mock.calls.at(-1)![3] as { pageBytes: number; canvasMaxAreaInBytes: number; imageRoom: number }
/** Pixels the budget holds for canvases: all it holds but the room kept for the image being decoded. */
const canvasPixelsHeld = (budget: PreviewBudget) => budget.charged.pixel - limitsGiven().imageRoom

// Mounts the viewer on a 500,000-byte file read through `readRange`, and lets it open.
async function mountViewer(name: string, budget: PreviewBudget, readRange: ViewerContext['readRange']) {
  const context: ViewerContext = {
    node: { id: 'p', name, size: '500000' },
    spec: { kind: 'pdf', maxBytes: null },
    budget,
    url: 'https://s/p',
    read: vi.fn(),
    readRange: vi.fn(readRange),
  }
  const wrapper = mount(PdfViewer, { props: { context }, global: { plugins: [createAppI18n('en')] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

async function open(sizes: { width: number; height: number }[], budget = new PreviewBudget(), doc?: ReturnType<typeof fakeDocument>) {
  if (!doc) fakeDocument(sizes)
  return mountViewer('script.pdf', budget, async (start, end) => new Uint8Array(end - start + 1))
}

const A4 = { width: 595, height: 842 }

beforeEach(() => {
  resetI18nForTests()
  painted.clear()
  engine.leaveOut.clear()
  engine.cut.clear()
  engine.hold = null
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue({} as never)
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
    return this.hasAttribute('data-hb-pdf') ? VIEW_HEIGHT : 0
  })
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

  it('keeps only the pages near the view made and rendered while a long document scrolls', async () => {
    const budget = new PreviewBudget()
    const wrapper = await open(Array.from({ length: 150 }, () => A4), budget)
    const made = () => document.querySelectorAll('[data-hb-pdf] canvas').length
    const stride = 842 * (752 / 595) + 16
    // What the budget holds follows what is in the page: the pages made (above
    // what the opening holds) and the pixels of the canvases drawn.
    const heldBeside = budget.charged.page - made()
    let most = 0
    for (let page = 0; page < 150; page++) {
      await scrollTo(page * stride)
      most = Math.max(most, made())
      expect(live().length).toBeLessThanOrEqual(made())
      expect(budget.charged.page - made()).toBe(heldBeside)
      expect(canvasPixelsHeld(budget)).toBe(livePixels())
    }
    // The page in view and its neighbours, not the document.
    expect(most).toBeGreaterThan(2)
    expect(most).toBeLessThanOrEqual(8)
    expect(live().map(pageIndex)).toContain(149)
    // A page made again renders again.
    await scrollTo(0)
    expect(live().map(pageIndex)).toEqual([0, 1])
    // Closing gives back what is left.
    const canvases = live()
    wrapper.unmount()
    expect(canvases.filter((c) => c.width > 0)).toEqual([])
    expect(budget.charged).toMatchObject({ page: 0, pixel: 0 })
  }, 20000)

  it.each([
    ['A4 pages', A4],
    ['small pages', { width: 90, height: 50 }],
  ])('makes a bounded number of page elements for 10,000 %s, wherever the view is', async (_name, size) => {
    const count = 10_000
    const budget = new PreviewBudget()
    const pageRoom = budget.room('page')
    const wrapper = await open(Array.from({ length: count }, () => size), budget)
    const doc = engine.openPdf.mock.results.at(-1)!.value as { promise: Promise<{ getPage: ReturnType<typeof vi.fn> }> }
    const { getPage } = await doc.promise
    expect(wrapper.emitted('ready')).toHaveLength(1)
    const view = document.querySelector<HTMLElement>('[data-hb-pdf]')!
    const content = view.firstElementChild as HTMLElement
    // The spacers stand for the rest: the whole document's height is there.
    const height = [...content.children].reduce((sum, child) => sum + parseFloat((child as HTMLElement).style.height || '0'), 0)
    const scale = parseFloat(document.querySelector('[data-hb-pdf-zoom]')!.textContent!) / 100
    expect(height).toBeGreaterThan(count * size.height * scale * 0.99)
    for (const top of [0, height / 2, height]) {
      await scrollTo(top)
      const made = document.querySelectorAll('[data-hb-pdf] canvas').length
      expect(made).toBeGreaterThan(0)
      expect(made).toBeLessThanOrEqual(30)
    }
    expect(document.querySelector(`[data-hb-pdf] canvas[data-page="${count - 1}"]`)).not.toBeNull()
    // pdf.js holds every page it was asked for: it is asked for those the budget holds, not all.
    const asked = new Set(getPage.mock.calls.map(([number]) => number))
    expect(asked.size).toBeLessThan(count / 2)
    expect(budget.total.page).toBeLessThanOrEqual(pageRoom)
    wrapper.unmount()
  })

  it('counts at most a bounded number of tiny pages as near the view', async () => {
    // 10 x 10 pt pages at the largest fit: well over a hundred of them lie within the near margin.
    const wrapper = await open(Array.from({ length: 2_000 }, () => ({ width: 10, height: 10 })))
    for (const top of [0, 20_000]) {
      await scrollTo(top)
      const made = document.querySelectorAll('[data-hb-pdf] canvas').length
      expect(made).toBeGreaterThan(10)
      expect(made).toBeLessThanOrEqual(MOST_NEAR + 2 * KEEP_AROUND)
    }
    wrapper.unmount()
  })

  it('holds the pixels of the canvases at their new scale alone after zooming', async () => {
    const budget = new PreviewBudget()
    const wrapper = await open([A4, A4, A4], budget)
    const zoomButton = (label: string) => wrapper.find(`button[aria-label="${label}"]`)
    for (const label of ['Zoom in', 'Zoom in', 'Zoom out', 'Zoom in']) {
      const before = livePixels()
      await zoomButton(label).trigger('click')
      await flushPromises()
      expect(livePixels()).not.toBe(before)
      expect(canvasPixelsHeld(budget)).toBe(livePixels())
    }
    wrapper.unmount()
    expect(budget.charged.pixel).toBe(0)
  })

  it('tells the worker the pixels of each canvas before drawing it, so no image is handed over larger', async () => {
    engine.toldAtRender.length = 0
    const wrapper = await open([A4, { width: 300, height: 200 }, A4])
    await scrollTo(2000)
    expect(engine.toldAtRender.length).toBeGreaterThan(1)
    for (const [told, pixels] of engine.toldAtRender) expect(told).toBe(pixels)
    expect(new Set(engine.toldAtRender.map(([, pixels]) => pixels)).size).toBeGreaterThan(1)
    wrapper.unmount()
  })

  it('draws a page once when the view narrows after it opened (a scroll bar came)', async () => {
    // The view loses a scroll bar's width once the pages are in it.
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(function (this: HTMLElement) {
      if (!this.hasAttribute('data-hb-pdf')) return 0
      return this.querySelector('canvas') ? 885 : 900
    })
    engine.renders = 0
    const wrapper = await open([A4])
    await scrollTo(10)
    expect(live().map(pageIndex)).toEqual([0])
    expect(engine.renders).toBe(1)
    wrapper.unmount()
  })

  it.each([
    ['without an image pdf.js left out', engine.leaveOut, '[data-hb-pdf-note]', 'too large to show'],
    ['only up to its content\'s bound', engine.cut, '[data-hb-pdf-cut]', 'the rest of it is not drawn'],
  ])('says so on a page drawn %s', async (_label, pages, selector, text) => {
    pages.add(1)
    const wrapper = await open([A4, A4, A4])
    const notes = () => [...document.querySelectorAll<HTMLElement>(selector)]
    expect(live().map(pageIndex)).toEqual([0, 1])
    expect(notes()).toHaveLength(1)
    expect(notes()[0].textContent).toContain(text)
    // It stands over the second page.
    const second = placed().get(document.querySelector('[data-hb-pdf] canvas[data-page="1"]')!)!
    const top = parseFloat(notes()[0].style.top)
    expect(top).toBeGreaterThanOrEqual(second.top)
    expect(top).toBeLessThan(second.bottom)
    wrapper.unmount()
  })

  it('ends the worker when closed while pdf.js still works for it, and keeps it when closed after', async () => {
    engine.ended.mockClear()
    engine.released.mockClear()
    // Closed once shown: the worker stays for the next preview.
    const shown = await open([A4, A4])
    shown.unmount()
    await flushPromises()
    expect(engine.ended).not.toHaveBeenCalled()
    expect(engine.released).toHaveBeenCalledOnce()
    // Closed while the first page is still being drawn: the worker goes with it.
    let letThrough = () => {}
    engine.hold = new Promise<void>((resolve) => (letThrough = resolve))
    const drawing = await open([A4, A4])
    expect(drawing.emitted('ready')).toBeUndefined()
    drawing.unmount()
    expect(engine.ended).toHaveBeenCalledOnce()
    letThrough()
    await flushPromises()
  })

  it('keeps the page in view where it is when measuring changes the pages above it', async () => {
    // Pages after the first are measured only once let through.
    let letThrough = () => {}
    const gate = new Promise<void>((resolve) => (letThrough = resolve))
    const doc = fakeDocument([A4, ...Array.from({ length: 59 }, () => ({ width: 595, height: 300 }))])
    const getPage = doc.getPage.getMockImplementation()!
    doc.getPage.mockImplementation(async (number: number) => {
      if (number > 1) await gate
      return getPage(number)
    })
    const wrapper = await open([], undefined, doc)
    const view = document.querySelector<HTMLElement>('[data-hb-pdf]')!
    const page = (index: number) => view.querySelector(`canvas[data-page="${index}"]`)!
    const topOf = (index: number) => placed().get(page(index))!.top
    await scrollTo(topOf(0) + 30 * (842 * (752 / 595) + 16) + 100)
    const inView = 30
    expect(topOf(inView)).toBeCloseTo(view.scrollTop - 100, 0)
    letThrough()
    await flushPromises()
    await flushPromises()
    expect(page(inView)).not.toBeNull()
    // Every page above is shorter now; the same page is still at the top of the view, as far into it.
    const scale = 752 / 595
    expect(view.scrollTop - topOf(inView)).toBeCloseTo((100 / (842 * scale + 16)) * (300 * scale + 16), 0)
    wrapper.unmount()
  })

  it('draws a few bounded canvases when a tiny first page is followed by huge ones', async () => {
    const budget = new PreviewBudget()
    const room = budget.room('pixel')
    const drawn = new Set<number>()
    let mostPixels = 0
    const wrapper = await open([{ width: 1, height: 1 }, ...Array.from({ length: 99 }, () => ({ width: 14_400, height: 14_400 }))], budget)
    const watch = () => {
      for (const canvas of live()) drawn.add(pageIndex(canvas))
      mostPixels = Math.max(mostPixels, live().reduce((sum, c) => sum + c.width * c.height, 0))
    }
    watch()
    for (const top of [0, 5_000, 20_000, 0]) {
      await scrollTo(top)
      watch()
    }
    expect(drawn.size).toBeGreaterThan(0)
    expect(drawn.size).toBeLessThanOrEqual(6)
    expect(mostPixels).toBeLessThanOrEqual(room)
    expect(canvasPixelsHeld(budget)).toBeLessThanOrEqual(room)
    wrapper.unmount()
  })

  it('refuses a file whose objects pdf.js could not open within the budget, before it opens it', async () => {
    // A file whose trailer declares `objects`, its other bytes empty.
    const mountDeclaring = (objects: number, budget: PreviewBudget) => {
      const tail = new TextEncoder().encode(`trailer\n<< /Size ${objects} /Root 1 0 R >>\nstartxref\n9\n%%EOF\n`)
      return mountViewer('pages.pdf', budget, async (start, end) => {
        const bytes = new Uint8Array(end - start + 1)
        if (end === 499_999) bytes.set(tail, bytes.length - tail.length)
        return bytes
      })
    }
    fakeDocument([A4])
    engine.openPdf.mockClear()
    const budget = new PreviewBudget()
    const refused = await mountDeclaring(1_000_000, budget)
    expect(refused.emitted('fail')).toEqual([['too-large']])
    expect(engine.openPdf).not.toHaveBeenCalled()
    expect(budget.total.pdfObject).toBe(0)
    // An ordinary file opens, its objects charged while it is shown and given back after.
    const shown = await mountDeclaring(3_100, budget)
    expect(shown.emitted('fail')).toBeUndefined()
    expect(engine.openPdf).toHaveBeenCalledOnce()
    // The declared objects, and what pdf.js keeps of its one page.
    expect(budget.charged.pdfObject).toBe(3_100 + OPENED_PAGE_OBJECTS + MEASURED_PAGE_OBJECTS)
    shown.unmount()
    expect(budget.charged.pdfObject).toBe(0)
    // Its pages are charged as it opens: past the budget it is too large all the same.
    fakeDocument(Array.from({ length: 5_000 }, () => A4))
    const small = new PreviewBudget({ bytes: 4_000_000, stepMicros: 1e9 })
    const long = await mountDeclaring(1_000, small)
    expect(long.emitted('fail')).toEqual([['too-large']])
    expect(small.charged.pdfObject).toBe(1_000)
    long.unmount()
    expect(small.charged.pdfObject).toBe(0)
  })

  it('charges what pdf.js keeps of the pages: every page as it opens, each page it is asked for', async () => {
    const count = 3_000
    const budget = new PreviewBudget()
    const doc = fakeDocument(Array.from({ length: count }, () => A4))
    const wrapper = await open([], budget, doc)
    const held = () => budget.charged.pdfObject
    const askedOf = () => new Set(doc.getPage.mock.calls.map(([number]) => number)).size
    expect(askedOf()).toBeGreaterThan(1)
    expect(held()).toBeGreaterThanOrEqual(count * OPENED_PAGE_OBJECTS + askedOf() * MEASURED_PAGE_OBJECTS)
    // Scrolled far on, the pages asked for there are charged as well.
    const before = askedOf()
    await scrollTo(1e9)
    expect(askedOf()).toBeGreaterThan(before)
    expect(held()).toBeGreaterThanOrEqual(count * OPENED_PAGE_OBJECTS + askedOf() * MEASURED_PAGE_OBJECTS)
    wrapper.unmount()
    expect(held()).toBe(0)
    // Tens of thousands of small pages are more than pdf.js can keep within the budget.
    const tooMany = await open(Array.from({ length: 60_000 }, () => ({ width: 90, height: 50 })))
    expect(tooMany.emitted('fail')).toEqual([['too-large']])
    tooMany.unmount()
  })

  it('hands pdf.js image and canvas limits taken from the preview budget', async () => {
    const limitsFrom = async (budget: PreviewBudget) => {
      const wrapper = await open([A4], budget)
      wrapper.unmount()
      return engine.openPdf.mock.calls.at(-1)![3] as { pageBytes: number; canvasMaxAreaInBytes: number }
    }
    const budget = new PreviewBudget()
    const room = budget.room('pixel')
    const limits = await limitsFrom(budget)
    // What one page's operators and images may build: within the budget, room for a 12-megapixel photo's decoder.
    expect(limits.pageBytes).toBeLessThan(budget.limits.bytes)
    expect(limits.pageBytes).toBeGreaterThan(4032 * 3024 * 2 * 1.5)
    // Images are scaled down to a canvas the budget holds (pdf.js counts its area in RGBA bytes).
    expect(limits.canvasMaxAreaInBytes).toBeGreaterThan(0)
    expect(limits.canvasMaxAreaInBytes / 4).toBeLessThanOrEqual(room)
    // A smaller budget, smaller limits.
    const smaller = await limitsFrom(new PreviewBudget({ ...budget.limits, bytes: budget.limits.bytes / 4 }))
    expect(smaller.pageBytes).toBeLessThan(limits.pageBytes)
    expect(smaller.canvasMaxAreaInBytes).toBeLessThan(limits.canvasMaxAreaInBytes)
  })
})
