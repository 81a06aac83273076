// Styles based on each other in a circle: the search for a style that breaks
// the page before its paragraphs follows each chain once, and ends.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { WordPageScan, wordPages } from './wordPages'

const enc = new TextEncoder()

function scanned(xml: string): WordPageScan {
  const scan = new WordPageScan()
  scan.push(enc.encode(xml))
  return scan
}

const style = (id: string, basedOn: string, breaks = false) =>
  `<w:style w:type="paragraph" w:styleId="${id}"><w:basedOn w:val="${basedOn}"/>${breaks ? '<w:pPr><w:pageBreakBefore/></w:pPr>' : ''}</w:style>`
const para = (id: string) => `<w:p><w:pPr><w:pStyle w:val="${id}"/></w:pPr><w:r><w:t>x</w:t></w:r></w:p>`

afterEach(() => vi.restoreAllMocks())

describe('styles based on each other in a circle', () => {
  it.each([
    ['none of them breaks the page', style('A', 'B') + style('B', 'C') + style('C', 'A'), 1],
    ['one of them breaks the page', style('A', 'B') + style('B', 'C', true) + style('C', 'A'), 4],
    ['a style based on itself', style('A', 'A') + style('B', 'A') + style('C', 'B'), 1],
  ])('%s: the chain is followed once', (_label, styles, pages) => {
    // A loop that never ends would hold the test run: each step looks a style
    // up, and the lookups are bounded here so that such a loop fails at once.
    const get = Map.prototype.get
    let lookups = 0
    vi.spyOn(Map.prototype, 'get').mockImplementation(function (this: Map<unknown, unknown>, key: unknown) {
      if (++lookups > 10_000) throw new Error('styles looked up without end')
      return get.call(this, key)
    })
    const body = scanned(para('A') + para('B') + para('C'))
    expect(wordPages([body], [scanned(styles)])).toBe(pages)
  })
})
