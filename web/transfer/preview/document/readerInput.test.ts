// What the document readers are given: only the checked, rebuilt archive, and
// sheets only within what the view shows, told before the reader parses.
import { writtenOut } from './word/sandboxDocument'
import { createDeflateRaw, deflateRawSync, inflateRawSync } from 'node:zlib'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { PreviewBudget } from '../budget'
import { checkZipContainer } from '../zip/zipContainer'
import { withEndRecord, writeZip, type ZipFixtureEntry } from '../tests/testZip'
import { docxDocument } from './word/renderDocx'
import { OdsCellCount, odsReaderText } from './workbook/odsCells'
import { parseWorkbook } from './workbook/workbook'
import { packageModels } from './workbook/sheetRead'
import { CFB, utils, write } from '@e965/xlsx'
import { cellsInReadRows, ReadRowCells } from './workbook/sheetCells'
import { PartRecords } from './workbook/sheetParts'
import { DEFLATED, parseStrictZip } from '../zip/strictZip'
import { concat, png } from '../tests/testImages'

// `unread`: what a test expects no reader to read is refused at once, not read
// (a reader given a sheet of billions of cells would take the worker down first).
const given = vi.hoisted(() => ({ docx: [] as Uint8Array[], bytes: [] as Uint8Array[], text: [] as string[], unread: false }))

vi.mock('docx-preview', async (importOriginal) => {
  const real = await importOriginal<typeof import('docx-preview')>()
  return {
    ...real,
    parseAsync: (data: Uint8Array, options: Parameters<typeof real.parseAsync>[1]) => {
      given.docx.push(data)
      return real.parseAsync(data, options)
    },
  }
})

// What the readers are given: the package's reader, or the container reader
// the fast reader opens the archive with.
vi.mock('@e965/xlsx', async (importOriginal) => {
  const real = await importOriginal<Record<string, any>>()
  return {
    ...real,
    read: (data: Uint8Array | string, options: unknown) => {
      // (The reader marks the array it reads: keep a copy.)
      if (typeof data === 'string') given.text.push(data)
      else given.bytes.push(new Uint8Array(data))
      if (given.unread) throw new Error('read by the package')
      return real.read(data, options)
    },
    CFB: {
      ...real.CFB,
      read: (data: Uint8Array, options: unknown) => {
        given.bytes.push(new Uint8Array(data))
        if (given.unread) throw new Error('read by the fast reader')
        return real.CFB.read(data, options)
      },
    },
  }
})

beforeEach(() => {
  given.docx = []
  given.bytes = []
  given.text = []
  given.unread = false
})

const enc = new TextEncoder()
const xlsxBook = (rows: unknown[][]) => {
  const book = utils.book_new()
  utils.book_append_sheet(book, utils.aoa_to_sheet(rows), 'S')
  return book
}
const deflated = (text: string) => new Uint8Array(deflateRawSync(Buffer.from(text)))
const timestamp = new Uint8Array([0x55, 0x54, 5, 0, 1, 0, 0, 0, 0])

const w = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
const documentXml = (body: string) => `<?xml version="1.0"?><w:document xmlns:w="${w}"><w:body>${body}</w:body></w:document>`
const hello = '<w:p><w:r><w:t>Hello</w:t></w:r></w:p>'

// A Word document whose main part is `main`, with `extra` entries; `change` is made to every part.
function wordDocument(
  main: ZipFixtureEntry = { name: '', data: deflated(documentXml(hello)) },
  extra: ZipFixtureEntry[] = [],
  change: Partial<ZipFixtureEntry> = {},
): Uint8Array {
  const r = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
  const parts: ZipFixtureEntry[] = [
    {
      name: '[Content_Types].xml',
      data: deflated(
        '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
          '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
          '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
      ),
    },
    {
      name: '_rels/.rels',
      data: deflated(
        '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
          `<Relationship Id="rId1" Type="${r}/officeDocument" Target="word/document.xml"/></Relationships>`,
      ),
    },
    { centralExtra: timestamp, localExtra: timestamp, ...main, name: 'word/document.xml' },
    ...extra,
  ]
  return writeZip(parts.map((part) => ({ ...part, ...change })))
}

// A workbook of one sheet whose data is `rows` (stored: its size is honest),
// with shared strings and styles parts when given, and `extra` entries;
// `change` is made to every part.
function workbook(
  rows: string,
  parts: { sharedStrings?: string; styles?: string; extra?: ZipFixtureEntry[] } = {},
  change: Partial<ZipFixtureEntry> = {},
): Uint8Array {
  const stored = (name: string, text: string) => ({ name, data: enc.encode(text), stored: true, ...change })
  const main = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
  const r = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
  return writeZip([
    stored(
      '[Content_Types].xml',
      '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>' +
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' +
        (parts.sharedStrings === undefined ? '' : '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>') +
        (parts.styles === undefined ? '' : '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>') +
        '</Types>',
    ),
    stored('xl/workbook.xml', `<?xml version="1.0"?><workbook xmlns="${main}" xmlns:r="${r}"><sheets><sheet name="Wide" sheetId="1" r:id="rId1"/></sheets></workbook>`),
    stored(
      'xl/_rels/workbook.xml.rels',
      '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
        `<Relationship Id="rId1" Type="${r}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>`,
    ),
    stored('xl/worksheets/sheet1.xml', `<?xml version="1.0"?><worksheet xmlns="${main}"><sheetData>${rows}</sheetData></worksheet>`),
    ...(parts.sharedStrings === undefined ? [] : [stored('xl/sharedStrings.xml', `<?xml version="1.0"?>${parts.sharedStrings}`)]),
    ...(parts.styles === undefined ? [] : [stored('xl/styles.xml', `<?xml version="1.0"?>${parts.styles}`)]),
    ...(parts.extra ?? []).map((part) => ({ ...part, ...change })),
  ])
}

