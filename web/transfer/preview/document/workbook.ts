// Spreadsheets and delimited text as a grid of display texts, capped per sheet.
import { read, utils, type WorkBook, type WorkSheet } from '@e965/xlsx'
import { PreviewBudget } from '../budget'
import { decodeText } from '../decodeText'
import { TOO_LARGE_CODE } from '../kinds'
import { checkZipContainer, type EntryWatcher } from '../zip/zipContainer'
import { XmlCost } from '../zip/xmlCount'
import { guessSeparator, shownText } from './delimitedText'
import { odsCells, OdsCellCount, odsReaderText } from './odsCells'
import { PartRecords } from './sheetParts'
import { ReadRowCells } from './sheetCells'

interface SheetLimits {
  maxRows: number
  maxCols: number
}

const DEFAULT_SHEET_LIMITS: SheetLimits = { maxRows: 1000, maxCols: 100 }

export interface SheetCell {
  text: string
  numeric: boolean
  /** The text was longer and is cut to its first MAX_CELL_CHARS characters. */
  cut?: boolean
  rowSpan?: number
  colSpan?: number
}

export interface SheetModel {
  name: string
  columns: string[]
  /** Cells; null where a merged cell covers the position. */
  rows: (SheetCell | null)[][]
  firstRow: number
  truncatedRows: boolean
  truncatedCols: boolean
}

const NOT_A_WORKBOOK = '不是有效的工作簿'
// Characters kept of one delimited field: a cell shows far fewer.
const MAX_FIELD_CHARS = 256
// The reader bounds rows but not columns: the cells of the rows it reads may
// exceed the shown window this many times before the sheet is too large.
const CELL_ALLOWANCE = 2
/** Characters of one cell's text the model keeps; the view shows far fewer, the rest on demand. */
export const MAX_CELL_CHARS = 32 * 1024
// Office writers allow at most 64,000 cell formats in a workbook; the fonts,
// fills, borders and number formats they use are fewer, and formats for
// styles come on top.
const MAX_STYLE_RECORDS = 2 * 64_000

// The separator the reader will use: a leading "sep=" line's, else the guess.
function separatorOf(name: string, text: string): string {
  if (text.startsWith('sep=') && (text.charCodeAt(5) === 13 || text.charCodeAt(5) === 10)) return text[4]
  return /\.tsv$/i.test(name) && !text.startsWith('sep=') ? '\t' : guessSeparator(text)
}

const cellLimit = (sheetRows: number, limits: SheetLimits) => CELL_ALLOWANCE * sheetRows * limits.maxCols

// Every part but binary ones may be read as a worksheet's XML, whatever its
// name: each one's cells are counted as the check inflates it. Its markup is
// ASCII, so any decoding finds the same tags. A part the reader may take for
// an OpenDocument sheet's content (its name in any case) is counted as that
// too. A part holding shared strings or styles may hold no more of them than
// the window can use (what the reader parses of any part is charged by the
// zip check).
function sheetPartWatcher(name: string, sheetRows: number, limits: SheetLimits): EntryWatcher | null {
  if (name.endsWith('.bin')) return null
  const limit = cellLimit(sheetRows, limits)
  const counter = new ReadRowCells(sheetRows, limit)
  const content = /content\.xml$/i.test(name) ? new OdsCellCount(sheetRows, limit) : null
  const records = new PartRecords()
  const sharedStringLimit = limits.maxRows * limits.maxCols
  const checkRecords = () => {
    if (records.sharedStrings > sharedStringLimit || records.styles > MAX_STYLE_RECORDS) throw new Error(TOO_LARGE_CODE)
  }
  const utf8 = new TextDecoder()
  const take = (text: string) => {
    records.push(text)
    checkRecords()
    return counter.push(text)
  }
  return {
    push(bytes) {
      content?.push(bytes)
      if (!take(utf8.decode(bytes, { stream: true }))) throw new Error(TOO_LARGE_CODE)
    },
    end() {
      if (!take(utf8.decode()) || counter.end() > limit) throw new Error(TOO_LARGE_CODE)
      records.end()
      checkRecords()
      if (content && content.end() > limit) throw new Error(TOO_LARGE_CODE)
    },
  }
}

// Other bytes the reader parses as XML (a flat OpenDocument sheet, a table
// of markup) when they begin with markup.
function chargeMarkup(name: string, bytes: Uint8Array, budget: PreviewBudget): void {
  const cost = new XmlCost(budget, 'markup-first', 'xmlElement')
  const part = cost.part(name)
  part.push(bytes)
  part.end()
  cost.charge()
}

async function readBook(name: string, bytes: Uint8Array, limits: SheetLimits, budget: PreviewBudget): Promise<WorkBook> {
  // One more row and column than shown: they tell that the sheet goes on.
  const sheetRows = limits.maxRows + 1
  const limit = cellLimit(sheetRows, limits)
  const options = { sheetRows, cellHTML: false, cellFormula: false, dense: false } as const
  if (/\.(csv|tsv)$/i.test(name)) {
    const text = decodeText(bytes).replace(/^\uFEFF/, '')
    const separator = separatorOf(name, text)
    const shown = shownText(text, separator, { maxRows: sheetRows, maxCols: limits.maxCols + 1, maxFieldChars: MAX_FIELD_CHARS })
    return read(shown, { ...options, type: 'string', FS: separator })
  }
  if (bytes.length >= 2 && bytes[0] === 80 && bytes[1] === 75) {
    // The reader only ever gets the checked, rebuilt archive, its cells
    // counted and its XML charged. It finds markup in any part but binary
    // ones, and makes its own objects of it (cells are shown by the viewer).
    const archive = await checkZipContainer(bytes, {
      copiesTailPerEntry: true,
      watchEntry: (part) => sheetPartWatcher(part, sheetRows, limits),
      xml: { budget, parts: 'any-text', elements: 'xmlElement' },
    })
    return read(archive, { ...options, type: 'array' })
  }
  if (/\.(xlsx|xlsm|ods)$/i.test(name)) throw new Error(NOT_A_WORKBOOK)
  // Other bytes may be a flat OpenDocument sheet: the reader knows it by its content.
  if (odsCells(odsReaderText(bytes), sheetRows, limit) > limit) throw new Error(TOO_LARGE_CODE)
  chargeMarkup(name, bytes, budget)
  return read(bytes, { ...options, type: 'array' })
}

