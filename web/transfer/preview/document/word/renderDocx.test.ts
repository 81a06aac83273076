// @vitest-environment jsdom
// The Word path: what the renderer builds is sanitised where it stands and
// written out once, and headers and footers are charged for every page the
// renderer draws them on.
import { writtenOut } from './sandboxDocument'
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { PreviewBudget } from '../../budget'
import { writeZip } from '../../tests/testZip'
import { checkZipContainer } from '../../zip/zipContainer'
import { shownLimits, SliceCursor } from '../frameSlices'
import type { PieceLimits } from './bodyPieces'
import { docxDocument } from './renderDocx'
import { PropertyCount, WordXmlCost } from './wordXmlCost'
import { png } from '../../tests/testImages'
import { MAX_TABLE_NESTING } from './tableNesting'

const enc = new TextEncoder()
const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
const R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
const head = '<?xml version="1.0"?>'
const rels = (items: string) => `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${items}</Relationships>`
const para = (text: string, pPr = '', run = '') => `<w:p>${pPr ? `<w:pPr>${pPr}</w:pPr>` : ''}<w:r>${run}<w:t>${text}</w:t></w:r></w:p>`
const pageBreak = '<w:br w:type="page"/>'

interface WordParts {
  body: string
  styles?: string
  header?: string
  /** Relationships of the main document beyond its header's. */
  links?: string
  /** Further parts, as they are. */
  extra?: { name: string; data: Uint8Array }[]
}

const NS = `xmlns:w="${W}" xmlns:r="${R}" xmlns:v="urn:schemas-microsoft-com:vml" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"`

function word({ body, styles, header, links = '', extra = [] }: WordParts): Uint8Array {
  const sectPr = header === undefined ? '' : '<w:sectPr><w:headerReference w:type="default" r:id="rIdH"/></w:sectPr>'
  const stored = (name: string, text: string) => ({ name, data: enc.encode(text), stored: true })
  return writeZip([
    stored('_rels/.rels', rels(`<Relationship Id="rId1" Type="${R}/officeDocument" Target="word/document.xml"/>`)),
    stored(
      'word/_rels/document.xml.rels',
      rels(
        (header === undefined ? '' : `<Relationship Id="rIdH" Type="${R}/header" Target="header1.xml"/>`) +
          (styles === undefined ? '' : `<Relationship Id="rIdS" Type="${R}/styles" Target="styles.xml"/>`) +
          links,
      ),
    ),
    stored('word/document.xml', `${head}<w:document ${NS}><w:body>${body}${sectPr}</w:body></w:document>`),
    ...(styles === undefined ? [] : [stored('word/styles.xml', `${head}<w:styles xmlns:w="${W}">${styles}</w:styles>`)]),
    ...(header === undefined ? [] : [stored('word/header1.xml', `${head}<w:hdr ${NS}>${header}</w:hdr>`)]),
    ...extra.map((part) => ({ ...part, stored: true })),
  ])
}

async function scanned(file: Uint8Array): Promise<WordXmlCost> {
  const cost = new WordXmlCost(new PreviewBudget({ bytes: Number.POSITIVE_INFINITY, stepMicros: Number.POSITIVE_INFINITY }))
  await checkZipContainer(file, { copiesTailPerEntry: false, watchEntry: (name) => cost.part(name) })
  return cost
}

afterEach(() => vi.restoreAllMocks())

// A document as the frame lays it out, piece after piece (a piece's page
// going on from the one before joins it), and how many pieces it came in.
async function laidOut(doc: Awaited<ReturnType<typeof docxDocument>>): Promise<{ shown: HTMLElement; count: number }> {
  const shown = document.createElement('div')
  new SliceCursor(doc.rest ?? new DOMParser().parseFromString(doc.html, 'text/html').body, shown).next(Number.POSITIVE_INFINITY)
  let count = 1
  for (let piece = await doc.more?.(); piece; piece = await doc.more!()) {
    new SliceCursor(piece, shown).next(Number.POSITIVE_INFINITY)
    count++
  }
  return { shown, count }
}

describe('the Word renderer\'s output on its way to the frame', () => {
  it('is sanitised in place and written out once: no markup is parsed again', async () => {
    const file = word({
      body: `<w:p><w:hyperlink r:id="rIdL"><w:r><w:t>open me</w:t></w:r></w:hyperlink></w:p>${para('Hello')}`,
      links: `<Relationship Id="rIdL" Type="${R}/hyperlink" Target="javascript:alert(1)" TargetMode="External"/>`,
    })
    const parse = vi.spyOn(DOMParser.prototype, 'parseFromString')
    const doc = writtenOut(await docxDocument(file))
    expect(parse.mock.calls.filter(([, type]) => type === 'text/html')).toEqual([])
    expect(doc).toContain('open me')
    expect(doc).toContain('Hello')
    expect(doc).not.toMatch(/javascript:/i)
  })
})

