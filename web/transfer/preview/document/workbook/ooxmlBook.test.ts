import { describe, expect, it } from 'vitest'
import { read, utils, write, type WorkBook } from '@e965/xlsx'
import { writeZip } from '../../tests/testZip'
import { ooxmlBook } from './ooxmlBook'
import { modelsOf, sheetModels } from './sheetRead'

const limits = { maxRows: 1000, maxCols: 100 }
const enc = new TextEncoder()

const readersGrid = (bytes: Uint8Array) =>
  modelsOf(read(bytes, { type: 'array', sheetRows: 1001, cellHTML: false, cellFormula: false, dense: true }), limits)

function written(book: WorkBook): Uint8Array {
  return new Uint8Array(write(book, { type: 'array', bookType: 'xlsx', compression: true }))
}

function bookOf(sheets: Record<string, unknown[][]>, edit: (book: WorkBook) => void = () => {}): WorkBook {
  const book = utils.book_new()
  for (const [name, rows] of Object.entries(sheets)) utils.book_append_sheet(book, utils.aoa_to_sheet(rows, { cellDates: true }), name)
  edit(book)
  return book
}

describe('workbooks are read into the grid as the spreadsheet reader reads them', () => {
  const long = Array.from({ length: 1003 }, (_, r) => [`row ${r + 1}`, r])
  it.each<[string, WorkBook]>([
    ['texts with markup characters, spaces and other scripts', bookOf({ Notes: [['<b> & "q"', '  padded  ', '镜头 12', 'émigré'], ['_x0041_', '', 'a\nb']] })],
    [
      'numbers in their formats, dates and times, booleans and errors',
      bookOf({ Figures: [[1234.5678, 0.25, -3, 44927, true, false], [new Date(Date.UTC(2024, 1, 29, 13, 45)), 1e21, 0.1 + 0.2]] }, (book) => {
        const sheet = book.Sheets.Figures
        sheet.A1.z = '#,##0.00'
        sheet.B1.z = '0%'
        sheet.C1.z = '"EUR "0.0;[Red]-0.0'
        sheet.D1.z = 'yyyy-mm-dd'
        sheet.B2.z = '0.00E+00'
        sheet.G1 = { t: 'e', v: 0x07 }
        sheet.H1 = { t: 'n', v: 3, f: 'A1+1' }
        sheet['!ref'] = 'A1:H2'
      }),
    ],
    ['a 1904 workbook', bookOf({ Dates: [[new Date(Date.UTC(2020, 0, 1))]] }, (book) => (book.Workbook = { WBProps: { date1904: true } }))],
    [
      'merged cells, a hidden sheet, an empty one and rows past the window',
      bookOf({ Merged: [['Total', null, null], [1, 2, 3]], Hidden: [['x']], Empty: [], Long: long }, (book) => {
        book.Sheets.Merged['!merges'] = [{ s: { r: 0, c: 0 }, e: { r: 0, c: 2 } }]
        book.Workbook = { Sheets: [{ Hidden: 0 }, { Hidden: 1 }, { Hidden: 0 }, { Hidden: 0 }] }
      }),
    ],
  ])('%s', (_label, book) => {
    const bytes = written(book)
    expect(ooxmlBook(bytes, 1001)).not.toBeNull()
    expect(sheetModels({ data: bytes, type: 'array' }, limits)).toEqual(readersGrid(bytes))
  })

  // Shapes the reader's own writer does not make: prefixed tags, rich text
  // with phonetic readings, inline strings, Office escapes, cells and rows
  // without addresses, a dimension that is smaller than the data.
  function handWritten(sheetData: string, { strings = '', dimension = 'A1', styles = '', chartSheet = false, otherSheets = '' } = {}): Uint8Array {
    const main = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
    const r = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
    const stored = (name: string, text: string) => ({ name, data: enc.encode(text), stored: true })
    return writeZip([
      stored('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>' +
        (chartSheet ? '<Override PartName="/xl/chartsheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.chartsheet+xml"/>' : '') + '</Types>'),
      stored('_rels/.rels', `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${r}/officeDocument" Target="xl/workbook.xml"/></Relationships>`),
      stored('xl/workbook.xml', `<?xml version="1.0"?><x:workbook xmlns:x="${main}" xmlns:r="${r}"><x:sheets><x:sheet name="One" sheetId="1" r:id="rId1"/>${otherSheets}${chartSheet ? '<x:sheet name="Chart" sheetId="2" r:id="rId4"/>' : ''}</x:sheets></x:workbook>`),
      stored('xl/_rels/workbook.xml.rels', `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${r}/worksheet" Target="/xl/worksheets/sheet1.xml"/><Relationship Id="rId2" Type="${r}/sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rId3" Type="${r}/styles" Target="styles.xml"/>${chartSheet ? `<Relationship Id="rId4" Type="${r}/chartsheet" Target="chartsheets/sheet1.xml"/>` : ''}</Relationships>`),
      stored('xl/worksheets/sheet1.xml', `<?xml version="1.0"?><x:worksheet xmlns:x="${main}"><x:dimension ref="${dimension}"/><x:sheetData>${sheetData}</x:sheetData></x:worksheet>`),
      stored('xl/sharedStrings.xml', `<?xml version="1.0"?><x:sst xmlns:x="${main}">${strings}</x:sst>`),
      stored('xl/styles.xml', `<?xml version="1.0"?><styleSheet xmlns="${main}">${styles}</styleSheet>`),
      ...(chartSheet
        ? [
            stored('xl/chartsheets/sheet1.xml', `<?xml version="1.0"?><chartsheet xmlns="${main}" xmlns:r="${r}"><sheetViews><sheetView workbookViewId="0"/></sheetViews><drawing r:id="rId1"/></chartsheet>`),
            stored('xl/chartsheets/_rels/sheet1.xml.rels', `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${r}/drawing" Target="../drawings/drawing1.xml"/></Relationships>`),
            stored('xl/drawings/drawing1.xml', `<?xml version="1.0"?><xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><xdr:absoluteAnchor><xdr:graphicFrame><a:graphic><a:graphicData><c:chart xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" xmlns:r="${r}" r:id="rId1"/></a:graphicData></a:graphic></xdr:graphicFrame></xdr:absoluteAnchor></xdr:wsDr>`),
            stored('xl/drawings/_rels/drawing1.xml.rels', `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${r}/chart" Target="../charts/chart1.xml"/></Relationships>`),
            stored('xl/charts/chart1.xml', '<?xml version="1.0"?><c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart"><c:chart><c:plotArea>' +
              ['<c:pt idx="0"><c:v>1</c:v></c:pt><c:pt idx="1"><c:v>12</c:v></c:pt><c:pt idx="2"><c:v>3</c:v></c:pt>', '<c:pt idx="0"><c:v>4</c:v></c:pt>']
                .map((points) => `<c:ser><c:val><c:numRef><c:f>One!$A$1:$A$3</c:f><c:numCache><c:formatCode>General</c:formatCode>${points}</c:numCache></c:numRef></c:val></c:ser>`).join('') +
              '</c:plotArea></c:chart></c:chartSpace>'),
          ]
        : []),
    ])
  }

  it.each([
    [
      'rich text with a phonetic reading, and escapes',
      handWritten('<x:row r="1"><x:c r="A1" t="s"><x:v>0</x:v></x:c><x:c r="B1" t="s"><x:v>1</x:v></x:c></x:row>', {
        strings: '<x:si><x:r><x:rPr><x:b/></x:rPr><x:t>東京</x:t></x:r><x:r><x:t xml:space="preserve"> 駅</x:t></x:r><x:rPh sb="0" eb="2"><x:t>トウキョウ</x:t></x:rPh></x:si><x:si><x:t>A_x000D_B &amp;amp; &#x263A;</x:t></x:si>',
        dimension: 'A1:B1',
      }),
    ],
    [
      'inline strings, formula texts, cells and rows without addresses',
      handWritten('<x:row><x:c t="inlineStr"><x:is><x:t>inline</x:t></x:is></x:c><x:c t="str"><x:f>"a"&amp;"b"</x:f><x:v>ab</x:v></x:c><x:c><x:v>7</x:v></x:c></x:row><x:row><x:c r="B2"><x:v>8</x:v></x:c><x:c t="b"><x:v>1</x:v></x:c></x:row>', { dimension: 'A1:C2' }),
    ],
    ['data past a smaller dimension', handWritten('<x:row r="1"><x:c r="A1"><x:v>1</x:v></x:c></x:row><x:row r="3"><x:c r="D3"><x:v>2</x:v></x:c></x:row>')],
  ])('%s', (_label, bytes) => {
    const ours = sheetModels({ data: bytes, type: 'array' }, limits)
    expect(ours).toEqual(readersGrid(bytes))
    expect(ours[0].rows.flat().some((cell) => cell && cell.text !== '')).toBe(true)
  })

  // Each case differs from an ordinary sheet only in its data; the texts are what the reader shows.
  const shown = (bytes: Uint8Array) => sheetModels({ data: bytes, type: 'array' }, limits).map((sheet) => sheet.rows.map((row) => row.map((cell) => cell?.text)))
  const stringCell = (ref: string, index: number, style = 0) => `<x:c r="${ref}" t="s" s="${style}"><x:v>${index}</x:v></x:c>`
  const textFormats = '<numFmts count="5"><numFmt numFmtId="164" formatCode="&quot;Item: &quot;@"/><numFmt numFmtId="165" formatCode="@&quot; kg&quot;"/><numFmt numFmtId="166" formatCode=";;;"/><numFmt numFmtId="167" formatCode="_(@_)"/><numFmt numFmtId="168" formatCode="0.00;-0.00;0;&quot;[&quot;@&quot;]&quot;"/></numFmts>' +
    '<cellXfs count="6"><xf/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="166"/><xf numFmtId="167"/><xf numFmtId="168"/></cellXfs>'
  it.each([
    ['a shared string written as CDATA', handWritten(`<x:row r="1">${stringCell('A1', 0)}${stringCell('B1', 1)}</x:row>`, { strings: '<x:si><x:t><![CDATA[Hello & <b>_x0041_]]></x:t></x:si><x:si><x:t>a &amp; <![CDATA[b]]>c</x:t></x:si>', dimension: 'A1:B1' }), [[['Hello & <b>_x0041_', 'a & bc']]]],
    ['an inline string and a formula text written as CDATA', handWritten('<x:row r="1"><x:c r="A1" t="inlineStr"><x:is><x:t><![CDATA[Hi <there>]]></x:t></x:is></x:c><x:c r="B1" t="str"><x:v><![CDATA[x&y]]></x:v></x:c></x:row>', { dimension: 'A1:B1' }), [[['Hi <there>', 'x&y']]]],
    [
      'texts in a text format: literal text around "@", hidden, padded, a fourth section',
      handWritten(`<x:row r="1">${[1, 2, 3, 4, 5].map((style, i) => stringCell(`${'ABCDE'[i]}1`, 0, style)).join('')}<x:c r="F1" t="b" s="1"><x:v>1</x:v></x:c><x:c r="G1" s="3"><x:v>5</x:v></x:c>${stringCell('H1', 0)}</x:row>`, { strings: '<x:si><x:t>abc</x:t></x:si>', styles: textFormats, dimension: 'A1:H1' }),
      [[['Item: abc', 'abc kg', '', ' abc ', '[abc]', 'Item: TRUE', '', 'abc']]],
    ],
  ])('%s: shown as the reader shows it', (_label, bytes, texts) => {
    expect(shown(bytes)).toEqual(texts)
    expect(sheetModels({ data: bytes, type: 'array' }, limits)).toEqual(readersGrid(bytes))
  })

  // A writer may declare the whole sheet, or tag an empty last row: the grid
  // is as large as the cells that show something.
  const cells = (rows: number, columns: number, from = 1) =>
    Array.from({ length: rows }, (_, r) => `<x:row r="${r + from}">${Array.from({ length: columns }, (_, c) => `<x:c r="${utils.encode_cell({ r: r + from - 1, c })}"><x:v>${r * columns + c}</x:v></x:c>`).join('')}</x:row>`).join('')
  it.each([
    ['2 x 11 cells in a range declared as the whole sheet', cells(2, 11), 'A1:XFD1048576', { rows: 2, columns: 11, more: false }],
    ['a row of 3 cells and an empty row 1,048,576', cells(1, 3) + '<x:row r="1048576"/>', 'A1:C1048576', { rows: 1, columns: 3, more: false }],
    ['30 x 3 cells in a range declared 1,000 x 34', cells(30, 3), 'A1:AH1000', { rows: 30, columns: 3, more: false }],
    ['empty cells to the right of and below the values', cells(2, 2) + '<x:row r="3"><x:c r="E3" t="inlineStr"><x:is><x:t></x:t></x:is></x:c><x:c r="F3" s="0"/></x:row>', 'A1:F3', { rows: 2, columns: 2, more: false }],
    ['1,000 rows of values, an empty row, then more values', cells(1000, 1) + '<x:row r="1001"/>' + cells(5, 1, 1002), 'A1:A1006', { rows: 1000, columns: 1, more: true }],
    ['1,000 rows of values, then empty rows', cells(1000, 1) + '<x:row r="1001"/><x:row r="1002"><x:c r="A1002"/></x:row>', 'A1:A1002', { rows: 1000, columns: 1, more: false }],
  ])('the grid of %s', (_label, sheetData, dimension, size) => {
    const [sheet] = sheetModels({ data: handWritten(sheetData, { dimension }), type: 'array' }, limits)
    expect({ rows: sheet.rows.length, columns: sheet.columns.length, more: sheet.truncatedRows || sheet.truncatedCols }).toEqual(size)
    expect(sheet.rows.every((row) => row.length === size.columns)).toBe(true)
  })

  it('a sheet listed with an empty relationship id is left out, and the others are shown', () => {
    const bytes = handWritten(cells(1, 2), { dimension: 'A1:B1', otherSheets: '<x:sheet name="Ghost" sheetId="2" r:id=""/>' })
    expect(shown(bytes)).toEqual([[['0', '1']]])
    expect(readersGrid(bytes)).toEqual(sheetModels({ data: bytes, type: 'array' }, limits))
    expect(ooxmlBook(bytes, 1001)?.SheetNames).toEqual(['One'])
  })

  it('leaves to the reader what it does not know: other containers, other markup', () => {
    const ods = new Uint8Array(write(bookOf({ S: [['a', 1]] }), { type: 'array', bookType: 'ods' }))
    expect(ooxmlBook(ods, 1001)).toBeNull()
    expect(ooxmlBook(enc.encode('<table><tr><td>1</td></tr></table>'), 1001)).toBeNull()
  })

  // Dates written as text read as the reader reads them: a serial number in the cell's format.
  it.each([
    ['a date in a date format, a date and time in General', '<x:c r="A1" t="d" s="1"><x:v>2023-03-15</x:v></x:c><x:c r="B1" t="d"><x:v>2021-01-07T07:54:00</x:v></x:c>', ['3/15/23', '44203.32917']],
    ['a time alone, a date with its zone', '<x:c r="A1" t="d" s="2"><x:v>07:54:30</x:v></x:c><x:c r="B1" t="d" s="1"><x:v>2024-02-29T00:00:00Z</x:v></x:c>', ['7:54:30', '2/29/24']],
  ])('dates written as text: %s', (_label, cells, texts) => {
    const styles = '<cellXfs count="3"><xf/><xf numFmtId="14"/><xf numFmtId="21"/></cellXfs>'
    const bytes = handWritten(`<x:row r="1">${cells}</x:row>`, { styles, dimension: 'A1:B1' })
    expect(ooxmlBook(bytes, 1001)).not.toBeNull()
    const ours = sheetModels({ data: bytes, type: 'array' }, limits)
    expect(ours).toEqual(readersGrid(bytes))
    expect(ours[0].rows[0].map((cell) => cell?.text)).toEqual(texts)
  })

  it('shows a chart sheet as the reader does (its chart\'s cached numbers of one character), and reads the others itself', () => {
    const bytes = handWritten('<x:row r="1"><x:c r="A1"><x:v>5</x:v></x:c></x:row>', { chartSheet: true })
    expect(ooxmlBook(bytes, 1001)?.SheetNames).toEqual(['One', 'Chart'])
    const ours = sheetModels({ data: bytes, type: 'array' }, limits)
    expect(ours).toEqual(readersGrid(bytes))
    expect(ours[1].rows.map((row) => row.map((cell) => cell?.text))).toEqual([['1', '4'], ['', ''], ['3', '']])
  })
})

