import { describe, expect, it, vi } from 'vitest'
import { writtenOut } from './word/sandboxDocument'
import { utils, write } from '@e965/xlsx'
import { buildSandboxedDocument } from './word/sandboxDocument'
import { highlightCode } from './text/highlight'
import { markdownDocument, sourceDocument } from './text/renderText'
import { markupOf } from './text/textMarkup'
import { countSpans, countTags, MARKUP_PAST_LIMITS, NO_MARKUP_LIMITS } from './text/markupCost'
import { parseWorkbook } from './workbook/workbook'
import { dataUrlBytes, IMAGE_PLACEHOLDER, styleHasRefusedImage } from './word/embeddedImages'
import { readImageDimensions } from '../pictures/imageHeader'
import { URL as AddressParser } from 'node:url'
import { docxDocument } from './word/renderDocx'
import { gif, nestedUseSvg, png } from '../tests/testImages'
import { writeZip } from '../tests/testZip'
import { PreviewBudget, UNIT_COSTS } from '../budget'

// What the worker makes of the text, sanitised on this thread as the viewer does.
const markdownPage = (text: string) => writtenOut(markdownDocument(markupOf({ kind: 'markdown', text })))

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

  it('stops highlighting at its span limit, in the language and in a sublanguage it switches to', () => {
    const numbers = '[' + '1,'.repeat(50_000) + '1]'
    expect(highlightCode(numbers, 'json', 1_000)).toBeNull()
    const page = '<p>' + '<script>let a = 1;</script>'.repeat(2_000) + '</p>'
    expect(highlightCode(page, 'html', 1_000)).toBeNull()
    // Within the limit the markup is the whole of it, every span closed.
    const small = highlightCode('[1, 2]', 'json', 5)!
    expect(small.match(/<span/g)).toHaveLength(5)
    expect(small.match(/<\/span>/g)).toHaveLength(5)
    expect(highlightCode('[1, 2]', 'json', 4)).toBeNull()
    // The next call has its own limit.
    expect(highlightCode('[1, 2]', 'json')).toBe(small)
  })

  it('highlights Markdown code blocks by their info string', () => {
    expect(markdownPage('```ts\nlet x = 1\n```')).toContain('<span class="hljs-keyword">let</span>')
    expect(markdownPage('```nope\n<b>\n```')).toContain('&lt;b&gt;')
  })
})

describe('text markup within its limits', () => {
  it.each([
    ['tags only: no text, comment, escape or lone "<"', 'a < b, <p>x</p><!-- <3 --><BR/>&lt;i&gt; <', 2, 0],
    ['highlight spans among other tags', '<span class="hljs-number">1</span><span>2</span><b>x</b>', 3, 2],
  ])('counts %s', (_label, markup, tags, spans) => {
    expect(countTags(markup)).toBe(tags)
    expect(countSpans(markup)).toBe(spans)
  })

  const twoBlocks = '```ts\nlet x = 1\n```\n\n```ts\nlet y = 2\n```\n'
  const highlighted = (name: string, value: number) =>
    `<span class="hljs-keyword">let</span> ${name} = <span class="hljs-number">${value}</span>`
  it.each([
    ['characters for one', { highlightChars: 12 }],
    ['spans for one', { spans: 3 }],
  ])("a Markdown note's code blocks share the room: with %s, the second is shown as it is", (_label, limits) => {
    const markup = markupOf({ kind: 'markdown', text: twoBlocks, limits: { ...NO_MARKUP_LIMITS, ...limits } })
    expect(markup).toContain(highlighted('x', 1))
    expect(markup).toContain('<code class="hljs">let y = 2</code>')
  })

  it.each([
    ['source with more spans than its room', { kind: 'source', text: 'let x = 1', language: 'ts' }, { spans: 1 }],
    ['markup longer than its room', { kind: 'markdown', text: '# ' + 'a'.repeat(300) }, { length: 200 }],
  ] as const)('refuses %s', (_label, job, limits) => {
    expect(() => markupOf({ ...job, limits: { ...NO_MARKUP_LIMITS, ...limits } })).toThrow(MARKUP_PAST_LIMITS)
  })

  it('adds up the addresses a note repeats before rendering it', () => {
    const note = '[a]: /' + 'a'.repeat(100) + ' "title"\n\n' + '[a] '.repeat(3) + '![b](/' + 'b'.repeat(100) + ')'
    const job = { kind: 'markdown', text: note } as const
    expect(() => markupOf({ ...job, limits: { ...NO_MARKUP_LIMITS, length: 400 } })).toThrow(`${MARKUP_PAST_LIMITS}: addresses longer than 400`)
    // Each use of the reference, title included, and the picture's address: 3 x 106 + 101.
    expect(() => markupOf({ ...job, limits: { ...NO_MARKUP_LIMITS, length: 418 } })).toThrow(`${MARKUP_PAST_LIMITS}: addresses longer than 418`)
    // Past that, the whole markup's length is what refuses.
    expect(() => markupOf({ ...job, limits: { ...NO_MARKUP_LIMITS, length: 419 } })).toThrow(/markup past its limits: \d+ characters of markup/)
  })
})