describe('Word text boxes', () => {
  // The renderer measures each shape in a later frame; the test's document lays nothing out.
  beforeAll(() => {
    const proto = SVGElement.prototype as SVGElement & { getBBox?: () => DOMRect }
    proto.getBBox ??= () => ({ x: 0, y: 0, width: 0, height: 0 }) as DOMRect
  })

  // As Word writes one: a drawing for readers that know it, and a VML shape
  // (what the renderer reads) as the fallback.
  const textBox = (content: string, shape = 'shape', style = 'position:absolute;margin-left:12pt;margin-top:6pt;width:180pt;height:40pt;z-index:-251658240') =>
    `<w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:drawing><wps:wsp><wps:txbx><w:txbxContent>${content}</w:txbxContent></wps:txbx></wps:wsp></w:drawing></mc:Choice>` +
    `<mc:Fallback><w:pict><v:${shape} style="${style}" fillcolor="#ffffff"><v:textbox><w:txbxContent>${content}</w:txbxContent></v:textbox></v:${shape}></w:pict></mc:Fallback></mc:AlternateContent></w:r>`
  const inBox = (text: string) => `<w:p><w:r><w:t>${text}</w:t></w:r></w:p>`
  const shown = (doc: string) => new DOMParser().parseFromString(doc, 'text/html').body

  it.each<[string, WordParts, string, string[]]>([
    ['a document whose only text is in a text box', { body: `<w:p>${textBox(inBox('Only in the box'))}</w:p>` }, 'Only in the box', []],
    ['a rectangle with text, beside the body\'s text', { body: para('Before') + `<w:p>${textBox(inBox('In the rectangle'), 'rect')}</w:p>` + para('After') }, 'In the rectangle', ['Before', 'After']],
    ['a text box in the header', { body: para('Body'), header: `<w:p>${textBox(inBox('Slate 4'))}</w:p>` }, 'Slate 4', ['Body']],
    ['a text box inside a text box', { body: `<w:p>${textBox(inBox('Outer') + `<w:p>${textBox(inBox('Inner'))}</w:p>`)}</w:p>` }, 'OuterInner', []],
  ])('%s: its text is shown where the box is', async (_label, parts, boxed, others) => {
    const body = shown(writtenOut(await docxDocument(word(parts))))
    expect(body.querySelector('svg, foreignObject')).toBeNull()
    for (const text of others) expect(body.textContent).toContain(text)
    const boxes = [...body.querySelectorAll<HTMLElement>('div[style]')]
    const box = boxes.find((div) => div.textContent === boxed)
    expect(box, boxes.map((div) => div.outerHTML).join('\n')).toBeDefined()
    // Placed and sized as the shape was; never behind the page.
    expect(box!.style.position).toBe('absolute')
    expect(box!.style.width).toBe('180pt')
    expect(box!.style.zIndex).toBe('')
  })

  it('still refuses what the sanitiser refuses, inside a text box', async () => {
    const link = `<w:p><w:hyperlink r:id="rIdL"><w:r><w:t>open me</w:t></w:r></w:hyperlink></w:p>`
    const file = word({
      body: `<w:p>${textBox(link + inBox('Boxed'))}</w:p>`,
      links: `<Relationship Id="rIdL" Type="${R}/hyperlink" Target="javascript:alert(1)" TargetMode="External"/>`,
    })
    const doc = writtenOut(await docxDocument(file))
    expect(shown(doc).textContent).toContain('Boxed')
    expect(doc).not.toMatch(/javascript:/i)
    expect(doc).not.toMatch(/<svg|foreignObject/i)
  })
})

describe('the pages the Word renderer makes, counted from the XML', () => {
  const breakingStyles =
    '<w:style w:type="paragraph" w:styleId="Chapter"><w:pPr><w:pageBreakBefore/></w:pPr></w:style>' +
    '<w:style w:type="paragraph" w:styleId="Part"><w:basedOn w:val="Chapter"/><w:pPr><w:spacing w:after="0"/></w:pPr></w:style>' +
    '<w:style w:type="paragraph" w:styleId="Plain"><w:pPr><w:pageBreakBefore w:val="0"/></w:pPr></w:style>'
  it.each<[string, WordParts]>([
    ['one page without breaks', { body: para('a') + para('b') }],
    ['a page break in a run', { body: para('a', '', pageBreak) + para('b') }],
    ['two page breaks in one paragraph break it once', { body: `<w:p><w:r>${pageBreak}<w:t>a</w:t>${pageBreak}<w:t>b</w:t></w:r></w:p>` }],
    ['a page break before, on and off', { body: para('a') + para('b', '<w:pageBreakBefore/>') + para('c', '<w:pageBreakBefore w:val="false"/>') }],
    ['a section ending in a paragraph', { body: para('a', '<w:sectPr/>') + para('b') }],
    ['a break before and a page break in one paragraph', { body: para('a') + para('b', '<w:pageBreakBefore/>', pageBreak) + para('c') }],
    ['breaks inside a table make no page', { body: `<w:tbl><w:tr><w:tc>${para('a', '<w:pageBreakBefore/>', pageBreak)}</w:tc></w:tr></w:tbl>` + para('b') }],
    [
      'styles that break the page before, themselves or by the style they are based on',
      { body: para('a') + para('b', '<w:pStyle w:val="Chapter"/>') + para('c', '<w:pStyle w:val="Part"/>') + para('d', '<w:pStyle w:val="Plain"/>'), styles: breakingStyles },
    ],
  ])('%s: as many as the renderer draws', async (_label, parts) => {
    const file = word(parts)
    const drawn = (writtenOut(await docxDocument(file)).match(/<section\b/g) ?? []).length
    expect((await scanned(file)).pages()).toBe(drawn)
  })

  it('charges a header once for each page it is drawn on', async () => {
    const header = para('Scene 12, take 3').repeat(50)
    const pages = 300
    const file = word({ body: para('x', '', pageBreak).repeat(pages - 1) + para('end'), header })
    const budget = new PreviewBudget({ bytes: Number.POSITIVE_INFINITY, stepMicros: Number.POSITIVE_INFINITY })
    const cost = new WordXmlCost(budget)
    await checkZipContainer(file, { copiesTailPerEntry: false, watchEntry: (name) => cost.part(name) })
    cost.charge()
    const headerElements = 50 * 3 + 1
    expect(budget.total.wordElement + budget.total.wordPropertyElement).toBeGreaterThanOrEqual(pages * headerElements)
    // Within the preview's budget as one header, past it once a page.
    await expect(docxDocument(file)).rejects.toThrow(/TOO_LARGE/)
  })

  it('charges the largest header for every page, whichever comes first', async () => {
    const pages = 300
    const headers = [
      { name: 'word/header1.xml', data: enc.encode(`${head}<w:hdr ${NS}>${para('Day 1')}</w:hdr>`) },
      { name: 'word/header2.xml', data: enc.encode(`${head}<w:hdr ${NS}>${para('Scene 12, take 3').repeat(50)}</w:hdr>`) },
    ]
    const sectPr = '<w:sectPr><w:headerReference w:type="default" r:id="rIdH1"/><w:headerReference w:type="first" r:id="rIdH2"/><w:titlePg/></w:sectPr>'
    const file = word({
      body: para('x', '', pageBreak).repeat(pages - 1) + para('end') + sectPr,
      links: `<Relationship Id="rIdH1" Type="${R}/header" Target="header1.xml"/><Relationship Id="rIdH2" Type="${R}/header" Target="header2.xml"/>`,
      extra: headers,
    })
    const budget = new PreviewBudget({ bytes: Number.POSITIVE_INFINITY, stepMicros: Number.POSITIVE_INFINITY })
    const cost = new WordXmlCost(budget)
    await checkZipContainer(file, { copiesTailPerEntry: false, watchEntry: (name) => cost.part(name) })
    cost.charge()
    expect(cost.pages()).toBe(pages)
    expect(budget.total.wordElement + budget.total.wordPropertyElement).toBeGreaterThanOrEqual(pages * (50 * 3 + 1))
  })

  it('shows a document of a few pages under a large header', async () => {
    const file = word({ body: para('a', '', pageBreak) + para('b'), header: para('Scene 12, take 3').repeat(2_000) })
    expect(writtenOut(await docxDocument(file))).toContain('Scene 12, take 3')
  })
})