// Shared strings and styles as office writers make them: `items` strings, and `formats` cell formats.
const sharedStrings = (items: number, text = (i: number) => `s${i}`, prefix = '') =>
  `<${prefix}sst xmlns${prefix ? ':' + prefix.slice(0, -1) : ''}="http://schemas.openxmlformats.org/spreadsheetml/2006/main" uniqueCount="${items}">` +
  Array.from({ length: items }, (_, i) => `<${prefix}si><${prefix}t>${text(i)}</${prefix}t></${prefix}si>`).join('') +
  `</${prefix}sst>`
const styles = (formats: number) =>
  '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' +
  '<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts><fills count="1"><fill><patternFill patternType="none"/></fill></fills>' +
  '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>' +
  `<cellXfs count="${formats}">${'<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'.repeat(formats)}</cellXfs></styleSheet>`
// One cell showing the last shared string.
const lastString = (items: number) => `<row r="1"><c r="A1" t="s"><v>${items - 1}</v></c></row>`

// An OpenDocument sheet's content, the way an office suite writes it: cells
// with values, then empty cells and rows repeated to the sheet's edges.
const odsRows = (rows: string) =>
  '<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" ' +
  'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">' +
  `<office:body><office:spreadsheet><table:table table:name="Sheet1">${rows}</table:table></office:spreadsheet></office:body></office:document-content>`
const odsCell = (value: number, attributes = '') =>
  `<table:table-cell${attributes} office:value-type="float" office:value="${value}"><text:p>${value}</text:p></table:table-cell>`
const odsRow = (cells: number) => `<table:table-row>${odsCell(1).repeat(cells)}</table:table-row>`
const smallOds = odsRows(
  [1, 2, 3].map((r) => `<table:table-row>${odsCell(r)}${odsCell(r * 10)}<table:table-cell table:number-columns-repeated="16382"/></table:table-row>`).join('') +
    '<table:table-row table:number-rows-repeated="1048573"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>',
)
// One value repeated over 16,384 columns and a million rows: a few hundred bytes.
const repeatedOds = odsRows(`<table:table-row table:number-rows-repeated="1000000">${odsCell(7, ' table:number-columns-repeated="16384"')}</table:table-row>`)

function odsArchive(content: string): Uint8Array {
  const manifest = '<?xml version="1.0"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">' +
    '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/></manifest:manifest>'
  return writeZip([
    { name: 'mimetype', data: enc.encode('application/vnd.oasis.opendocument.spreadsheet'), stored: true },
    { name: 'META-INF/manifest.xml', data: deflated(manifest) },
    { name: 'styles.xml', data: deflated('<?xml version="1.0"?><office:document-styles xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"/>') },
    { name: 'content.xml', data: deflated(content) },
  ])
}

// The same content as one flat document.
const flatOds = (content: string) => content.replace('office:document-content', 'office:document').replace('</office:document-content>', '</office:document>')

// A binary workbook of one 2 x 2 sheet, written by the package, with what
// is asked for added: a stream beside the workbook's, drawing records in the
// workbook's globals (the sheets' positions moved past them), number records
// at the end of the sheet.
function biff({ stream = 0, drawing = 0, cells }: { stream?: number; drawing?: number; cells?: { count: number; row: number } }): Uint8Array {
  const written = new Uint8Array(write(xlsxBook([['reel', 'take'], ['A007', 12]]), { type: 'array', bookType: 'biff8' }))
  const container = CFB.read(written, { type: 'array' })
  const entry = CFB.find(container, '/Workbook')!
  const old = Uint8Array.from(entry.content as ArrayLike<number>)
  const records: Uint8Array[] = []
  for (let at = 0; at + 4 <= old.length; ) {
    const end = at + 4 + (old[at + 2] | (old[at + 3] << 8))
    records.push(old.subarray(at, end))
    at = end
  }
  const record = (type: number, data: Uint8Array) => concat([new Uint8Array([type & 255, type >> 8, data.length & 255, data.length >> 8]), data])
  const noise = (length: number) => Uint8Array.from({ length }, (_, i) => (i * 2654435761) >>> 24)
  // A picture store of 8 KB pieces: the first a drawing group, the rest its continuations.
  const pictures = Array.from({ length: Math.ceil(drawing / 8228) }, (_, i) => record(i ? 0x003c : 0x00eb, noise(8224)))
  const added = pictures.reduce((n, r) => n + r.length, 0)
  const number = (i: number) => {
    const data = new Uint8Array(14)
    const view = new DataView(data.buffer)
    view.setUint16(0, cells!.row, true)
    view.setUint16(2, 2 + (i % 200), true)
    view.setFloat64(6, i, true)
    return record(0x0203, data)
  }
  const out: Uint8Array[] = []
  let eofs = 0
  for (const r of records) {
    const type = r[0] | (r[1] << 8)
    if (type === 0x0085) {
      const moved = r.slice()
      new DataView(moved.buffer).setUint32(4, new DataView(r.buffer, r.byteOffset).getUint32(4, true) + added, true)
      out.push(moved)
      continue
    }
    if (type === 0x000a) {
      if (eofs === 0) out.push(...pictures)
      for (let i = 0; eofs === 1 && cells && i < cells.count; i++) out.push(number(i))
      eofs++
    }
    out.push(r)
  }
  CFB.utils.cfb_del(container, '/Workbook')
  CFB.utils.cfb_add(container, '/Workbook', concat(out))
  if (stream) CFB.utils.cfb_add(container, '/Pictures', noise(stream))
  return new Uint8Array(CFB.write(container, { type: 'array' }) as ArrayBuffer)
}