// Shapes the reader's own writer never makes, read by hand and checked
// against what Excel shows (not against the reader, which gets some wrong).
describe('workbooks written by hand', () => {
  const main = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
  const r = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
  const stored = (name: string, text: string) => ({ name, data: enc.encode(text), stored: true })
  function book(sheetData: string, strings: string, styles = ''): Uint8Array {
    return writeZip([
      stored('_rels/.rels', `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${r}/officeDocument" Target="xl/workbook.xml"/></Relationships>`),
      stored('xl/workbook.xml', `<workbook xmlns="${main}" xmlns:r="${r}"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>`),
      stored('xl/_rels/workbook.xml.rels', `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${r}/worksheet" Target="sheet.xml"/><Relationship Id="rId2" Type="${r}/sharedStrings" Target="strings.xml"/><Relationship Id="rId3" Type="${r}/styles" Target="styles.xml"/></Relationships>`),
      stored('xl/sheet.xml', `<worksheet xmlns="${main}"><sheetData>${sheetData}</sheetData></worksheet>`),
      stored('xl/strings.xml', `<sst xmlns="${main}">${strings}</sst>`),
      stored('xl/styles.xml', `<styleSheet xmlns="${main}">${styles}</styleSheet>`),
    ])
  }
  const texts = (bytes: Uint8Array) => {
    const sheets = ooxmlBook(bytes, 1001)
    expect(sheets).not.toBeNull()
    return modelsOf(sheets!, limits)[0].rows.map((row) => row.map((cell) => cell?.text))
  }
  const stringCells = (count: number) => `<row r="1">${Array.from({ length: count }, (_, i) => `<c r="${String.fromCharCode(65 + i)}1" t="s"><v>${i}</v></c>`).join('')}</row>`

  it.each([
    ['an empty item keeps its place', '<si><t>first</t></si><si/><si><t>third</t></si>', ['first', '', 'third']],
    ['Excel 2007 beta items', '<sstItem><t>beta</t></sstItem><sstItem><r><t>ri</t></r><r><t>ch</t></r></sstItem>', ['beta', 'rich']],
    ['line ends written as CR LF and CR are LF; a written CR reference stays', '<si><t>a\r\nb\rc</t></si><si><t>x&#13;y_x000D_z</t></si>', ['a\nb\nc', 'x\ry\rz']],
  ])('shared strings: %s', (_label, strings, expected) => {
    expect(texts(book(stringCells(expected.length), strings))).toEqual([expected])
  })

  it('number formats: bare style entries keep their place, and custom codes are the workbook\'s own', () => {
    // Codes the reader's format table does not hold: only reading them from the styles shows them.
    const styles =
      '<numFmts count="2"><numFmt numFmtId="170" formatCode="yyyy\\-mm\\-dd"/><numFmt numFmtId="171" formatCode="0.000&quot; m&quot;"/></numFmts>' +
      '<cellXfs count="4"><xf/><xf numFmtId="170" applyNumberFormat="1"/><xf>\n<alignment wrapText="1"/></xf><xf numFmtId="171"/></cellXfs>'
    const cells = '<row r="1"><c r="A1" s="1"><v>45000</v></c><c r="B1" s="3"><v>1234.5</v></c><c r="C1" s="2"><v>7</v></c></row>'
    expect(texts(book(cells, '', styles))).toEqual([['2023-03-15', '1234.500 m', '7']])
  })

  // Each item or cell left open would have a search run to the part's end:
  // once per item, a few hundred thousand times over.
  it.each([
    ['shared string items', stringCells(2), '<si><t>a</t></si><si><t>b</t></si>' + '<si><t>x</t>'.repeat(400_000), [['a', 'b']]],
    ['cells', '<row r="1"><c r="A1"><v>1</v></c></row><row r="2">' + '<c><v>2</v>'.repeat(400_000), '', [['1']]],
    ['text runs', stringCells(1), '<si><t>a</t>' + '<t>b'.repeat(400_000) + '</si>', [['a']]],
  ])('%s left open are read in one pass', (_label, cells, strings, expected) => {
    const bytes = book(cells, strings)
    // Every character the searches pass over is counted: one pass is a few
    // times the text; a search to the end per item is past the bound soon.
    const bound = 10 * (cells.length + strings.length) + 1_000_000
    const indexOf = String.prototype.indexOf
    let searched = 0
    // (Patched by hand: a mock would keep each of millions of calls.)
    String.prototype.indexOf = function (this: string, search: string, from?: number) {
      const start = Math.max(0, from ?? 0)
      const at = indexOf.call(this, search, start)
      searched += (at < 0 ? this.length : at) - start
      if (searched > bound) throw new Error(`searched past ${bound} characters`)
      return at
    }
    try {
      expect(texts(bytes)).toEqual(expected)
    } finally {
      String.prototype.indexOf = indexOf
    }
    expect(searched).toBeLessThanOrEqual(bound)
  }, 60_000)
})