describe('text that changes direction in a Word document', () => {
  // As in the files that held the page: Hebrew letters alternating with Latin letters or digits.
  const mixed = (length: number) => 'a\u05d0\u05d11'.repeat(length / 4)

  it('charges its changes of direction, a header\'s once for each page', async () => {
    const pages = 3
    const file = word({ body: para(mixed(400), '', pageBreak).repeat(pages - 1) + para('end'), header: para(mixed(40)) })
    const budget = new PreviewBudget({ bytes: Number.POSITIVE_INFINITY, stepMicros: Number.POSITIVE_INFINITY })
    const cost = new WordXmlCost(budget)
    await checkZipContainer(file, { copiesTailPerEntry: false, watchEntry: (name) => cost.part(name) })
    cost.charge()
    // a, Hebrew, digit: three runs in every four characters.
    // Each paragraph's changes and their square over 64: the engine lays a paragraph out as one.
    const paragraph = (turns: number) => turns + turns ** 2 / 64
    expect(budget.total.documentDirectionChange).toBe(Math.ceil((pages - 1) * paragraph(300 - 1)) + pages * Math.ceil(paragraph(30 - 1)))
  })

  it('refuses before the renderer a long paragraph that changes direction throughout; the same length in one direction shows', async () => {
    const latin = word({ body: para('abcd'.repeat(150_000)) })
    const hostile = word({ body: para(mixed(600_000)) })
    expect(writtenOut(await docxDocument(latin))).toContain('abcdabcd')
    const parse = vi.spyOn(DOMParser.prototype, 'parseFromString')
    await expect(docxDocument(hostile)).rejects.toThrow(/TOO_LARGE/)
    expect(parse).not.toHaveBeenCalled()
  })

  it('refuses one paragraph of 4,000 changes; as many in paragraphs of 100 show', async () => {
    const alternating = (length: number) => 'a\u05d0'.repeat(length / 2)
    expect(writtenOut(await docxDocument(word({ body: para(alternating(100)).repeat(40) })))).toContain('a\u05d0a')
    await expect(docxDocument(word({ body: para(alternating(4_000)) }))).rejects.toThrow(/TOO_LARGE/)
  })
})

describe('the pictures and fonts of a Word document', () => {
  // A picture is led to from the document, an embedded font from the font table.
  it.each<[string, string, string, string]>([
    ['a picture', 'word/_rels/document.xml.rels', 'word/media/image1.emf', `<Relationship Id="rIdP" Type="${R}/image" Target="media/image1.emf"/>`],
    ['a font', 'word/_rels/fontTable.xml.rels', 'word/fonts/font1.odttf', `<Relationship Id="rIdF" Type="${R}/font" Target="fonts/font1.odttf"/>`],
  ])('charges the bytes of %s the renderer reads whole, not of parts nothing leads to', async (_label, relsName, partName, link) => {
    const data = new Uint8Array(100_000).fill(1)
    const fontTable = `<Relationship Id="rIdT" Type="${R}/fontTable" Target="fontTable.xml"/>`
    const file = word({
      body: para('a'),
      links: fontTable + (relsName === 'word/_rels/document.xml.rels' ? link : ''),
      extra: [
        { name: 'word/fontTable.xml', data: enc.encode(`${head}<w:fonts xmlns:w="${W}" xmlns:r="${R}"><w:font w:name="Slate"><w:embedRegular r:id="rIdF" w:fontKey="{00000000-0000-0000-0000-000000000000}"/></w:font></w:fonts>`) },
        ...(relsName === 'word/_rels/document.xml.rels' ? [] : [{ name: relsName, data: enc.encode(rels(link)) }]),
        { name: partName, data },
        { name: 'docProps/thumbnail.emf', data: new Uint8Array(50_000).fill(1) },
      ],
    })
    const budget = new PreviewBudget({ bytes: Number.POSITIVE_INFINITY, stepMicros: Number.POSITIVE_INFINITY })
    const cost = new WordXmlCost(budget)
    await checkZipContainer(file, { copiesTailPerEntry: false, watchEntry: (name) => cost.part(name) })
    cost.charge()
    expect(budget.total.wordMediaByte).toBe(100_000)
  })
})