const row = (r: number | null, cells: number) => `<row${r === null ? '' : ` r="${r}"`}>${'<c><v>1</v></c>'.repeat(cells)}</row>`
const rows = (count: number, cells: number, r: (i: number) => number | null) => Array.from({ length: count }, (_, i) => row(r(i), cells)).join('')

describe('the readers get only the checked, rebuilt archive', () => {
  it('Word documents: the renderer gets the rebuilt archive, and nothing when the check refuses', async () => {
    const original = wordDocument()
    const doc = writtenOut(await docxDocument(original))
    expect(doc).toContain('Hello')
    expect(given.docx).toEqual([await checkZipContainer(original, { copiesTailPerEntry: false })])
    expect(given.docx[0]).not.toEqual(original)

    given.docx = []
    await expect(docxDocument(withEndRecord(original, { diskCount: 0, count: 0 }))).rejects.toThrow()
    await expect(docxDocument(new Uint8Array([1, 2, ...original]))).rejects.toThrow()
    expect(given.docx).toEqual([])
  })

  it('workbooks: the reader gets the rebuilt archive, and nothing when the check refuses', async () => {
    const original = workbook(rows(3, 3, (i) => i + 1))
    const [sheet] = await parseWorkbook('book.xlsx', original)
    expect(sheet.rows.length).toBe(3)
    expect(given.bytes).toEqual([await checkZipContainer(original, { copiesTailPerEntry: true })])

    given.bytes = []
    await expect(parseWorkbook('book.xlsx', withEndRecord(original, { count: 3 }))).rejects.toThrow()
    // Any name: bytes that start as a zip are a zip to the reader.
    await expect(parseWorkbook('book.xls', withEndRecord(original, { diskCount: 3, count: 3 }))).rejects.toThrow()
    expect(given.bytes).toEqual([])
  })
})

// Raw deflate of the pieces, fed as a stream: 100 MiB of spaces pack into about 100 KB.
async function deflatedPieces(pieces: Iterable<Uint8Array>): Promise<{ data: Uint8Array; size: number }> {
  const deflate = createDeflateRaw()
  const out: Buffer[] = []
  deflate.on('data', (chunk: Buffer) => out.push(chunk))
  const done = new Promise((resolve) => deflate.on('end', resolve))
  let size = 0
  for (const piece of pieces) {
    size += piece.length
    if (!deflate.write(piece)) await new Promise((resolve) => deflate.once('drain', resolve))
  }
  deflate.end()
  await done
  return { data: new Uint8Array(Buffer.concat(out)), size }
}

const MiB = 1024 * 1024

// `text` with 100 MiB of spaces after `at`, deflated, its size told honestly.
async function withSpaces(name: string, text: string, at: string): Promise<ZipFixtureEntry> {
  const cut = text.indexOf(at) + at.length
  const spaces = new Uint8Array(MiB).fill(0x20)
  const { data, size } = await deflatedPieces([enc.encode(text.slice(0, cut)), ...Array.from({ length: 100 }, () => spaces), enc.encode(text.slice(cut))])
  return { name, data, declaredSize: size }
}

// A stored picture of 1.1 MB: it keeps the archive's packing ratio ordinary,
// and the readers do not parse it as XML.
const padding = (name: string): ZipFixtureEntry => ({ name, data: concat([png(1000, 1000), new Uint8Array(1.1 * MiB)]), stored: true })

