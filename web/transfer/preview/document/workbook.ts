// Spreadsheets and delimited text as a grid of display texts, capped per sheet.
import { PreviewBudget } from '../budget'
import { decodeText } from '../decodeText'
import { TOO_LARGE_CODE } from '../kinds'
import { checkZipContainer, type EntryWatcher } from '../zip/zipContainer'
import { XmlCost } from '../zip/xmlCount'
import { guessSeparator, shownText } from './delimitedText'
import { odsCells, OdsCellCount, odsReaderText } from './odsCells'
import { PartRecords } from './sheetParts'
import { ReadRowCells } from './sheetCells'
import { readSheets } from './sheetReader'
import type { ReaderInput, SheetLimits, SheetModel } from './sheetRead'

export type { SheetCell, SheetModel } from './sheetRead'

const DEFAULT_SHEET_LIMITS: SheetLimits = { maxRows: 1000, maxCols: 100 }

const NOT_A_WORKBOOK = '不是有效的工作簿'
// Characters kept of one delimited field: a cell shows far fewer.
const MAX_FIELD_CHARS = 256
// The reader bounds rows but not columns: the cells of the rows it reads may
// exceed the shown window this many times before the sheet is too large.
const CELL_ALLOWANCE = 2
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

// What the reader is given: the checked, rebuilt archive, or the text cut to
// the window, or bytes that may be a flat OpenDocument sheet.
async function readerInput(name: string, bytes: Uint8Array, limits: SheetLimits, budget: PreviewBudget): Promise<ReaderInput> {
  // One more row and column than shown: they tell that the sheet goes on.
  const sheetRows = limits.maxRows + 1
  const limit = cellLimit(sheetRows, limits)
  if (/\.(csv|tsv)$/i.test(name)) {
    const text = decodeText(bytes).replace(/^\uFEFF/, '')
    const separator = separatorOf(name, text)
    const shown = shownText(text, separator, { maxRows: sheetRows, maxCols: limits.maxCols + 1, maxFieldChars: MAX_FIELD_CHARS })
    return { data: shown, type: 'string', separator }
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
    return { data: archive, type: 'array' }
  }
  if (/\.(xlsx|xlsm|ods)$/i.test(name)) throw new Error(NOT_A_WORKBOOK)
  // Other bytes may be a flat OpenDocument sheet: the reader knows it by its content.
  if (odsCells(odsReaderText(bytes), sheetRows, limit) > limit) throw new Error(TOO_LARGE_CODE)
  chargeMarkup(name, bytes, budget)
  return { data: bytes, type: 'array' }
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
    return await readSheets(await readerInput(name, bytes, limits, budget), limits)
  } finally {
    // What the reader built of those parts is let go with the workbook: the
    // room goes back to what the view shows.
    budget.release('xmlByte', budget.charged.xmlByte - held.xmlByte)
    budget.release('xmlElement', budget.charged.xmlElement - held.xmlElement)
  }
}