function sheetModel(name: string, sheet: WorkSheet, limits: SheetLimits): SheetModel {
  const ref = sheet['!ref']
  if (!ref) return { name, columns: [], rows: [], firstRow: 1, truncatedRows: false, truncatedCols: false }
  const range = utils.decode_range(ref)
  const r0 = range.s.r
  const c0 = range.s.c
  const totalRows = range.e.r - r0 + 1
  const totalCols = range.e.c - c0 + 1
  const shownRows = Math.min(totalRows, limits.maxRows)
  const shownCols = Math.min(totalCols, limits.maxCols)
  const rows: (SheetCell | null)[][] = []
  for (let r = 0; r < shownRows; r++) {
    const row: (SheetCell | null)[] = []
    for (let c = 0; c < shownCols; c++) {
      row.push(cellOf(sheet, { r: r0 + r, c: c0 + c }))
    }
    rows.push(row)
  }
  applyMerges(rows, sheet, r0, c0)
  const columns: string[] = []
  for (let c = 0; c < shownCols; c++) columns.push(utils.encode_col(c0 + c))
  return {
    name,
    columns,
    rows,
    firstRow: r0 + 1,
    truncatedRows: shownRows < totalRows || range.e.r >= limits.maxRows,
    truncatedCols: totalCols > limits.maxCols,
  }
}

// Each merge is clipped to the shown window, and a cell that an earlier merge
// already covers is never visited again: a sheet may list tens of thousands
// of merges over the same area. A merge whose first cell is already covered
// overlaps an earlier one and is left out.
function applyMerges(rows: (SheetCell | null)[][], sheet: WorkSheet, r0: number, c0: number): void {
  const merges = sheet['!merges'] ?? []
  const shownRows = rows.length
  const shownCols = shownRows > 0 ? rows[0].length : 0
  if (merges.length === 0 || shownCols === 0) return
  // Per row, the next column not yet covered (with path halving): covering
  // a run of cells costs one step per newly covered cell.
  const stride = shownCols + 1
  const next = new Int32Array(shownRows * stride)
  for (let i = 0; i < next.length; i++) next[i] = i % stride
  const free = (base: number, c: number): number => {
    while (next[base + c] !== c) {
      next[base + c] = next[base + next[base + c]]
      c = next[base + c]
    }
    return c
  }
  for (const merge of merges) {
    const top = merge.s.r - r0
    const left = merge.s.c - c0
    if (top < 0 || left < 0 || top >= shownRows || left >= shownCols) continue
    if (free(top * stride, left) !== left) continue
    const bottom = Math.min(merge.e.r - r0, shownRows - 1)
    const right = Math.min(merge.e.c - c0, shownCols - 1)
    for (let r = top; r <= bottom; r++) {
      const base = r * stride
      for (let c = free(base, left); c <= right; c = free(base, c + 1)) {
        rows[r][c] = null
        next[base + c] = c + 1
      }
    }
    const first = sheet[utils.encode_cell(merge.s)] ? cellOf(sheet, merge.s) : { text: '', numeric: false }
    first.rowSpan = bottom - top + 1
    first.colSpan = right - left + 1
    rows[top][left] = first
  }
}

function cellOf(sheet: WorkSheet, at: { r: number; c: number }): SheetCell {
  const cell = sheet[utils.encode_cell(at)]
  const text = cell ? (cell.w ?? (cell.v === undefined || cell.v === null ? '' : String(cell.v))) : ''
  const numeric = cell?.t === 'n'
  return text.length > MAX_CELL_CHARS ? { text: text.slice(0, MAX_CELL_CHARS), numeric, cut: true } : { text, numeric }
}

export interface WorkbookOptions {
  limits?: SheetLimits
  /** What the preview may still make the page build; the reader's shared strings and styles are charged to it. */
  budget?: PreviewBudget
}

export async function parseWorkbook(name: string, bytes: Uint8Array, options: WorkbookOptions = {}): Promise<SheetModel[]> {
  const limits = options.limits ?? DEFAULT_SHEET_LIMITS
  const budget = options.budget ?? new PreviewBudget()
  const held = { xmlByte: budget.charged.xmlByte, xmlElement: budget.charged.xmlElement }
  try {
    const book = await readBook(name, bytes, limits, budget)
    return book.SheetNames.map((sheetName) => sheetModel(sheetName, book.Sheets[sheetName], limits))
  } finally {
    // What the reader built of those parts is let go with the workbook: the
    // room goes back to what the view shows.
    budget.release('xmlByte', budget.charged.xmlByte - held.xmlByte)
    budget.release('xmlElement', budget.charged.xmlElement - held.xmlElement)
  }
}