describe('the XML the readers parse is charged to the preview budget first', () => {
  // The document and its header become page elements; styles, numbering and
  // the package's own parts are only parsed. Relationships, not names, say
  // which part is which, as they do to the renderer.
  const rel = (type: string, target: string) => `<Relationship Id="r${type}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/${type}" Target="${target}"/>`
  const relationships = (...items: string[]) => ({
    name: 'word/_rels/document.xml.rels',
    data: deflated(`<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${items.join('')}</Relationships>`),
  })
  const part = (name: string, xml: string) => ({ name, data: deflated(xml) })
  // Each a default: the renderer is given every one of them.
  const styles = (count: number) => `<?xml version="1.0"?><w:styles xmlns:w="${w}">${'<w:style w:type="paragraph" w:default="1" w:styleId="S"><w:name w:val="S"/><w:basedOn w:val="Normal"/></w:style>'.repeat(count)}</w:styles>`
  // (Its paragraph's properties, pPr and jc, are read into the paragraph's style.)
  const header = `<?xml version="1.0"?><w:hdr xmlns:w="${w}"><w:p><w:pPr><w:jc w:val="right"/></w:pPr><w:r><w:t>Day 2</w:t></w:r></w:p></w:hdr>`

  it.each([
    ['styles, numbering and a header by their usual names', ['styles.xml', 'numbering.xml', 'header1.xml'], { page: 5 + 4, properties: 2, other: 3 + 2 + 4 + 4 + 1 }],
    // The renderer builds the page from whatever part a page relationship leads to.
    ['a header by the name of a styles part', ['header1.xml', 'numbering.xml', 'styles.xml'], { page: 5 + 4, properties: 2, other: 3 + 2 + 4 + 4 + 1 }],
  ])('an ordinary Word document with %s: page parts charged as page elements, other parts as parsed ones, pictures not', async (_label, [stylesName, numberingName, headerName], counted) => {
    const budget = new PreviewBudget()
    const picture = padding('word/media/image1.png')
    const file = wordDocument(undefined, [
      relationships(rel('styles', stylesName), rel('numbering', numberingName), rel('header', headerName)),
      part(`word/${headerName}`, header),
      part(`word/${stylesName}`, styles(1)),
      part(`word/${numberingName}`, `<?xml version="1.0"?><w:numbering xmlns:w="${w}"/>`),
      picture,
    ])
    expect(writtenOut(await docxDocument(file, budget))).toContain('Hello')
    const texts = parseStrictZip(given.docx[0])
      .filter((entry) => new TextDecoder().decode(entry.name) !== picture.name)
      .map((entry) => new TextDecoder().decode(entry.method === DEFLATED ? inflateRawSync(entry.data) : entry.data))
    expect(budget.total.xmlByte).toBe(texts.reduce((n, t) => n + enc.encode(t).length, 0))
    expect({ page: budget.total.wordElement, properties: budget.total.wordPropertyElement, other: budget.total.wordPartElement }).toEqual(counted)
  })

  it.each([
    ['3,000 empty paragraphs', documentXml('<w:p/>'.repeat(3_000)), [], true],
    ['a styles part of 30,000 elements', documentXml(hello), [relationships(rel('styles', 'styles.xml')), { ...part('word/styles.xml', styles(10_000)), data: enc.encode(styles(10_000)), stored: true }], true],
    // Its length alone refuses nothing: it is built a piece at a time.
    ['300,000 empty paragraphs', documentXml('<w:p/>'.repeat(300_000)), [], true],
    // Past the page's budget, whatever the part is named.
    ['300,000 empty paragraphs in a part named as styles', documentXml(hello), [relationships(rel('footer', 'styles.xml')), { name: 'word/styles.xml', data: enc.encode(`<?xml version="1.0"?><w:ftr xmlns:w="${w}">${'<w:p/>'.repeat(300_000)}</w:ftr>`), stored: true }], false],
  ])('a Word document of %s', async (_label, main, extra, shown) => {
    const budget = new PreviewBudget()
    // Stored: the archive is as large as its XML, so only the XML's cost can refuse it.
    const file = wordDocument({ name: '', data: enc.encode(main), stored: true }, extra)
    const result = docxDocument(file, budget)
    if (shown) {
      await result
      expect(budget.total.wordElement + budget.total.wordPropertyElement + budget.total.wordPartElement).toBeGreaterThan(3_000)
    } else {
      await expect(result).rejects.toThrow(/PREVIEW_TOO_LARGE: \d+ bytes of XML, \d+ (page )?elements/)
      expect(given.docx).toEqual([])
      expect(budget.total.wordElement).toBe(0)
    }
  }, 60_000)

  it.each([
    ['a Word document', async () => wordDocument(await withSpaces('', documentXml(hello), '<w:body>'), [padding('word/media/image1.png')]), (file: Uint8Array, budget: PreviewBudget) => docxDocument(file, budget)],
    [
      'a workbook',
      async () => workbook(rows(3, 3, (i) => i + 1), { extra: [await withSpaces('docProps/app.xml', '<?xml version="1.0"?><Properties></Properties>', '<Properties>'), padding('xl/media/image1.png')] }),
      (file: Uint8Array, budget: PreviewBudget) => parseWorkbook('book.xlsx', file, { budget }),
    ],
  ])('%s with 100 MiB of spaces in an XML part, sizes told honestly, is refused by its bytes', async (_label, build, read) => {
    const budget = new PreviewBudget()
    await expect(read(await build(), budget)).rejects.toThrow(/PREVIEW_TOO_LARGE: \d+ bytes of XML/)
    expect([given.docx, given.bytes]).toEqual([[], []])
    expect(budget.total.xmlByte).toBe(0)
  }, 60_000)
})

// ZIP64 fields in every local header, as Java office tools write them (zeros
// beside the real sizes) and as a Python writer forced to ZIP64 does (the
// real sizes behind saturated ones).
describe.each<[string, Partial<ZipFixtureEntry>]>([
  ['zeros beside the real sizes', { localZip64: 'placeholder' }],
  ['the real sizes behind saturated ones', { localZip64: 'sizes' }],
])('ZIP64 fields in local headers holding %s', (_label, change) => {
  it('open as a Word document and as a workbook', async () => {
    expect(writtenOut(await docxDocument(wordDocument(undefined, [], change)))).toContain('Hello')
    const [sheet] = await parseWorkbook('book.xlsx', workbook(rows(3, 3, (i) => i + 1), {}, change))
    expect(sheet.rows.length).toBe(3)
  })
})

