import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createAppI18n, resetI18nForTests } from '../../../config/i18n'
import { PreviewBudget, UNIT_COSTS } from '../budget'
import type { ViewerContext } from '../context'
import type { SheetModel } from '../document/workbook/workbook'
import SheetViewer from './SheetViewer.vue'

// A model handed to the viewer as is; without one the real reader parses the file.
// With `reading` set, the reading never ends and its options are kept.
const given = vi.hoisted(() => ({ model: null as SheetModel[] | null, reading: null as { signal?: AbortSignal }[] | null }))
vi.mock('../document/workbook/workbook', async (importOriginal) => {
  const real = await importOriginal<typeof import('../document/workbook/workbook')>()
  return {
    ...real,
    parseWorkbook: (...args: Parameters<typeof real.parseWorkbook>) => {
      if (given.reading) {
        given.reading.push(args[2] ?? {})
        return new Promise<never>(() => {})
      }
      return given.model ? Promise.resolve(given.model) : real.parseWorkbook(...args)
    },
  }
})

const column = (c: number): string => (c < 26 ? '' : column(Math.floor(c / 26) - 1)) + String.fromCharCode(65 + (c % 26))

function sheetOf(rows: number, cols: number, text: (r: number, c: number) => string): SheetModel {
  return {
    name: 'Big',
    columns: Array.from({ length: cols }, (_, c) => column(c)),
    rows: Array.from({ length: rows }, (_, r) => Array.from({ length: cols }, (_, c) => ({ text: text(r, c), numeric: false }))),
    firstRow: 1,
    truncatedRows: false,
    truncatedCols: false,
  }
}

beforeEach(() => {
  resetI18nForTests()
  given.model = null
  given.reading = null
  // The grid's box in the page: 1,000 x 560 pixels.
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(1000)
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(560)
})

async function open(bytes = new Uint8Array(), name = 'big.xlsx', budget = new PreviewBudget()): Promise<{ wrapper: VueWrapper; budget: PreviewBudget }> {
  const context: ViewerContext = {
    node: { id: 's', name },
    spec: { kind: 'sheet', maxBytes: 20 * 2 ** 20 },
    budget,
    url: 'https://s/s',
    read: vi.fn(async () => bytes),
    readRange: vi.fn(),
  }
  const wrapper = mount(SheetViewer, { props: { context }, global: { plugins: [createAppI18n('en')] } })
  await vi.waitFor(() => expect(wrapper.emitted('ready') ?? wrapper.emitted('fail')).toBeTruthy(), { timeout: 60_000 })
  await flushPromises()
  await nextTick()
  return { wrapper, budget }
}

const cellsShown = (wrapper: VueWrapper) => wrapper.findAll('[data-hb-cell]').map((cell) => [Number(cell.attributes('data-r')), Number(cell.attributes('data-c'))])
// Every cell element the grid holds: cells and the row and column labels.
const elementsShown = (wrapper: VueWrapper) => wrapper.findAll('[data-hb-cell], [data-hb-row], [data-hb-column]').length

async function scrollTo(wrapper: VueWrapper, top: number, left: number): Promise<void> {
  const grid = wrapper.find('[data-hb-sheet-grid]')
  grid.element.scrollTop = top
  grid.element.scrollLeft = left
  await grid.trigger('scroll')
  await nextTick()
}

