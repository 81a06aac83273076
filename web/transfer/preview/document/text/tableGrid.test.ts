// @vitest-environment jsdom
// jsdom parses tables as the engine does (rows into an implied body).
import { describe, expect, it } from 'vitest'
import { PreviewBudget } from '../../budget'
import { checkSvg } from '../../pictures/svgPictures'
import { textDocument } from './renderText'
import { clampTableSpans, tableGridSlots } from './tableGrid'

const body = (html: string) => new DOMParser().parseFromString('<!doctype html><body>' + html, 'text/html').body
const spans = (root: Element) => Array.from(root.querySelectorAll('td, th')).map((c) => [c.getAttribute('rowspan'), c.getAttribute('colspan')])
const row = (cells: number, first = '<td>a</td>') => '<tr>' + first + '<td>b</td>'.repeat(cells - 1) + '</tr>'
// Row r of R spans the R - r rows left: each row's one cell is pushed right
// of those above it, and the grid is R x R.
const staircase = (rows: number) => '<table>' + Array.from({ length: rows }, (_, r) => `<tr><td rowspan="${rows - r}">${r}</td></tr>`).join('') + '</table>'
const wide = (rowspan: number) => '<table>' + row(1000, `<td rowspan="${rowspan}">a</td>`) + row(10) + '</table>'

describe('table grids', () => {
  it.each([
    ['a rowspan past the rows left', '<table><tr><td rowspan="65534">a</td><td>b</td></tr><tr><td>c</td></tr></table>', [['2', null], [null, null], [null, null]]],
    ['a rowspan of 0 (to the group end)', '<table><tr><td rowspan=0>a</td></tr><tr><td>b</td></tr><tr><td>c</td></tr></table>', [['3', null], [null, null], [null, null]]],
    ['spans the table has', '<table><tr><td rowspan="2">a</td><td>b</td></tr><tr><td>c</td></tr></table>', [['2', null], [null, null], [null, null]]],
    ['a rowspan within its own group', '<table><thead><tr><th rowspan="9">h</th></tr></thead><tbody><tr><td>a</td></tr><tr><td>b</td></tr></tbody></table>', [['1', null], [null, null], [null, null]]],
    ['a heading over three columns', '<table><tr><th colspan="3">h</th></tr><tr><td>a</td><td>b</td><td>c</td></tr></table>', [[null, '3'], [null, null], [null, null], [null, null]]],
    ['a last cell past every column', '<table><tr><td colspan="1000">a</td></tr><tr><td>b</td><td colspan="500">c</td></tr></table>', [[null, '2'], [null, null], [null, '1']]],
  ])('clamps %s to the rows and columns the table has', (_name, html, expected) => {
    const root = body(html)
    clampTableSpans(root)
    expect(spans(root)).toEqual(expected)
  })

  it('counts the slots the spans and a long row ask for beyond the cells', () => {
    expect(tableGridSlots(body(wide(65534)))).toBe(65534 * 1000 - 1010)
    const ragged = '<table>' + row(1).repeat(999) + row(1000) + '</table>'
    expect(tableGridSlots(body(ragged))).toBe(1000 * 1000 - 1999)
    const clamped = body(wide(65534))
    clampTableSpans(clamped)
    expect(tableGridSlots(clamped)).toBe(2 * 1000 - 1010)
  })

  it.each([
    ['a staircase of rowspans', staircase(1000), 1000 * 1000 - 1000],
    ['a cell pushed right by two spans from above', '<table><tr><td rowspan=3>a</td><td rowspan=2>b</td></tr><tr><td>c</td></tr><tr><td>d</td><td>e</td></tr></table>', 3 * 3 - 5],
    ['spans past their group, as the engine carries them', '<table><tr><td rowspan=0>a</td><td>b</td></tr><tr><td colspan=2>c</td></tr></table>', 2 * 3 - 3],
  ])('counts the columns %s pushes a row to', (_name, html, slots) => {
    const root = body(html)
    clampTableSpans(root)
    expect(tableGridSlots(root)).toBe(slots)
  })

  it('stops counting past the limit it is given', () => {
    expect(tableGridSlots(body(staircase(1000)), 5000)).toBeGreaterThan(5000)
    expect(tableGridSlots(body(staircase(1000)), 5000)).toBeLessThan(20000)
  })

  it('shows a staircase of rowspans plain when its grid does not fit the budget', async () => {
    const budget = new PreviewBudget()
    const markup = staircase(1000)
    const doc = await textDocument({ kind: 'markdown', text: markup }, { budget, run: async () => markup })
    expect(doc.plain).toBe(true)
  })

  it('shows a note whose table spans rows it does not have, the span clamped', async () => {
    const budget = new PreviewBudget()
    const markup = wide(65534)
    const doc = await textDocument({ kind: 'markdown', text: markup }, { budget, run: async () => markup })
    expect(doc.plain).toBe(false)
    expect(doc.html).toContain('rowspan="2"')
    expect(doc.html).not.toContain('65534')
  })

  it('shows a note plain when its grid does not fit the budget', async () => {
    const budget = new PreviewBudget()
    const markup = '<table>' + row(1).repeat(1999) + row(1000) + '</table>'
    const doc = await textDocument({ kind: 'markdown', text: markup }, { budget, run: async () => markup })
    expect(doc.plain).toBe(true)
    // What the markup was charged is given back for the plain text.
    expect(budget.charged.span + budget.charged.gridSlot).toBe(0)
  })

  it('counts the grid of a table in an SVG picture', () => {
    const room = new PreviewBudget().room('element')
    const svg = (table: string) =>
      new TextEncoder().encode(
        '<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><foreignObject width="100" height="100">' +
          `<div xmlns="http://www.w3.org/1999/xhtml">${table}</div></foreignObject></svg>`,
      )
    expect(checkSvg(svg(wide(2)), room).verdict).toBe('allowed')
    expect(checkSvg(svg(wide(65534)), room).verdict).toBe('too-large')
    expect(checkSvg(svg(staircase(2000)), room).verdict).toBe('too-large')
  })
})