describe('a picture or a note the renderer would build again for every reference', () => {
  const DRAWING_NS = 'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"'
  const picture = (id: string) =>
    `<w:p><w:r><w:drawing><wp:inline ${DRAWING_NS}><wp:extent cx="914400" cy="914400"/><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture">` +
    `<pic:pic><pic:blipFill><a:blip r:embed="${id}"/></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="914400" cy="914400"/></a:xfrm></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>`

  it('reads, checks and charges a header\'s picture once, and shows it by one rule on every page', async () => {
    const pages = 40
    const file = word({
      body: para('x', '', pageBreak).repeat(pages - 1) + para('end'),
      header: para('Call sheet') + picture('rIdP'),
      extra: [
        { name: 'word/_rels/header1.xml.rels', data: enc.encode(rels(`<Relationship Id="rIdP" Type="${R}/image" Target="media/photo.png"/>`)) },
        { name: 'word/media/photo.png', data: png(480, 480) },
      ],
    })
    const budget = new PreviewBudget({ bytes: Number.POSITIVE_INFINITY, stepMicros: Number.POSITIVE_INFINITY })
    const encode = vi.spyOn(FileReader.prototype, 'readAsDataURL')
    const html = writtenOut(await docxDocument(file, budget))
    // Each page's picture is the one rule's: the address stands in the frame's document once.
    const pictures = [...html.matchAll(/<img [^>]*>/g)].map((m) => m[0])
    expect(pictures).toHaveLength(pages)
    for (const picture of pictures) expect(picture).toMatch(/class="[^"]*hb-picture-0/)
    expect(pictures.filter((picture) => picture.includes('src='))).toEqual([])
    expect(html.match(/iVBOR/g)).toHaveLength(1)
    expect(html).toMatch(/img\.hb-picture-0\{content:url\("data:[^,]*;base64,iVBOR/)
    expect(encode).toHaveBeenCalledTimes(1)
    // Its pixels once: the frame decodes one address once, whatever shows it.
    expect(budget.total.pixel).toBe(480 * 480)
  })

  it('writes a picture\'s rule with the piece of a long document that first shows it', async () => {
    const file = word({
      body: para('First').repeat(40) + picture('rIdP') + para('Then').repeat(40) + picture('rIdP'),
      links: `<Relationship Id="rIdP" Type="${R}/image" Target="media/photo.png"/>`,
      extra: [{ name: 'word/media/photo.png', data: png(480, 480) }],
    })
    const budget = new PreviewBudget()
    const doc = await docxDocument(file, budget, { one: 0, first: 1_000, other: 1_000 })
    expect(doc.html).not.toContain('hb-picture-0{')
    const rules: string[] = []
    let shown = 0
    for (let piece = await doc.more!(); piece; piece = await doc.more!()) {
      const tree = piece as Element
      rules.push(...[...tree.querySelectorAll('style')].map((style) => style.textContent!))
      shown += tree.querySelectorAll('img.hb-picture-0:not([src])').length
    }
    expect(shown).toBe(2)
    expect(rules).toHaveLength(1)
    expect(rules[0]).toMatch(/^img\.hb-picture-0\{content:url\("data:[^,]*;base64,iVBOR/)
    expect(budget.total.pixel).toBe(480 * 480)
    // The rule stands between the pieces: the page laid out before goes on past it, as in the document built whole.
    const whole = new DOMParser().parseFromString(writtenOut(await docxDocument(file)), 'text/html').body
    const laid = (await laidOut(await docxDocument(file, new PreviewBudget(), { one: 0, first: 1_000, other: 1_000 }))).shown
    expect(laid.querySelectorAll('section.docx')).toHaveLength(whole.querySelectorAll('section.docx').length)
    expect(laid.querySelectorAll('section.docx img.hb-picture-0')).toHaveLength(2)
  })

  const notes = (items: string) =>
    `${head}<w:footnotes ${NS}><w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>${items}</w:footnotes>`
  const note = (id: number, text: string, paragraphs = 1) => `<w:footnote w:id="${id}">${para(text).repeat(paragraphs)}</w:footnote>`
  const cite = (id: number) => `<w:r><w:footnoteReference w:id="${id}"/></w:r>`
  const withNotes = (body: string, items: string, header?: string) =>
    word({
      body,
      header,
      links: `<Relationship Id="rIdN" Type="${R}/footnotes" Target="footnotes.xml"/>`,
      extra: [{ name: 'word/footnotes.xml', data: enc.encode(notes(items)) }],
    })
  const copies = (html: string, text: string) => html.split(text).length - 1

  it('builds a note once however often it is cited; each of an ordinary document\'s notes shows', async () => {
    const cited = withNotes(`<w:p><w:r><w:t>See</w:t></w:r>${cite(1).repeat(200)}</w:p>`, note(1, 'Shot on the north stage', 20))
    const html = writtenOut(await docxDocument(cited))
    expect(copies(html, 'Shot on the north stage')).toBe(20)

    const ordinary = withNotes(`<w:p><w:r><w:t>One</w:t></w:r>${cite(1)}</w:p><w:p><w:r><w:t>Two</w:t></w:r>${cite(2)}</w:p>`, note(1, 'First note') + note(2, 'Second note'))
    const shown = writtenOut(await docxDocument(ordinary))
    expect([copies(shown, 'First note'), copies(shown, 'Second note')]).toEqual([1, 1])

    // Cited again and again across the pieces one renderer lays out: built once, with the first reference.
    const long = withNotes(`<w:p><w:r><w:t>See</w:t></w:r>${cite(1)}</w:p>`.repeat(60), note(1, 'Shot on the north stage', 3))
    const laid = await laidOut(await docxDocument(long, new PreviewBudget(), { one: 0, first: 1_000, other: 1_000 }))
    expect(laid.count).toBeGreaterThan(2)
    expect(copies(laid.shown.innerHTML, 'Shot on the north stage')).toBe(3)
  })

  it('builds no note for a reference in a header, drawn on every page', async () => {
    const pages = 30
    const file = withNotes(para('x', '', pageBreak).repeat(pages - 1) + para('end'), note(1, 'Shot on the north stage', 5), `<w:p><w:r><w:t>Head</w:t></w:r>${cite(1)}</w:p>`)
    const html = writtenOut(await docxDocument(file))
    expect(copies(html, 'Head')).toBe(pages)
    expect(copies(html, 'Shot on the north stage')).toBe(0)
  })
})

describe('tables nested in tables', () => {
  const nested = (depth: number) => '<w:tbl><w:tr><w:tc>'.repeat(depth) + para('The innermost cell') + '</w:tc></w:tr></w:tbl>'.repeat(depth)

  it('show as deep as writers nest them; deeper, the document is refused before the renderer reads it', async () => {
    expect(writtenOut(await docxDocument(word({ body: nested(MAX_TABLE_NESTING) + para('After') })))).toContain('The innermost cell')
    const parse = vi.spyOn(DOMParser.prototype, 'parseFromString')
    for (const parts of [{ body: nested(1000) }, { body: nested(MAX_TABLE_NESTING + 1) }, { body: para('a'), header: nested(1000) }]) {
      await expect(docxDocument(word(parts))).rejects.toThrow(/PREVIEW_TOO_LARGE.*nested/)
    }
    expect(parse).not.toHaveBeenCalled()
    // In a later piece of a long document: that piece is refused before it is parsed.
    const doc = await docxDocument(word({ body: para('First').repeat(40) + nested(1000) }), new PreviewBudget(), { one: 0, first: 1_000, other: 1_000 })
    const rest = async () => {
      while (await doc.more!()) parse.mockClear()
    }
    await expect(rest()).rejects.toThrow(/PREVIEW_TOO_LARGE.*nested/)
    expect(parse).not.toHaveBeenCalled()
  })
})

describe('a long Word document, built a piece at a time', () => {
  const run = (text: string, extra = '') => `<w:p><w:r><w:t>${text}</w:t>${extra}</w:r></w:p>`
  const lines = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => para(`${prefix}${i + 1}`)).join('')
  const cell = (text: string) => `<w:tc><w:p><w:r><w:t>${text}</w:t></w:r></w:p></w:tc>`
  const table = `<w:tbl><w:tblGrid><w:gridCol/><w:gridCol/></w:tblGrid>${['1', '2', '3'].map((r) => `<w:tr>${cell(`R${r}a`)}${cell(`R${r}b`)}</w:tr>`).join('')}</w:tbl>`
  const landscape = '<w:sectPr><w:headerReference w:type="default" r:id="rIdH"/><w:pgSz w:w="16838" w:h="11906" w:orient="landscape"/></w:sectPr>'
  // Pages of about 1 KB each: a section ends in landscape, a page break ends
  // a paragraph, a paragraph breaks the page before itself.
  const file = word({
    header: '<w:p><w:r><w:t>Slate</w:t></w:r></w:p>',
    body:
      lines('A', 20) +
      run('Before the break', pageBreak) +
      lines('B', 12) +
      table +
      `<w:p><w:pPr>${landscape}</w:pPr><w:r><w:t>End of section one</w:t></w:r></w:p>` +
      lines('C', 20) +
      para('New chapter', '<w:pageBreakBefore/>') +
      lines('D', 20),
  })
  const whole = { one: Number.POSITIVE_INFINITY, first: 0, other: 0 }

  // Each page as the frame would show it: its header's text, and its own.
  async function pages(pieces: typeof whole, budget = new PreviewBudget()) {
    const { shown, count } = await laidOut(await docxDocument(file, budget, pieces))
    const found = [...shown.querySelectorAll('section.docx')].map((page) => ({
      header: page.querySelector('header')?.textContent ?? '',
      text: [...page.querySelectorAll('article')].map((article) => article.textContent).join('|'),
    }))
    return { pieces: count, pages: found }
  }

  it('shows the same pages, headers and text as the document built whole', async () => {
    const once = await pages(whole)
    expect(once.pieces).toBe(1)
    expect(once.pages.length).toBe(4)
    // Cut where the renderer starts a page anyway: each page a piece.
    const cut = await pages({ one: 0, first: 1_200, other: 1_200 })
    expect(cut.pieces).toBe(4)
    expect(cut.pages).toEqual(once.pages)
    // Pieces too small for a page: the page is cut in two, its text still all there, in order.
    const small = await pages({ one: 0, first: 400, other: 400 })
    expect(small.pieces).toBeGreaterThan(8)
    const text = (found: { text: string }[]) => found.map((page) => page.text.replaceAll('|', '')).join('')
    expect(text(small.pages)).toBe(text(once.pages))
    expect(new Set(small.pages.map((page) => page.header))).toEqual(new Set(['Slate']))
  })

  it('is charged a piece at a time, each before it is built, and a piece past the budget ends it', async () => {
    const budget = new PreviewBudget()
    const doc = await docxDocument(file, budget, { one: 0, first: 1_500, other: 1_500 })
    const first = budget.total.wordElement
    expect(first).toBeGreaterThan(0)
    const parse = vi.spyOn(DOMParser.prototype, 'parseFromString')
    const held = { ...budget.charged }
    await doc.more!()
    expect(parse).toHaveBeenCalledTimes(1)
    expect(budget.total.wordElement).toBeGreaterThan(first)
    // Its build is given back once it is built: what the page keeps of it is
    // charged as it is laid out.
    for (const unit of ['xmlByte', 'wordElement', 'wordPropertyElement', 'wordPartElement'] as const) expect(budget.charged[unit], unit).toBe(held[unit])
    // A budget with no room left: the next piece is refused before it is parsed.
    while (budget.room('element') > 0) budget.require('element', budget.room('element'))
    parse.mockClear()
    await expect(doc.more!()).rejects.toThrow(/PREVIEW_TOO_LARGE/)
    expect(parse).not.toHaveBeenCalled()
  })

  it('writes the style text once, later pieces still read by their styles', async () => {
    // A chapter's style breaks the page before it.
    const styles = '<w:style w:type="paragraph" w:styleId="Chapter"><w:name w:val="Chapter"/><w:pPr><w:pageBreakBefore/></w:pPr><w:rPr><w:b/></w:rPr></w:style>'
    const chapter = (i: number) => para(`Chapter ${i}`, '<w:pStyle w:val="Chapter"/>') + lines(`C${i}-`, 12)
    const file = word({ body: Array.from({ length: 6 }, (_, i) => chapter(i)).join(''), styles })
    const doc = await docxDocument(file, new PreviewBudget(), { one: 0, first: 1_000, other: 1_000 })
    const { shown, count } = await laidOut(doc)
    expect(count).toBeGreaterThan(3)
    // The style rules are in the frame's head, written with the first piece.
    expect(doc.html).toContain('docx_chapter')
    const chapters = [...shown.querySelectorAll('p')].filter((p) => p.textContent!.startsWith('Chapter'))
    expect(chapters).toHaveLength(6)
    for (const p of chapters.slice(1)) {
      expect(p.className).toContain('docx_chapter')
      // Each begins its page.
      expect(p.closest('article')?.querySelector('p'), p.textContent!).toBe(p)
    }
  })

  it('stops once its viewer goes away: while its parts are inflated, or between its pieces', async () => {
    // Closed as the second part is inflated: no later part is read, nothing charged or parsed.
    const closing = new AbortController()
    const partsRead: string[] = []
    const original = WordXmlCost.prototype.part
    vi.spyOn(WordXmlCost.prototype, 'part').mockImplementation(function (this: WordXmlCost, name: string, declaredSize?: number) {
      partsRead.push(name)
      if (partsRead.length === 2) closing.abort()
      return original.call(this, name, declaredSize)
    })
    const parse = vi.spyOn(DOMParser.prototype, 'parseFromString')
    const budget = new PreviewBudget()
    await expect(docxDocument(file, budget, { one: 0, first: 1_200, other: 1_200 }, closing.signal)).rejects.toThrow(/abort|closed/i)
    expect(partsRead).toHaveLength(2)
    expect(budget.spentBytes).toBe(0)
    expect(parse).not.toHaveBeenCalled()
    vi.restoreAllMocks()

    // Closed once the first piece is shown: the next is not built.
    const later = new AbortController()
    const doc = await docxDocument(file, new PreviewBudget(), { one: 0, first: 1_200, other: 1_200 }, later.signal)
    later.abort()
    const parseLater = vi.spyOn(DOMParser.prototype, 'parseFromString')
    await expect(doc.more!()).rejects.toThrow(/abort|closed/i)
    expect(parseLater).not.toHaveBeenCalled()
    vi.restoreAllMocks()

    // Closed while a body too large to cut is counted: the count stops where it lets the thread go.
    const counting = new AbortController()
    const counted: number[] = []
    const push = PropertyCount.prototype.push
    vi.spyOn(PropertyCount.prototype, 'push').mockImplementation(function (this: PropertyCount, chunk: Uint8Array) {
      counted.push(chunk.length)
      if (chunk.length >= 64 * 1024) counting.abort()
      push.call(this, chunk)
    })
    // Every step takes long enough to let the thread go after it.
    let clock = 0
    vi.spyOn(performance, 'now').mockImplementation(() => (clock += 1_000))
    const huge = `<w:p>${'<w:r><w:t>x</w:t></w:r>'.repeat(300_000)}</w:p>`
    await expect(docxDocument(word({ body: huge }), new PreviewBudget(), undefined, counting.signal)).rejects.toThrow(/abort|closed/i)
    expect(counted.filter((length) => length >= 64 * 1024)).toHaveLength(1)
  })

  it('reads and charges the style parts once, with the first piece, however many pieces follow', async () => {
    // Each based on the one before, the last named by the body: all are read.
    const styles = Array.from({ length: 400 }, (_, i) => `<w:style w:type="paragraph" w:styleId="S${i}"><w:name w:val="S${i}"/>${i > 0 ? `<w:basedOn w:val="S${i - 1}"/>` : ''}<w:rPr><w:sz w:val="${20 + (i % 8)}"/></w:rPr></w:style>`).join('')
    const budget = new PreviewBudget()
    const doc = await docxDocument(word({ body: lines('A', 200) + para('last', '<w:pStyle w:val="S399"/>'), styles }), budget, { one: 0, first: 1_000, other: 1_000 })
    const once = budget.total.wordPartElement
    expect(once).toBeGreaterThan(400)
    const { count } = await laidOut(doc)
    expect(count).toBeGreaterThan(5)
    expect(budget.total.wordPartElement).toBe(once)
  })

  // Office programs keep thousands of styles no page names.
  it.each<[string, PieceLimits | undefined]>([
    ['built whole', undefined],
    ['built a piece at a time', { one: 0, first: 1_000, other: 1_000 }],
  ])('gives the renderer, and charges, only the styles something names, %s', async (_label, pieces) => {
    const named = '<w:style w:type="paragraph" w:styleId="Scene"><w:name w:val="Scene"/><w:basedOn w:val="Base"/><w:rPr><w:b/></w:rPr></w:style><w:style w:type="paragraph" w:styleId="Base"><w:name w:val="Base"/><w:rPr><w:i/></w:rPr></w:style>'
    const unused = Array.from({ length: 3_000 }, (_, i) => `<w:style w:type="paragraph" w:customStyle="1" w:styleId="Unused${i}"><w:name w:val="Unused ${i}"/><w:basedOn w:val="Base"/><w:rPr><w:sz w:val="20"/></w:rPr></w:style>`).join('')
    const budget = new PreviewBudget()
    const doc = await docxDocument(word({ body: lines('A', 40) + para('Scene 1', '<w:pStyle w:val="Scene"/>'), styles: unused + named }), budget, pieces)
    const { shown } = await laidOut(doc)
    expect(shown.querySelector('p.docx_scene')?.textContent).toBe('Scene 1')
    expect(doc.html).toContain('docx_base')
    expect(doc.html).not.toContain('docx_unused')
    // The two styles' ten elements with the part's root, and the relationships (3,000 more styles: 18,000).
    expect(budget.total.wordPartElement).toBeLessThan(20)
  })

  it('counts a body of one element too large to cut a chunk at a time, and refuses it once the count cannot fit', async () => {
    const huge = `<w:p>${'<w:r><w:t>x</w:t></w:r>'.repeat(300_000)}</w:p>`
    const counted: number[] = []
    const push = PropertyCount.prototype.push
    vi.spyOn(PropertyCount.prototype, 'push').mockImplementation(function (this: PropertyCount, chunk: Uint8Array) {
      counted.push(chunk.length)
      push.call(this, chunk)
    })
    await expect(docxDocument(word({ body: huge }))).rejects.toThrow(/PREVIEW_TOO_LARGE/)
    expect(counted.length).toBeGreaterThan(1)
    expect(counted.reduce((a, b) => a + b, 0)).toBeLessThan(huge.length / 2)
  })

  it('refuses one paragraph too large for a step before building it, first or later', async () => {
    const huge = `<w:p>${'<w:r><w:t>x</w:t></w:r>'.repeat(200_000)}</w:p>`
    await expect(docxDocument(word({ body: huge + lines('A', 10) }), new PreviewBudget(), { one: 0, first: 1_000, other: 1_000 })).rejects.toThrow(/PREVIEW_TOO_LARGE/)
    const later = await docxDocument(word({ body: lines('A', 10) + huge }), new PreviewBudget(), { one: 0, first: 1_000, other: 1_000 })
    await expect(later.more!()).rejects.toThrow(/PREVIEW_TOO_LARGE/)
  })
})

describe('a long Word document in pieces shows what the renderer makes of it whole', () => {
  const settings = (inner: string) => ({ name: 'word/settings.xml', data: enc.encode(`${head}<w:settings xmlns:w="${W}">${inner}</w:settings>`) })
  const numbering = {
    name: 'word/numbering.xml',
    data: enc.encode(
      `${head}<w:numbering xmlns:w="${W}"><w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="decimal"/><w:lvlText w:val="%1."/></w:lvl>` +
        `<w:lvl w:ilvl="1"><w:start w:val="1"/><w:numFmt w:val="lowerLetter"/><w:lvlText w:val="%2)"/></w:lvl></w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>`,
    ),
  }
  const part = (name: string, root: string, inner: string) => ({ name: `word/${name}`, data: enc.encode(`${head}<w:${root} ${NS}>${inner}</w:${root}>`) })
  const notes = (kind: 'footnote' | 'endnote', n: number) =>
    part(`${kind}s.xml`, `${kind}s`, Array.from({ length: n }, (_, i) => `<w:${kind} w:id="${i + 1}"><w:p><w:r><w:t>${kind} ${i + 1}</w:t></w:r></w:p></w:${kind}>`).join(''))
  const link = (id: string, type: string, target: string) => `<Relationship Id="${id}" Type="${R}/${type}" Target="${target}"/>`
  const item = (i: number) => `<w:p><w:pPr><w:numPr><w:ilvl w:val="${i % 5 === 4 ? 1 : 0}"/><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t>Item ${i}</w:t></w:r></w:p>`
  const withNote = (i: number) => `<w:p><w:r><w:t>Line ${i}</w:t></w:r><w:r><w:footnoteReference w:id="${i}"/></w:r>${i % 4 === 0 ? `<w:r><w:endnoteReference w:id="${i / 4}"/></w:r>` : ''}</w:p>`
  const broken = (i: number) => (i % 7 === 6 ? `<w:p><w:r><w:t>Line ${i}</w:t>${pageBreak}</w:r></w:p>` : para(`Line ${i}`))
  const row = (i: number) => `<w:tr><w:tc><w:p><w:r><w:t>Row ${i}</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>${i * 3}</w:t></w:r></w:p></w:tc></w:tr>`
  const range = (n: number, each: (i: number) => string) => Array.from({ length: n }, (_, i) => each(i + 1)).join('')
  const sections = (refs: string) => `<w:sectPr>${refs}<w:pgSz w:w="11906" w:h="16838"/></w:sectPr>`
  const footer = (text: string) => part('footer1.xml', 'ftr', para(text))
  const headers = [part('header1.xml', 'hdr', para('Odd page')), part('header2.xml', 'hdr', para('Even page'))]
  const headerLinks = link('rIdH', 'header', 'header1.xml') + link('rIdE', 'header', 'header2.xml')
  const pageRefs = '<w:headerReference w:type="default" r:id="rIdH"/><w:headerReference w:type="even" r:id="rIdE"/><w:footerReference w:type="default" r:id="rIdF"/>'

  const cases: [string, WordParts][] = [
    ['a numbered list of 300 items, on two levels', { body: range(300, item) + sections(''), links: link('rIdN', 'numbering', 'numbering.xml'), extra: [numbering] }],
    [
      'a footer "Page N of M" and a page break every seven lines',
      { body: range(120, broken) + sections('<w:footerReference w:type="default" r:id="rIdF"/>'), links: link('rIdF', 'footer', 'footer1.xml'), extra: [footer('Page N of 18')] },
    ],
    [
      'even and odd headers',
      {
        body: range(120, broken) + sections(pageRefs),
        links: headerLinks + link('rIdF', 'footer', 'footer1.xml') + link('rIdT', 'settings', 'settings.xml'),
        extra: [...headers, footer('Footer'), settings('<w:evenAndOddHeaders/>')],
      },
    ],
    [
      'a footnote on every line and an endnote on every fourth',
      { body: range(120, withNote) + sections(''), links: link('rIdO', 'footnotes', 'footnotes.xml') + link('rIdD', 'endnotes', 'endnotes.xml'), extra: [notes('footnote', 120), notes('endnote', 30)] },
    ],
    ['one table of 300 rows', { body: `${para('Before')}<w:tbl><w:tblGrid><w:gridCol w:w="3000"/><w:gridCol w:w="2000"/></w:tblGrid>${range(300, row)}</w:tbl>${para('After')}` + sections('') }],
    ['a content control around the whole body', { body: `<w:sdt><w:sdtPr><w:alias w:val="All"/></w:sdtPr><w:sdtContent>${range(200, (i) => para(`Line ${i}`))}</w:sdtContent></w:sdt>` + sections('') }],
  ]

  // What a reader sees: each page's header, footer, text, notes and lists,
  // the tables' rows, and the wrappers the renderer's list counters start in.
  async function asShown(file: Uint8Array, pieces: PieceLimits) {
    const { shown, count } = await laidOut(await docxDocument(file, new PreviewBudget({ bytes: Number.POSITIVE_INFINITY, stepMicros: Number.POSITIVE_INFINITY }), pieces))
    const pages = [...shown.querySelectorAll('section.docx')].map((page) => ({
      header: page.querySelector(':scope > header')?.textContent ?? '',
      footer: page.querySelector(':scope > footer')?.textContent ?? '',
      text: [...page.querySelectorAll(':scope > article')].map((article) => article.textContent).join('|'),
      notes: [...page.querySelectorAll(':scope > ol')].map((list) => list.textContent).join('|'),
      marks: [...page.querySelectorAll('sup')].map((mark) => mark.textContent).join(' '),
      listItems: [...page.querySelectorAll('p')].filter((p) => /docx-num/.test(p.className)).map((p) => p.className).join(' '),
    }))
    const tables = [...shown.querySelectorAll('table')].map((table) => [table.querySelectorAll('tr').length, table.querySelectorAll('colgroup').length])
    return { pieces: count, wrappers: shown.querySelectorAll('.docx-wrapper').length, pages, tables }
  }

  it.each(cases)('%s', async (_name, parts) => {
    const file = word(parts)
    const whole = await asShown(file, { one: Number.POSITIVE_INFINITY, first: 0, other: 0 })
    expect(whole.pieces).toBe(1)
    const cut = await asShown(file, { one: 0, first: 1_500, other: 1_500 })
    expect(cut.pieces).toBeGreaterThan(3)
    expect({ ...cut, pieces: 1 }).toEqual(whole)
  })
})

describe('a long document\'s later pieces as they are laid out', () => {
  // What the page keeps of a shown paragraph is mostly its block: a line of
  // 40 characters costs it about 30 KB at the peak, a paragraph of seven runs
  // with five properties each about 50 KB.
  const run = (text: string) => `<w:r><w:rPr><w:rFonts w:ascii="Liberation Serif"/><w:color w:val="1F1F1F"/><w:sz w:val="24"/><w:szCs w:val="24"/><w:lang w:val="en-GB"/></w:rPr><w:t xml:space="preserve">${text}</w:t></w:r>`
  it.each<[string, string, number, number]>([
    ['a line of 40 characters in one run', para('Line 12345: slate reel take dolly grip'), 24_000, 34_000],
    ['seven runs with five properties each', `<w:p>${Array.from({ length: 7 }, (_, i) => run(`take ${i} of the reel on the dolly `)).join('')}</w:p>`, 45_000, 58_000],
  ])('charges each paragraph of %s what the page keeps of it', async (_label, paragraph, least, most) => {
    const budget = new PreviewBudget({ bytes: Number.POSITIVE_INFINITY, stepMicros: Number.POSITIVE_INFINITY })
    const doc = await docxDocument(word({ body: paragraph.repeat(400) }), budget, { one: 0, first: 4_000, other: 8_000 })
    const limits = shownLimits(budget, doc.firstPiece!, { element: 'wordShownElement', character: 'wordShownChar', paragraph: 'wordShownParagraph' })
    const shown = document.createElement('div')
    const layOut = (piece: Node) => {
      const slice = new SliceCursor(piece, shown).next(Number.POSITIVE_INFINITY)
      expect(limits.grow(slice.elements, slice.characters, slice.paragraphs)).toBe(true)
    }
    // The first piece was charged with the document.
    layOut(doc.rest!)
    const before = budget.spentBytes
    const first = shown.getElementsByTagName('p').length
    for (let piece = await doc.more!(); piece; piece = await doc.more!()) layOut(piece)
    const paragraphs = shown.getElementsByTagName('p').length - first
    const each = (budget.spentBytes - before) / paragraphs
    expect(paragraphs).toBeGreaterThan(300)
    expect(each).toBeGreaterThanOrEqual(least)
    expect(each).toBeLessThanOrEqual(most)
  })
})