describe('SheetViewer', () => {
  it('makes only the cells in view of a 1,000 x 100 sheet, charged, and the far ones as the user scrolls there', async () => {
    const sheet = sheetOf(1000, 100, (r, c) => `r${r}c${c}`.padEnd(8, '.'))
    // One merged cell over the first column's rows: in view wherever the user scrolls down it.
    sheet.rows[0][0] = { text: 'merged', numeric: false, rowSpan: 1000 }
    for (let r = 1; r < 1000; r++) sheet.rows[r][0] = null
    given.model = [sheet, sheetOf(3, 2, () => 'x')]
    const { wrapper, budget } = await open()
    expect(wrapper.emitted('ready')).toHaveLength(1)

    const near = cellsShown(wrapper)
    expect(near).toContainEqual([0, 0])
    expect(near).toContainEqual([5, 3])
    expect(near.length).toBeGreaterThan(0)
    expect(near.length).toBeLessThan(1000)
    expect(budget.charged.cell).toBe(elementsShown(wrapper))

    // Halfway down: the merged cell still reaches into the view.
    await scrollTo(wrapper, 500 * 28, 0)
    const middle = cellsShown(wrapper)
    expect(middle).toContainEqual([0, 0])
    expect(middle).toContainEqual([500, 3])
    expect(middle).not.toContainEqual([5, 3])
    expect(wrapper.find('[data-hb-row]').text()).not.toBe('1')

    // The far corner (the sheet is 1,001 rows of 28 pixels high, 56 + 100 x 84 pixels wide).
    await scrollTo(wrapper, 1001 * 28 - 560, 56 + 100 * 84 - 1000)
    const far = cellsShown(wrapper)
    expect(far).toContainEqual([999, 99])
    expect(far).not.toContainEqual([500, 3])
    expect(far.length).toBeLessThan(1000)
    expect(budget.charged.cell).toBe(elementsShown(wrapper))
    expect(wrapper.find('[data-hb-column]').text()).not.toBe('A')

    // Another sheet starts at its top, and what the first one held is given back.
    await wrapper.findAll('footer button')[1].trigger('click')
    await flushPromises()
    expect(cellsShown(wrapper)).toEqual([[0, 0], [0, 1], [1, 0], [1, 1], [2, 0], [2, 1]])
    expect(budget.charged.cell).toBe(elementsShown(wrapper))
    wrapper.unmount()
    expect(budget.charged.cell).toBe(0)
  })

  it('ends the reading when the viewer goes (the dialog closed or went on to another file)', async () => {
    given.reading = []
    const context = { node: { id: 's', name: 'slow.xlsx' }, spec: { kind: 'sheet' as const, maxBytes: 1024 }, budget: new PreviewBudget(), url: 'https://s/s', read: vi.fn(async () => new Uint8Array()), readRange: vi.fn() }
    const wrapper = mount(SheetViewer, { props: { context }, global: { plugins: [createAppI18n('en')] } })
    await vi.waitFor(() => expect(given.reading).toHaveLength(1))
    expect(given.reading![0].signal?.aborted).toBe(false)
    wrapper.unmount()
    expect(given.reading![0].signal?.aborted).toBe(true)
  })

  it('a view past the budget shows the rows that fit, charged', async () => {
    given.model = [sheetOf(1000, 100, (r, c) => `r${r}c${c}`)]
    // Room for 150 cell elements; the view asks for some 400.
    const budget = new PreviewBudget({ bytes: 150 * UNIT_COSTS.cell.bytes, stepMicros: 1e9 })
    const { wrapper } = await open(undefined, 'big.xlsx', budget)
    const shown = elementsShown(wrapper)
    expect(shown).toBeGreaterThan(20)
    expect(shown).toBeLessThanOrEqual(150)
    expect(budget.charged.cell).toBe(shown)
    expect(cellsShown(wrapper)).toContainEqual([0, 0])
    wrapper.unmount()
    expect(budget.charged.cell).toBe(0)
  })

  it.each([
    ['1,000 characters', { text: 'a'.repeat(999) + 'z', numeric: false }, false],
    ['the most a cell keeps, cut', { text: 'a'.repeat(32 * 1024), numeric: false, cut: true }, true],
  ])('a cell of %s shows its start; a click shows its whole text', async (_label, cell, cut) => {
    const sheet = sheetOf(2, 2, () => 'short')
    sheet.rows[1][1] = cell
    given.model = [sheet]
    const { wrapper } = await open()
    const shown = wrapper.find('[data-hb-cell][data-r="1"][data-c="1"]')
    expect(shown.text().length).toBeLessThanOrEqual(201)
    expect(wrapper.findAll('[title]')).toEqual([])
    expect(wrapper.find('[data-hb-sheet-detail]').exists()).toBe(false)

    await shown.trigger('click')
    expect(wrapper.find('[data-hb-sheet-detail]').text()).toContain('B2')
    expect(wrapper.find('[data-hb-sheet-detail-text]').text()).toBe(cell.text)
    expect(wrapper.find('[data-hb-sheet-detail-cut]').exists()).toBe(cut)
    wrapper.unmount()
  })

  it('CSV at the cut (1,001 rows of 101 fields of 110 characters): only the view becomes cells', async () => {
    const line = Array.from({ length: 101 }, (_, c) => String(c % 10).repeat(110)).join(',')
    const csv = new TextEncoder().encode(Array.from({ length: 1001 }, () => line).join('\n'))
    const { wrapper, budget } = await open(csv, 'cut.csv')
    expect(wrapper.emitted('ready')).toHaveLength(1)
    expect(wrapper.find('[data-hb-sheet-truncated]').exists()).toBe(true)
    const cells = cellsShown(wrapper)
    expect(cells.length).toBeGreaterThan(0)
    expect(cells.length).toBeLessThan(1000)
    expect(budget.charged.cell).toBe(elementsShown(wrapper))
    wrapper.unmount()
  }, 120_000)
})
