import { describe, expect, it } from 'vitest'
import { read, utils, write, type WorkBook } from '@e965/xlsx'
import { writeZip } from '../tests/testZip'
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
  function handWritten(sheetData: string, { strings = '', dimension = 'A1' } = {}): Uint8Array {
    const main = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
    const r = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
    const stored = (name: string, text: string) => ({ name, data: enc.encode(text), stored: true })
    return writeZip([
      stored('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>'),
      stored('_rels/.rels', `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${r}/officeDocument" Target="xl/workbook.xml"/></Relationships>`),
      stored('xl/workbook.xml', `<?xml version="1.0"?><x:workbook xmlns:x="${main}" xmlns:r="${r}"><x:sheets><x:sheet name="One" sheetId="1" r:id="rId1"/></x:sheets></x:workbook>`),
      stored('xl/_rels/workbook.xml.rels', `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${r}/worksheet" Target="/xl/worksheets/sheet1.xml"/><Relationship Id="rId2" Type="${r}/sharedStrings" Target="sharedStrings.xml"/></Relationships>`),
      stored('xl/worksheets/sheet1.xml', `<?xml version="1.0"?><x:worksheet xmlns:x="${main}"><x:dimension ref="${dimension}"/><x:sheetData>${sheetData}</x:sheetData></x:worksheet>`),
      stored('xl/sharedStrings.xml', `<?xml version="1.0"?><x:sst xmlns:x="${main}">${strings}</x:sst>`),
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

  it('leaves to the reader what it does not know: dates written as text, chart sheets, other containers', () => {
    const dateText = handWritten('<x:row r="1"><x:c r="A1" t="d"><x:v>2024-02-29T00:00:00Z</x:v></x:c></x:row>')
    expect(ooxmlBook(dateText, 1001)).toBeNull()
    expect(sheetModels({ data: dateText, type: 'array' }, limits)).toEqual(readersGrid(dateText))
    const ods = new Uint8Array(write(bookOf({ S: [['a', 1]] }), { type: 'array', bookType: 'ods' }))
    expect(ooxmlBook(ods, 1001)).toBeNull()
    expect(ooxmlBook(enc.encode('<table><tr><td>1</td></tr></table>'), 1001)).toBeNull()
  })
})