describe('sheets are read only within what the view shows', () => {
  it.each([
    ['1,001 rows of 300 columns', rows(1001, 300, (i) => i + 1), null],
    // The reader parses every row numbered within its row bound, wherever it stands.
    ['3,000 rows all numbered 1, of 100 columns', rows(3000, 100, () => 1), null],
    ['1,100 times a row numbered 1 and one without a number (row 2), of 100 columns', Array.from({ length: 1100 }, () => row(1, 100) + row(null, 100)).join(''), null],
    ['5,000 rows of 60 columns', rows(5000, 60, (i) => i + 1), { rows: 1000, columns: 60 }],
    ['1,001 rows of 120 columns', rows(1001, 120, (i) => i + 1), { rows: 1000, columns: 100 }],
  ])('%s', async (_label, data, shown) => {
    const result = parseWorkbook('wide.xlsx', workbook(data))
    if (shown === null) {
      await expect(result).rejects.toThrow('PREVIEW_TOO_LARGE')
      expect(given.bytes).toEqual([])
    } else {
      const [sheet] = await result
      expect([sheet.rows.length, sheet.columns.length]).toEqual([shown.rows, shown.columns])
      expect(given.bytes.length).toBe(1)
    }
  }, 60_000)

  // The reader builds every shared string and style record of the workbook,
  // whatever the cells use: more than the window's cells can show is refused.
  it.each([
    ['as many shared strings as the window has cells', { sharedStrings: sharedStrings(100_000) }, 's99999'],
    ['one shared string more', { sharedStrings: sharedStrings(100_001) }, null],
    ['one shared string more, the tags prefixed', { sharedStrings: sharedStrings(100_001, (i) => `s${i}`, 'x:') }, null],
    ['1,000,000 shared strings for one cell', { sharedStrings: sharedStrings(1_000_000) }, null],
    ['styles of 64,000 cell formats', { sharedStrings: sharedStrings(1), styles: styles(64_000) }, 's0'],
    ['styles of 1,000,000 cell formats', { sharedStrings: sharedStrings(1), styles: styles(1_000_000) }, null],
  ])('%s', async (_label, parts, shown) => {
    const items = (parts.sharedStrings.match(/<\/(x:)?si>/g) ?? []).length
    const result = parseWorkbook('strings.xlsx', workbook(lastString(items), parts))
    if (shown === null) {
      await expect(result).rejects.toThrow('PREVIEW_TOO_LARGE')
      expect(given.bytes).toEqual([])
    } else {
      const [sheet] = await result
      expect(sheet.rows[0][0]?.text).toBe(shown)
    }
  }, 60_000)

  it('the characters of shared strings are charged to the preview while the reader parses them', async () => {
    const file = workbook(lastString(10), { sharedStrings: sharedStrings(10, () => 'w'.repeat(20_000)) })
    const roomy = new PreviewBudget()
    const [sheet] = await parseWorkbook('long.xlsx', file, { budget: roomy })
    expect(sheet.rows[0][0]?.text).toBe('w'.repeat(20_000))
    expect(roomy.total.xmlByte).toBeGreaterThan(200_000)
    // Given back once the reader is done: its strings went with the workbook.
    expect(roomy.charged.xmlByte).toBe(0)

    given.bytes = []
    // Room for 100,000 characters of XML.
    const small = new PreviewBudget({ bytes: 800_000, stepMicros: 1e9 })
    await expect(parseWorkbook('long.xlsx', file, { budget: small })).rejects.toThrow('PREVIEW_TOO_LARGE')
    expect(given.bytes).toEqual([])
  })

  // The fast reader stops at the first row past the window: what follows is
  // held, not parsed, and charged as such.
  it('a workbook of 19,456 rows of 9 columns shows its first 1,000 rows, its XML charged only as far as it is read', async () => {
    const r = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
    const packageRels = { name: '_rels/.rels', data: enc.encode(`<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${r}/officeDocument" Target="xl/workbook.xml"/></Relationships>`), stored: true }
    const data = Array.from({ length: 19_456 }, (_, i) =>
      `<row r="${i + 1}">${Array.from({ length: 9 }, (_, c) => `<c r="${String.fromCharCode(65 + c)}${i + 1}" s="0"><v>${(i * 9 + c) * 1.25}</v></c>`).join('')}</row>`,
    ).join('')
    const budget = new PreviewBudget()
    const [sheet] = await parseWorkbook('long.xlsx', workbook(data, { extra: [packageRels] }), { budget })
    expect([sheet.rows.length, sheet.truncatedRows, sheet.rows[999][8]?.text]).toEqual([1000, true, String((999 * 9 + 8) * 1.25)])
    // The fast reader's, and not the package's.
    expect(given.bytes.length).toBe(1)
    expect(budget.total.xmlByte).toBeGreaterThan(data.length / 30)
    expect(budget.total.xmlByte).toBeLessThan(data.length / 10)
    expect(budget.total.heldByte).toBeGreaterThan(data.length)
    expect(budget.charged.xmlByte + budget.charged.heldByte).toBe(0)
  }, 60_000)

  // What the spreadsheet package builds is charged before it reads: its
  // cells, and a binary workbook's every byte (it reads all its records).
  it.each([
    ['an OpenDocument archive', 'book.ods', () => odsArchive(smallOds), 'odsCell', 6],
    ['delimited text', 'book.csv', () => enc.encode('a,b\n1,2\n3,4\n'), 'textCell', 6],
    ['a binary workbook', 'book.xls', () => new Uint8Array(write(xlsxBook([['a', 1], ['b', 2], ['c', 3]]), { type: 'array', bookType: 'biff8' })), 'xlsCell', 6],
  ] as const)('%s: the package\'s cost is charged before it reads, and given back after', async (_label, name, file, unit, count) => {
    const bytes = file()
    const budget = new PreviewBudget()
    const [sheet] = await parseWorkbook(name, bytes, { budget })
    expect(sheet.rows.length).toBe(3)
    expect(budget.total[unit]).toBe(count ?? bytes.length)
    expect(budget.charged[unit]).toBe(0)
  })

  it('a binary workbook is known by its signature, its text never scanned; past what its bytes may cost it is too large, unread', async () => {
    const signature = [0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]
    const budget = new PreviewBudget()
    const large = new Uint8Array(Math.ceil(budget.room('xlsByte') + 1))
    large.set(signature)
    // Markup a text scan would count as a million cells.
    large.set(enc.encode(repeatedOds), 512)
    await expect(parseWorkbook('big.xls', large, { budget })).rejects.toThrow(/PREVIEW_TOO_LARGE: \d+ (xlsByte|heldByte)/)
    expect(given.bytes).toEqual([])
  })

  // A binary workbook's cost is what the package makes of its records:
  // pictures, drawings and streams it does not read cost only their bytes
  // held; every cell record is parsed, and those of the rows read are kept.
  it.each([
    ['one 2 x 2 sheet beside a 1.6 MB stream the package does not read', () => biff({ stream: 1_600_000 }), true],
    ['one 2 x 2 sheet with 1.6 MB of drawing records', () => biff({ drawing: 1_600_000 }), true],
    ['one 2 x 2 sheet and a million cell records in its first row', () => biff({ cells: { count: 1_000_000, row: 0 } }), false],
    // The package is not given the cells of rows it does not read.
    ['one 2 x 2 sheet and a million cell records past the rows read', () => biff({ cells: { count: 1_000_000, row: 5_000 } }), true],
  ])('a binary workbook of %s', async (_label, file, shown) => {
    const bytes = file()
    // (Made with the container reader the mock watches.)
    given.bytes = []
    const budget = new PreviewBudget()
    if (shown) {
      expect(bytes.length).toBeGreaterThan(1_600_000)
      const [sheet] = await parseWorkbook('book.xls', bytes, { budget })
      expect(sheet.rows.map((row) => row.map((cell) => cell?.text))).toEqual([['reel', 'take'], ['A007', '12']])
    } else {
      given.unread = true
      await expect(parseWorkbook('book.xls', bytes, { budget })).rejects.toThrow('PREVIEW_TOO_LARGE')
      expect(given.bytes).toEqual([])
    }
  }, 60_000)

  it.each([
    ['an OpenDocument archive', 'book.ods', odsArchive],
    // A flat document is read by its content whatever its name says.
    ['a flat OpenDocument sheet', 'book.xls', (content: string) => enc.encode(flatOds(content))],
  ])('%s: repeated values are counted as the reader creates them, before it reads', async (_label, name, file) => {
    const [sheet] = await parseWorkbook(name, file(smallOds))
    expect(sheet.rows.map((r) => r.map((c) => c?.text))).toEqual([['1', '10'], ['2', '20'], ['3', '30']])
    // Without the parts of an Office Open XML package the fast reader is not tried.
    expect(given.bytes.length).toBe(1)

    given.bytes = []
    given.unread = true
    await expect(parseWorkbook(name, file(repeatedOds))).rejects.toThrow('PREVIEW_TOO_LARGE')
    expect(given.bytes).toEqual([])
  })

  it('an OpenDocument archive whose cells the reader may create but the budget cannot hold is too large before any reader sees it', async () => {
    const budget = new PreviewBudget()
    const rows = Math.ceil(budget.room('odsCell') / 100) + 1
    const content = odsRows(`<table:table-row table:number-rows-repeated="${rows}">${odsCell(1, ' table:number-columns-repeated="100"')}</table:table-row>`)
    given.unread = true
    await expect(parseWorkbook('book.ods', odsArchive(content), { budget })).rejects.toThrow(/PREVIEW_TOO_LARGE: \d+ odsCell/)
    expect(given.bytes).toEqual([])
  })

  it.each([
    ['empty cells and rows, however repeated', smallOds, 6],
    ['a value repeated 3 columns in a row repeated 4 times', odsRows(`<table:table-row table:number-rows-repeated="4">${odsCell(1, ' table:number-columns-repeated="3"')}</table:table-row>`), 12],
    // A row starting within the read rows has all its repeats created; later rows none.
    ['rows past the read rows', odsRows(`<table:table-row table:number-rows-repeated="19"><table:table-cell/></table:table-row><table:table-row table:number-rows-repeated="5">${odsCell(1)}</table:table-row>${odsRow(1)}`), 5],
    // Rows 1 to 30, row 1 again, rows 2 to 31, row 1 again.
    ['a row number attribute that goes back', odsRows(`<table:table-row table:number-rows-repeated="30">${odsCell(1)}</table:table-row><行 行号="1">${odsCell(1)}</行>`.repeat(2)), 62],
    ['text without a paragraph, and a string without one', odsRows(`<table:table-row><table:table-cell table:number-columns-repeated="99"></table:table-cell><table:table-cell office:value-type="string" office:string-value="a"/></table:table-row>`), 1],
    ['a repeat the reader reads as a number', odsRows(`<table:table-row table:number-rows-repeated="2.5">${odsCell(1, ' table:number-columns-repeated="4x"')}</table:table-row>`), 12],
    ['markup inside a comment', odsRows(`<!-- ${odsRow(100)} -->${odsRow(1)}`), 1],
    ['a tag whose attribute value holds markup', odsRows(`<table:table-row>${odsCell(1, ' x="<table:table-row>"')}</table:table-row>`), 1],
    ['markup behind a doctype', `<!DOCTYPE x [${' '.repeat(2000)}]>${odsRows(`<行>${odsCell(1)}</行>`)}`, 1],
  ])('OpenDocument cells: %s', (_label, content, cells) => {
    // Counted as the part is inflated: the same whole and however its bytes are cut.
    const bytes = enc.encode(content)
    for (const size of [bytes.length, 1, 2, 3, 7]) {
      const count = new OdsCellCount(20, 1e9)
      for (let at = 0; at < bytes.length; at += size) count.push(bytes.subarray(at, at + size))
      expect(count.end()).toBe(cells)
    }
  })

  it('an OpenDocument tag left open past any ordinary length is too large, not scanned on', () => {
    const count = new OdsCellCount(20, 1e9)
    count.push(enc.encode(`<table:table><table:table-row><table:table-cell x="${'<p>'.repeat(300_000)}`))
    expect(() => count.push(enc.encode('<p>'.repeat(100_000)))).toThrow('PREVIEW_TOO_LARGE')
  })

  // The reader in the page decodes UTF-8 its own way: a stray byte hides the
  // markup after it, and a UTF-16 mark switches the whole text.
  it.each([
    ['a stray byte takes the next two', [0x80, ...enc.encode('</table:table-row>')], '\u0f2ftable:table-row>'],
    ['a lead byte takes as many as it announces', [0xe4, 0xb8, ...enc.encode('<p>x')], '\u4e3cp>x'],
    ['UTF-16 after its mark', [0xff, 0xfe, 0x3c, 0, 0x70, 0, 0x3e, 0], '<p>'],
  ])('OpenDocument text: %s', (_label, bytes, text) => {
    expect(odsReaderText(new Uint8Array(bytes))).toBe(text)
  })

  it('counts the same cells however the inflated text is split', () => {
    const xml = '<?xml version="1.0"?><worksheet><sheetData>' + rows(30, 7, (i) => (i % 3 ? i * 2 : null)) +
      '<x:row r="2"><x:c r="A2"/><x:c r="B2"></x:c></x:row></sheetData></worksheet>'
    const whole = cellsInReadRows(xml, 20, 1e9)
    // Rows 1 to 20: 11 rows of 7 (numbered 1, 2, 4, 5, 8, 10, 11, 14, 16, 17, 20), then 2 cells of row 2.
    expect(whole).toBe(79)
    for (const piece of [1, 3, 7, 64]) {
      const counter = new ReadRowCells(20, 1e9)
      for (let i = 0; i < xml.length; i += piece) counter.push(xml.slice(i, i + piece))
      expect(counter.end()).toBe(whole)
    }
    // A row of some megabytes is counted before its end comes.
    const long = '<worksheet><sheetData><row r="1">' + '<c><v>1</v></c>'.repeat(300_000) + '</row><row r="30"><c/></row><row r="3"><c/></row>'
    for (const piece of [65_536, 100_003]) {
      const counter = new ReadRowCells(20, 1e9)
      for (let i = 0; i < long.length; i += piece) counter.push(long.slice(i, i + piece))
      expect(counter.end()).toBe(300_001)
    }
  })

  it('keeps at most 32 KiB of a cell text, marked as cut', async () => {
    const long = 'x'.repeat(40_000)
    const [sheet] = await parseWorkbook('long.xlsx', workbook(lastString(2), { sharedStrings: sharedStrings(2, (i) => (i ? long : 'short')) }))
    expect(sheet.rows[0][0]).toEqual({ text: long.slice(0, 32 * 1024), numeric: false, cut: true })
    const [short] = await parseWorkbook('short.xlsx', workbook(lastString(1), { sharedStrings: sharedStrings(1, () => 'short') }))
    expect(short.rows[0][0]).toEqual({ text: 'short', numeric: false })
  })

  it('counts the same shared strings and style records however the inflated text is split', () => {
    const xml = sharedStrings(5, (i) => `<![CDATA[${i}]]>`, 'x:') + styles(7) + '<x:si/></si ></si>'
    const whole = new PartRecords()
    whole.push(xml)
    whole.end()
    // 5 items and the last end tag; 7 formats, a font, a fill and a border.
    expect([whole.sharedStrings, whole.styles]).toEqual([6, 10])
    for (const piece of [1, 3, 7, 64]) {
      const records = new PartRecords()
      for (let i = 0; i < xml.length; i += piece) records.push(xml.slice(i, i + piece))
      records.end()
      expect([records.sharedStrings, records.styles, records.chars]).toEqual([6, 10, xml.length])
    }
  })

  it.each([
    ['one line of 100,000 fields', 'a,'.repeat(100_000), 101 * 257, { rows: 1, columns: 100, first: 'a' }],
    ['one field of 4 MiB', 'x'.repeat(4 * 2 ** 20), 32 * 1024 + 1, { rows: 1, columns: 1, first: 'x'.repeat(32 * 1024) }],
    ['5,000 lines', 'a;b\r\n'.repeat(5000), 1001 * 5, { rows: 1000, columns: 2, first: 'a' }],
  ])('delimited text: %s is cut before the reader parses it', async (_label, text, mostChars, shown) => {
    const [sheet] = await parseWorkbook('wide.csv', enc.encode(text))
    expect(given.text.length).toBe(1)
    expect(given.text[0].length).toBeLessThanOrEqual(mostChars)
    expect([sheet.rows.length, sheet.columns.length, sheet.rows[0][0]?.text]).toEqual([shown.rows, shown.columns, shown.first])
  }, 60_000)

  it('delimited text: a quoted field keeps its separators and line ends; the separator is the one the reader guesses', async () => {
    const [sheet] = await parseWorkbook('q.csv', enc.encode('a;"b;c\nd";e\n"' + 'y'.repeat(300) + ';z"'))
    expect(sheet.rows[0].map((c) => c?.text)).toEqual(['a', 'b;c\nd', 'e'])
    expect(sheet.rows[1][0]?.text).toBe('y'.repeat(300) + ';z')
  })

  // A field keeps as much as a workbook cell's text, and says so when it is cut.
  const long = (length: number) => Array.from({ length }, (_, i) => 'abcdefghi '[i % 10]).join('')
  it.each([
    ['a field of 1,500 characters', 'notes.csv', `id,note\n1,${long(1500)}\n`, long(1500), false],
    ['a quoted field of 1,500 characters with quotes and commas', 'notes.csv', `id,note\n1,"${long(700)}"", ""${long(798)}"\n`, `${long(700)}", "${long(798)}`, false],
    ['a tab-separated field of 40,000 characters', 'notes.tsv', `id\tnote\n1\t${long(40_000)}\n`, long(40_000), true],
    ['a quoted field of 40,000 characters, quotes in it', 'notes.csv', `id,note\n1,"${long(40_000).replace(/ /g, '""')}"\n`, long(40_000).replace(/ /g, '"'), true],
    ['a field of 40,000 characters after a "sep=" line', 'notes.csv', `sep=;\nid;note\n1;${long(40_000)}\n`, long(40_000), true],
  ])('delimited text: %s', async (_label, name, text, field, cut) => {
    const [sheet] = await parseWorkbook(name, enc.encode(text))
    expect(sheet.rows[0].map((c) => c?.text)).toEqual(['id', 'note'])
    const cell = sheet.rows[1][1]!
    if (!cut) expect(cell).toEqual({ text: field, numeric: false })
    else {
      // The field's start, as long as a workbook cell keeps (less its quotes written twice), marked cut.
      expect(cell).toEqual({ text: field.slice(0, cell.text.length), numeric: false, cut: true })
      expect(cell.text.length).toBeGreaterThan(0.9 * 32 * 1024)
      expect(cell.text.length).toBeLessThanOrEqual(32 * 1024)
    }
  })
})

