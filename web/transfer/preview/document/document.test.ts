import { describe, expect, it } from 'vitest'
import { utils, write } from '@e965/xlsx'
import { buildSandboxedDocument } from './sandboxDocument'
import { highlightCode } from './highlight'
import { markdownDocument, sourceDocument } from './renderText'
import { markupOf } from './textMarkup'
import { parseWorkbook } from './workbook'
import { IMAGE_PLACEHOLDER, styleHasRefusedImage } from './embeddedImages'
import { docxDocument } from './renderDocx'
import { gif, png } from '../testImages'
import { writeZip } from '../zip/testZip'

// What the worker makes of the text, sanitised on this thread as the viewer does.
const markdownPage = (text: string) => markdownDocument(markupOf({ kind: 'markdown', text }))

describe('generated documents', () => {
  // Sanitising itself is checked in the real web view by the end-to-end
  // tests: the test DOM does not parse the way DOMPurify expects.
  it('escapes a closing style tag inside the style text; offline documents load nothing', () => {
    const doc = buildSandboxedDocument('<p style="margin:0">x</p>', { offline: true, bare: true, extraStyle: 'a{}</STYLE><script>' })
    expect(doc).toContain('a{}<\\/STYLE><script>')
    expect(doc).toContain("default-src 'none'")
  })

  it('shows text with tags as text', () => {
    const doc = sourceDocument(markupOf({ kind: 'source', text: '<script>alert(1)</script>', language: '' }))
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
    expect(markdownPage('```ts\nlet x = 1\n```')).toContain('<span class="hljs-keyword">let</span>')
    expect(markdownPage('```nope\n<b>\n```')).toContain('&lt;b&gt;')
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

describe('pictures inside documents', () => {
  const base64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64')
  const huge = base64(png(20000, 20000))
  const small = base64(png(64, 48))
  const enc = new TextEncoder()

  it.each([
    ['a data address of a 20000 x 20000 PNG', `![big](data:image/png;base64,${huge})`, false],
    ['a GIF whose frame outgrows its 1 x 1 screen', `![gif](data:image/gif;base64,${base64(gif(1, 1, [[0, 0, 20000, 20000]]))})`, false],
    ['a picture from elsewhere, which cannot be checked', '![remote](https://example.com/a.png)', false],
    ['a small PNG', `![small](data:image/png;base64,${small})`, true],
  ])('Markdown: %s', async (_label, text, shown) => {
    const doc = markdownPage(text)
    expect(doc).not.toContain(huge)
    expect(doc).not.toContain('example.com')
    expect(doc.includes(small)).toBe(shown)
    expect(doc.includes(IMAGE_PLACEHOLDER)).toBe(!shown)
  })

  it('Word output: style text and style attributes lose pictures the check refuses, however escaped', () => {
    const font = base64(new Uint8Array([0, 1, 0, 0, 0, 9]))
    const doc = buildSandboxedDocument(`<p style="color:red;background:url(d\\61ta:image/png;base64,${huge})">x</p>`, {
      offline: true,
      bare: true,
      extraStyle:
        `p.b:before{background:url("data:image/png;base64,${huge}")}` +
        `@font-face{font-family:f;src:url(data:font/ttf;base64,${font})}` +
        `p.s:before{background:url(data:image/png;base64,${small})}`,
    })
    expect(doc).not.toContain(huge)
    expect(doc).toContain(font)
    expect(doc).toContain(small)
    // The test DOM drops the paragraph itself; the attribute's verdict:
    expect(styleHasRefusedImage(`color:red;background:url(d\\61ta:image/png;base64,${huge})`)).toBe(true)
    expect(styleHasRefusedImage(`background:url(data:image/png;base64,${small})`)).toBe(false)
  })

  // A document with one picture, stored (the renderer reads stored entries as well).
  function docx(picture: Uint8Array): Uint8Array {
    const stored = (name: string, text: string | Uint8Array) => ({
      name,
      data: typeof text === 'string' ? enc.encode(text) : text,
      stored: true,
    })
    const w = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
    const r = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
    const a = 'http://schemas.openxmlformats.org/drawingml/2006/main'
    const pic = 'http://schemas.openxmlformats.org/drawingml/2006/picture'
    const wp = 'http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing'
    return writeZip([
      stored(
        '[Content_Types].xml',
        '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
          '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
          '<Default Extension="png" ContentType="image/png"/>' +
          '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
      ),
      stored(
        '_rels/.rels',
        '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
          `<Relationship Id="rId1" Type="${r}/officeDocument" Target="word/document.xml"/></Relationships>`,
      ),
      stored(
        'word/_rels/document.xml.rels',
        '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
          `<Relationship Id="rIdPic" Type="${r}/image" Target="media/image1.png"/></Relationships>`,
      ),
      stored(
        'word/document.xml',
        `<?xml version="1.0"?><w:document xmlns:w="${w}" xmlns:r="${r}" xmlns:a="${a}" xmlns:pic="${pic}" xmlns:wp="${wp}"><w:body>` +
          '<w:p><w:r><w:t>Before</w:t></w:r></w:p>' +
          '<w:p><w:r><w:drawing><wp:inline><wp:extent cx="952500" cy="952500"/><a:graphic><a:graphicData>' +
          // The test DOM names a prefixed attribute with its prefix; the renderer looks for "embed".
          '<pic:pic><pic:blipFill><a:blip embed="rIdPic"/></pic:blipFill>' +
          '<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="952500" cy="952500"/></a:xfrm></pic:spPr></pic:pic>' +
          '</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p></w:body></w:document>',
      ),
      stored('word/media/image1.png', picture),
    ])
  }

  it.each([
    ['a 20000 x 20000 PNG', png(20000, 20000), false],
    ['a small PNG', png(64, 48), true],
  ])('Word document: %s', async (_label, picture, shown) => {
    const doc = await docxDocument(docx(picture))
    expect(doc).toContain('Before')
    expect(doc.includes(base64(picture))).toBe(shown)
    expect(doc.includes(IMAGE_PLACEHOLDER)).toBe(!shown)
  })
})
