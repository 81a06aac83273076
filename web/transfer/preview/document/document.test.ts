import { describe, expect, it } from 'vitest'
import { utils, write } from '@e965/xlsx'
import { buildSandboxedDocument } from './sandboxDocument'
import { highlightCode } from './highlight'
import { markdownDocument, sourceDocument } from './renderText'
import { parseWorkbook } from './workbook'

describe('generated documents', () => {
  // Sanitising itself is checked in the real web view by the end-to-end
  // tests: the test DOM does not parse the way DOMPurify expects.
  it('escapes a closing style tag inside the style text; offline documents load nothing', () => {
    const doc = buildSandboxedDocument('<p style="margin:0">x</p>', { offline: true, bare: true, extraStyle: 'a{}</STYLE><script>' })
    expect(doc).toContain('a{}<\\/STYLE><script>')
    expect(doc).toContain("default-src 'none'")
  })

  it('shows text with tags as text', () => {
    const doc = sourceDocument('<script>alert(1)</script>', '')
    expect(doc).toContain('&lt;script&gt;alert(1)&lt;/script&gt;')
  })

  it.each([
    ['const a: number = 1', 'ts', /hljs-keyword/],
    ['x = 1', 'unknown-lang', /^x = 1$/],
    ['<b>', '', /^&lt;b&gt;$/],
  ])('highlights %s as %s', (text, language, expected) => {
    expect(highlightCode(text, language)).toMatch(expected)
  })

  it('highlights Markdown code blocks by their info string', () => {
    expect(markdownDocument('```ts\nlet x = 1\n```')).toContain('<span class="hljs-keyword">let</span>')
    expect(markdownDocument('```nope\n<b>\n```')).toContain('&lt;b&gt;')
  })
})

describe('parseWorkbook', () => {
  const enc = new TextEncoder()

  it('reads delimited text: byte order mark dropped, tabs for .tsv', () => {
    const [csv] = parseWorkbook('a.csv', enc.encode('\uFEFFname,qty\nfoo,12'))
    expect(csv.rows[0].map((c) => c?.text)).toEqual(['name', 'qty'])
    expect(csv.rows[1][1]).toMatchObject({ text: '12', numeric: true })
    const [tsv] = parseWorkbook('A.TSV', enc.encode('a\tb,c'))
    expect(tsv.rows[0].map((c) => c?.text)).toEqual(['a', 'b,c'])
  })

  it('refuses a workbook name whose bytes are not a zip', () => {
    expect(() => parseWorkbook('report.xlsx', enc.encode('%PDF-1.7'))).toThrow('不是有效的工作簿')
  })

  it('caps rows and columns and applies merges inside the shown area', () => {
    const sheet = utils.aoa_to_sheet(Array.from({ length: 1100 }, (_, r) => Array.from({ length: 120 }, (_, c) => r * 1000 + c)))
    sheet['!merges'] = [{ s: { r: 1, c: 1 }, e: { r: 4, c: 3 } }]
    const book = utils.book_new()
    utils.book_append_sheet(book, sheet, 'Big')
    utils.book_append_sheet(book, utils.aoa_to_sheet([]), 'Empty')
    const bytes = new Uint8Array(write(book, { type: 'array', bookType: 'xlsx' }) as ArrayBuffer)
    const [big, empty] = parseWorkbook('book.xlsx', bytes)
    expect(big.rows.length).toBe(1000)
    expect(big.columns.length).toBe(100)
    expect(big.columns.slice(0, 3)).toEqual(['A', 'B', 'C'])
    expect(big).toMatchObject({ firstRow: 1, truncatedRows: true, truncatedCols: true })
    expect(big.rows[1][1]).toMatchObject({ text: '1001', rowSpan: 4, colSpan: 3 })
    const hidden = big.rows.slice(1, 5).flatMap((row) => row.slice(1, 4)).filter((c) => c === null)
    expect(hidden.length).toBe(11)
    expect(empty).toMatchObject({ name: 'Empty', rows: [], columns: [] })
  }, 30_000)

  it('applies each shown cell at most once however many merges a sheet lists', () => {
    // 50,000 merges over the whole shown window, then one overlapping the first.
    const sheet = utils.aoa_to_sheet([['top']])
    utils.sheet_add_aoa(sheet, [['corner']], { origin: 'DZ1000' })
    const whole = { s: { r: 0, c: 0 }, e: { r: 1199, c: 129 } }
    sheet['!merges'] = [...Array.from({ length: 50_000 }, () => whole), { s: { r: 5, c: 5 }, e: { r: 6, c: 6 } }]
    const book = utils.book_new()
    utils.book_append_sheet(book, sheet, 'Merged')
    const bytes = new Uint8Array(write(book, { type: 'array', bookType: 'xlsx' }) as ArrayBuffer)
    const [merged] = parseWorkbook('merged.xlsx', bytes)
    expect(merged.rows[0][0]).toMatchObject({ text: 'top', rowSpan: 1000, colSpan: 100 })
    expect(merged.rows.flat().filter((c) => c !== null).length).toBe(1)
  }, 30_000)
})