describe('parseWorkbook', () => {
  const enc = new TextEncoder()

  it('reads delimited text: byte order mark dropped, tabs for .tsv', async () => {
    const [csv] = await parseWorkbook('a.csv', enc.encode('\uFEFFname,qty\nfoo,12'))
    expect(csv.rows[0].map((c) => c?.text)).toEqual(['name', 'qty'])
    expect(csv.rows[1][1]).toMatchObject({ text: '12', numeric: true })
    const [tsv] = await parseWorkbook('A.TSV', enc.encode('a\tb,c'))
    expect(tsv.rows[0].map((c) => c?.text)).toEqual(['a', 'b,c'])
  })

  // A byte order mark first, then each code unit in the order it names.
  const utf16 = (text: string, bigEndian: boolean) => {
    const units = [0xfeff, ...Array.from(text, (c) => c.charCodeAt(0))]
    return Uint8Array.from(units.flatMap((u) => (bigEndian ? [u >> 8, u & 255] : [u & 255, u >> 8])))
  }

  it.each([
    ['little-endian CSV', '名称.csv', utf16('名称,数量\n苹果,12', false)],
    ['little-endian TSV', '名称.tsv', utf16('名称\t数量\n苹果\t12', false)],
    ['big-endian CSV', '名称.csv', utf16('名称,数量\n苹果,12', true)],
  ])('reads delimited text written as UTF-16 with its mark: %s', async (_label, name, bytes) => {
    const [sheet] = await parseWorkbook(name, bytes)
    expect(sheet.rows.map((row) => row.map((c) => c?.text))).toEqual([
      ['名称', '数量'],
      ['苹果', '12'],
    ])
  })

  it('refuses a workbook name whose bytes are not a zip', async () => {
    await expect(parseWorkbook('report.xlsx', enc.encode('%PDF-1.7'))).rejects.toThrow('不是有效的工作簿')
  })

  it('caps rows and columns and applies merges inside the shown area', async () => {
    const sheet = utils.aoa_to_sheet(Array.from({ length: 1100 }, (_, r) => Array.from({ length: 120 }, (_, c) => r * 1000 + c)))
    sheet['!merges'] = [{ s: { r: 1, c: 1 }, e: { r: 4, c: 3 } }]
    const book = utils.book_new()
    utils.book_append_sheet(book, sheet, 'Big')
    utils.book_append_sheet(book, utils.aoa_to_sheet([]), 'Empty')
    const bytes = new Uint8Array(write(book, { type: 'array', bookType: 'xlsx' }) as ArrayBuffer)
    const [big, empty] = await parseWorkbook('book.xlsx', bytes)
    expect(big.rows.length).toBe(1000)
    expect(big.columns.length).toBe(100)
    expect(big.columns.slice(0, 3)).toEqual(['A', 'B', 'C'])
    expect(big).toMatchObject({ firstRow: 1, truncatedRows: true, truncatedCols: true })
    expect(big.rows[1][1]).toMatchObject({ text: '1001', rowSpan: 4, colSpan: 3 })
    const hidden = big.rows.slice(1, 5).flatMap((row) => row.slice(1, 4)).filter((c) => c === null)
    expect(hidden.length).toBe(11)
    expect(empty).toMatchObject({ name: 'Empty', rows: [], columns: [] })
  })

  it('applies each shown cell at most once however many merges a sheet lists', async () => {
    // 50,000 merges over the whole shown window, then one overlapping the first.
    const sheet = utils.aoa_to_sheet([['top']])
    utils.sheet_add_aoa(sheet, [['corner']], { origin: 'DZ1000' })
    const whole = { s: { r: 0, c: 0 }, e: { r: 1199, c: 129 } }
    sheet['!merges'] = [...Array.from({ length: 50_000 }, () => whole), { s: { r: 5, c: 5 }, e: { r: 6, c: 6 } }]
    const book = utils.book_new()
    utils.book_append_sheet(book, sheet, 'Merged')
    const bytes = new Uint8Array(write(book, { type: 'array', bookType: 'xlsx' }) as ArrayBuffer)
    const [merged] = await parseWorkbook('merged.xlsx', bytes)
    expect(merged.rows[0][0]).toMatchObject({ text: 'top', rowSpan: 1000, colSpan: 100 })
    expect(merged.rows.flat().filter((c) => c !== null).length).toBe(1)
  })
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

  // An SVG that draws an 8000 x 50000 PNG of its own.
  const svgWithPng = base64(
    enc.encode(`<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><image href="data:image/png;base64,${base64(png(8000, 50000))}"/></svg>`),
  )
  const plainSvg = base64(enc.encode('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="5" height="5"/></svg>'))

  it.each([
    ['an SVG holding an 8000 x 50000 data PNG', `![svg](data:image/svg+xml;base64,${svgWithPng})`, svgWithPng, false],
    ['the same SVG as raw HTML', `Before\n\n<img src="data:image/svg+xml;base64,${svgWithPng}">`, svgWithPng, false],
    ['an SVG of shapes only', `![svg](data:image/svg+xml;base64,${plainSvg})`, plainSvg, true],
  ])('Markdown: %s', (_label, text, payload, shown) => {
    const doc = markdownPage(text)
    expect(doc.includes(payload)).toBe(shown)
    expect(doc.includes(IMAGE_PLACEHOLDER)).toBe(!shown)
  })

  // A PNG header written as text: its height's third byte is U+0100, which the
  // engine writes as the two bytes C4 80 before decoding.
  const wideHeight = '%89PNG%0D%0A%1A%0A%00%00%00%0DIHDR%00%00%1F@%00%00\u0100%01%08%02%00%00%00'
  const pct = (b: Uint8Array) => Array.from(b, (c) => '%' + c.toString(16).padStart(2, '0')).join('')
  // The bytes the engine decodes: the address parser's serialisation without
  // its fragment, after the first comma, percent-decoded.
  const engineByteCount = (url: string) => {
    const href = new AddressParser(url).href.split('#')[0]
    return href.slice(href.indexOf(',') + 1).replace(/%[0-9a-f]{2}/gi, '.').length
  }

  it.each([
    ['non-base64 text with U+0100', 'data:image/png,' + wideHeight, { width: 8000, height: 50304 }],
    ['the same after a tab, with a fragment and padding', ' \tdata:image/png,' + wideHeight + '#x ', { width: 8000, height: 50304 }],
    ['a path whose dot segments drop a small PNG before a large one', `data:/x,${pct(png(64, 48))}/../,${pct(png(8000, 50000))}`, { width: 8000, height: 50000 }],
    ['base64 percent-encoded and spaced', 'data:image/png; base64 ,' + base64(png(8000, 50000)).replace('A', '%41').replace(/(.{8})/g, '$1 '), { width: 8000, height: 50000 }],
  ])('a data address is read as the engine reads it: %s', (_label, url, dimensions) => {
    const bytes = dataUrlBytes(url)!
    if (!/base64/.test(url)) expect(bytes.length).toBe(engineByteCount(url))
    expect(readImageDimensions(bytes)).toEqual(dimensions)
    const doc = markdownPage(`Before\n\n<img src="${url.trim()}">`)
    expect(doc).toContain(IMAGE_PLACEHOLDER)
    expect(doc).not.toContain('IHDR')
  })

  it('reads a picture\'s address of megabytes without a step for each byte', () => {
    // A Word document's 4.7 MB metafile reached the check as such an address.
    const picture = new Uint8Array(1_500_000).map((_, i) => (i * 7) & 0xff)
    const url = 'data:image/x-emf;base64,' + base64(picture)
    const tests = vi.spyOn(RegExp.prototype, 'test')
    const characters = vi.spyOn(String, 'fromCharCode')
    const bytes = dataUrlBytes(url)!
    expect(tests.mock.calls.length).toBeLessThan(100)
    expect(characters.mock.calls.length).toBeLessThan(100)
    vi.restoreAllMocks()
    expect(Buffer.from(bytes).equals(picture)).toBe(true)
  })

  it.each([
    ['a video', '<video src="https://example.com/v.mp4" poster="https://example.com/p.jpg" controls></video>'],
    ['a sound', '<audio src="https://example.com/a.mp3" controls></audio>'],
    ['a video by its sources and track', '<video controls><source src="https://example.com/v.webm"><track src="https://example.com/t.vtt"></video>'],
    ['a picture source', '<picture><source srcset="https://example.com/x.avif"><source src="https://example.com/y.png"><img src="https://example.com/z.png"></picture>'],
  ])('Markdown: %s from elsewhere becomes the placeholder', (_label, text) => {
    const doc = markdownPage('Before\n\n' + text + '\n\nAfter')
    expect(doc).not.toContain('example.com')
    expect(doc).toContain(IMAGE_PLACEHOLDER)
    expect(doc).toContain('After')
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
    expect(styleHasRefusedImage(`color:red;background:url(d\\61ta:image/png;base64,${huge})`, new PreviewBudget())).toBe(true)
    expect(styleHasRefusedImage(`background:url(data:image/png;base64,${small})`, new PreviewBudget())).toBe(false)
  })

  // A document with its pictures, stored (the renderer reads stored entries as well).
  function docx(...pictures: Uint8Array[]): Uint8Array {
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
          pictures.map((_p, i) => `<Relationship Id="rIdPic${i}" Type="${r}/image" Target="media/image${i}.png"/>`).join('') +
          '</Relationships>',
      ),
      stored(
        'word/document.xml',
        `<?xml version="1.0"?><w:document xmlns:w="${w}" xmlns:r="${r}" xmlns:a="${a}" xmlns:pic="${pic}" xmlns:wp="${wp}"><w:body>` +
          '<w:p><w:r><w:t>Before</w:t></w:r></w:p>' +
          pictures
            .map(
              (_p, i) =>
                '<w:p><w:r><w:drawing><wp:inline><wp:extent cx="952500" cy="952500"/><a:graphic><a:graphicData>' +
                // The test DOM names a prefixed attribute with its prefix; the renderer looks for "embed".
                `<pic:pic><pic:blipFill><a:blip embed="rIdPic${i}"/></pic:blipFill>` +
                '<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="952500" cy="952500"/></a:xfrm></pic:spPr></pic:pic>' +
                '</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>',
            )
            .join('') +
          '</w:body></w:document>',
      ),
      ...pictures.map((picture, i) => stored(`word/media/image${i}.png`, picture)),
    ])
  }

  // An SVG is charged twice: the renderer's picture loads in the page, and again in the frame.
  // The placeholder, itself an SVG, builds 4 elements.
  it.each([
    ['a 20000 x 20000 PNG', png(20000, 20000), false, 4],
    ['a small PNG', png(64, 48), true, 0],
    ['an SVG of two levels of ten nested <use>', enc.encode(nestedUseSvg(2, 10)), true, 467],
    ['an SVG of five levels of ten nested <use>', enc.encode(nestedUseSvg(5, 10)), false, 4],
  ])('Word document: %s', async (_label, picture, shown, elements) => {
    const budget = new PreviewBudget()
    const doc = writtenOut(await docxDocument(docx(picture), budget))
    expect(doc).toContain('Before')
    expect(doc.includes(base64(picture))).toBe(shown)
    expect(doc.includes(IMAGE_PLACEHOLDER)).toBe(!shown)
    // Beside the picture's elements, the document's own XML (a few dozen tags) is charged.
    expect(budget.total.element - elements).toBeGreaterThanOrEqual(0)
    expect(budget.total.element - elements).toBeLessThan(100)
  })

  it.each([
    ['two levels of ten nested <use>', nestedUseSvg(2, 10), true, 467],
    ['five levels of ten nested <use>', nestedUseSvg(5, 10), false, 0],
    ['one <text> line of 2,000 characters', `<svg xmlns="http://www.w3.org/2000/svg"><text>${'take 3 '.repeat(286).slice(0, 2000)}</text></svg>`, false, 0],
  ])('Markdown: a data SVG picture of %s is charged its elements, or becomes the placeholder', (_label, svg, shown, elements) => {
    const picture = 'data:image/svg+xml;base64,' + base64(enc.encode(svg))
    const budget = new PreviewBudget()
    const doc = writtenOut(markdownDocument(markupOf({ kind: 'markdown', text: `Before\n\n![chart](${picture})` }), budget))
    expect(doc.includes(picture)).toBe(shown)
    expect(doc.includes(IMAGE_PLACEHOLDER)).toBe(!shown)
    expect(budget.total.element).toBe(elements)
  })

  // Six 25-megapixel pictures, each shown a few pixels wide: one document's
  // pictures draw from one budget, in the order they stand. The budget here
  // holds three and a half of them.
  const pictures = Array.from({ length: 6 }, (_p, i) => png(5000 + i, 5000))
  const pixelsOf = (picture: Uint8Array) => {
    const { width, height } = readImageDimensions(picture)!
    return width * height
  }
  const threeAndAHalf = { bytes: 3.5 * pixelsOf(pictures[5]) * UNIT_COSTS.pixel.bytes, stepMicros: Number.MAX_SAFE_INTEGER }

  it.each([
    ['Markdown', async (budget: PreviewBudget) => writtenOut(markdownDocument(markupOf({ kind: 'markdown', text: pictures.map((p, i) => `![p${i}](data:image/png;base64,${base64(p)})`).join('\n\n') }), budget))],
    ['Word document', async (budget: PreviewBudget) => writtenOut(await docxDocument(docx(...pictures), budget))],
  ])('%s: pictures past the preview budget are placeholders', async (_label, render) => {
    const budget = new PreviewBudget(threeAndAHalf)
    const doc = await render(budget)
    expect(pictures.map((p) => doc.includes(base64(p)))).toEqual([true, true, true, false, false, false])
    expect(doc.split(IMAGE_PLACEHOLDER).length - 1).toBe(3)
    expect(budget.total.pixel).toBe(pictures.slice(0, 3).reduce((n, p) => n + pixelsOf(p), 0))
    expect(budget.spentBytes).toBeLessThanOrEqual(budget.limits.bytes)
  })
})