// A binary workbook as office programs keep them: sheets of a production
// ledger, 24 columns of dates, names and notes from short lists, a text of
// its own per row and numbers, its texts in the shared string table.
function ledger(rows: number, sheets = 1): Uint8Array {
  const row = (r: number) => [
    `2024-${1 + (r % 12)}-${1 + (r % 28)}`, `A${1 + Math.floor(r / 40)}`, 1 + Math.floor(r / 12), 1 + (r % 12), `Set-up ${r}, north door`, r * 240.5, r * 240.5 + 180.25,
    4326 + (r % 97), 23.976, `Camera ${'ABC'[r % 3]}`, `${[24, 35, 50, 85][r % 4]} mm`, 2.8 + (r % 5), ['ok', 'hold', 'best take'][r % 3], `R${r % 50}.wav`, 2 + (r % 7),
    r % 5 ? 'no' : 'yes', 86400 + r * 5760, 86400 + r * 5760 + 4326, 180.25 + (r % 97) / 24, 1024.5 + r * 3.75, (r % 3) * 100 + 50.5, [400, 800][r % 2], 5600, (r % 9) - 4.5,
  ]
  const book = utils.book_new()
  for (let s = 0; s < sheets; s++) utils.book_append_sheet(book, utils.aoa_to_sheet(Array.from({ length: rows }, (_, r) => row(s * rows + r))), `Day ${s + 1}`)
  return new Uint8Array(write(book, { type: 'array', bookType: 'biff8', bookSST: true }))
}

describe('ordinary binary workbooks are shown: the package is given the rows it reads, and what it keeps is charged', () => {
  it.each([
    ['a ledger of 6,087 rows', () => ledger(6087), [true]],
    ['a ledger of seven sheets of 600 rows, 100,800 cells', () => ledger(600, 7), Array(7).fill(false)],
  ])('%s', async (_label, file, truncated) => {
    const bytes = file()
    expect(bytes.length).toBeGreaterThan(1_800_000)
    const budget = new PreviewBudget()
    const sheets = await parseWorkbook('ledger.xls', bytes, { budget })
    const handed = given.bytes[0]
    // The grids the package makes of the whole file.
    expect(sheets).toEqual(packageModels({ data: bytes, type: 'array' }, { maxRows: 1000, maxCols: 100 }))
    expect(sheets.map((sheet) => sheet.truncatedRows)).toEqual(truncated)
    // Each sheet's rows past those read are left out of what the package parses.
    if (truncated[0]) expect(handed.length).toBeLessThan(bytes.length / 3)
  }, 60_000)
})
