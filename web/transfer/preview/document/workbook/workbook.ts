// Spreadsheets and delimited text as a grid of display texts, capped per sheet.
import { PreviewBudget, PreviewTooLargeError, type CostUnit } from '../../budget'
import { decodeText } from '../../decodeText'
import { TOO_LARGE_CODE } from '../../kinds'
import { checkZipContainer, type EntryWatcher } from '../../zip/zipContainer'
import { XmlPartCount } from '../../zip/xmlCount'
import { MAX_CELL_CHARS } from './cellLimit'
import { guessSeparator, shownText, type ShownText } from './delimitedText'
import { OdsCellCount } from './odsCells'
import { PartRecords } from './sheetParts'
import { ReadRowCells } from './sheetCells'
import { readSheets } from './sheetReader'
import { xlsRowsRead, xlsStreamTally, xlsTally } from './xlsRecords'
import type { ReaderInput, SheetLimits, SheetModel } from './sheetRead'

export type { SheetCell, SheetModel } from './sheetRead'

const DEFAULT_SHEET_LIMITS: SheetLimits = { maxRows: 1000, maxCols: 100 }

const NOT_A_WORKBOOK = '不是有效的工作簿'
// Characters of a delimited field the reader's cell figure covers; past
// them a field's characters are charged as parsed text.
const ORDINARY_FIELD_CHARS = 256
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

// What reading a workbook costs, by unit: what its fast reader builds and
// holds, and what the spreadsheet package does when it reads the workbook.
type Cost = Partial<Record<CostUnit, number>>

interface ReadingPlan {
  input: ReaderInput
  /** Office Open XML archives: the fast reader goes first, at this cost. */
  fast: Cost | null
  package: Cost
}

// Every part but binary ones may be read as a worksheet's XML, whatever its
// name: each one's cells are counted as the check inflates it. Its markup is
// ASCII, so any decoding finds the same tags. A part the reader may take for
// an OpenDocument sheet's content (its name in any case) is counted as that
// too. A part holding shared strings or styles may hold no more of them than
// the window can use.
//
// The fast reader parses a part up to the first row past those it shows
// (the part's text after that is held, not parsed): that much of its XML is
// charged as parsed, refused as soon as it cannot fit. The package parses all
// of every part.
class ArchiveCost {
  readonly read = { bytes: 0, elements: 0 }
  readonly whole = { bytes: 0, elements: 0 }
  held = 0
  cells = 0
  odsCells = 0
  // The fast reader finds a workbook only through the package's relationships or its content types.
  packageParts = false

  constructor(
    private readonly budget: PreviewBudget,
    private readonly sheetRows: number,
    private readonly limits: SheetLimits,
  ) {}

  watcher(name: string): EntryWatcher | null {
    if (/(\.rels|\[content_types\]\.xml)$/i.test(name)) this.packageParts = true
    const held = { bytes: 0 }
    const whole = new XmlPartCount(name, 'any-text')
    const read = new XmlPartCount(name, 'any-text')
    if (name.endsWith('.bin')) {
      return {
        push: (bytes) => {
          held.bytes += bytes.length
          this.checkHeld(held.bytes)
        },
        end: () => void (this.held += held.bytes),
      }
    }
    const limit = cellLimit(this.sheetRows, this.limits)
    const counter = new ReadRowCells(this.sheetRows, limit)
    const content = /content\.xml$/i.test(name) ? new OdsCellCount(this.sheetRows, limit) : null
    const records = new PartRecords()
    const sharedStringLimit = this.limits.maxRows * this.limits.maxCols
    const checkRecords = () => {
      if (records.sharedStrings > sharedStringLimit || records.styles > MAX_STYLE_RECORDS) throw new Error(TOO_LARGE_CODE)
    }
    const utf8 = new TextDecoder()
    const take = (text: string) => {
      records.push(text)
      checkRecords()
      return counter.push(text)
    }
    let reading = true
    // In pieces, so that a stored part's rows past the window are not charged as read.
    const pushPiece = (bytes: Uint8Array) => {
      held.bytes += bytes.length
      this.checkHeld(held.bytes)
      whole.push(bytes)
      if (reading) {
        read.push(bytes)
        this.check(read)
      }
      content?.push(bytes)
      if (!take(utf8.decode(bytes, { stream: true }))) throw new Error(TOO_LARGE_CODE)
      // The piece holding the first row past the window is charged whole.
      if (counter.pastRows) reading = false
    }
    return {
      push: (bytes) => {
        for (let at = 0; at < bytes.length; at += PIECE) pushPiece(bytes.subarray(at, at + PIECE))
      },
      end: () => {
        if (!take(utf8.decode()) || counter.end() > limit) throw new Error(TOO_LARGE_CODE)
        records.end()
        checkRecords()
        const odsCells = content ? content.end() : 0
        if (odsCells > limit) throw new Error(TOO_LARGE_CODE)
        whole.end()
        read.end()
        this.held += held.bytes
        this.cells += counter.cells
        this.odsCells += odsCells
        this.whole.bytes += whole.bytes
        this.whole.elements += whole.elements
        this.read.bytes += read.bytes
        this.read.elements += read.elements
      },
    }
  }

  private checkHeld(part: number): void {
    if (!this.budget.fits('heldByte', this.held + part)) throw new PreviewTooLargeError(`${this.held + part} bytes held`)
  }

  private check(part: XmlPartCount): void {
    const bytes = this.read.bytes + part.bytes
    const elements = this.read.elements + part.elements
    if (!this.budget.fits('xmlByte', bytes)) throw new PreviewTooLargeError(`${bytes} bytes of XML`)
    if (!this.budget.fits('xmlElement', elements)) throw new PreviewTooLargeError(`${elements} XML elements`)
  }
}

const PIECE = 64 * 1024

// Other bytes the reader parses as XML (a flat OpenDocument sheet, a table
// of markup) when they begin with markup.
function markupCost(name: string, bytes: Uint8Array): Cost {
  const part = new XmlPartCount(name, 'markup-first')
  part.push(bytes)
  part.end()
  return { xmlByte: part.bytes, xmlElement: part.elements }
}

// The package's copies of a compound file: the bytes handed to it, its
// sectors, each stream's chained sectors and the stream cut from them.
const XLS_COPIES = 5
// Of a workbook stream handed on its own: the bytes handed to it and the
// page's copy, beside the file the page holds while it is read.
const XLS_STREAM_COPIES = 2

// A compound file (the binary workbook's container) starts so.
const COMPOUND_FILE = [0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]
const isCompoundFile = (bytes: Uint8Array) => COMPOUND_FILE.every((b, i) => bytes[i] === b)

// Cells in the text cut to the window: one per field, counted high (a
// separator or line end inside quotes counts too).
function fieldsIn(text: string, separator: string): number {
  let fields = text.length > 0 ? 1 : 0
  const sep = separator.charCodeAt(0)
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i)
    if (c === sep || c === 0x0a) fields++
  }
  return text.endsWith('\n') ? fields - 1 : fields
}

// What the reader is given and what reading it costs: the checked, rebuilt
// archive, or the text cut to the window, or a binary workbook, or bytes
// that may be a flat OpenDocument sheet. Bytes as read are copied: the
// worker is handed its input, and the buffer a file's bytes come in may be
// one that cannot be handed over.
async function readingPlan(name: string, bytes: Uint8Array, limits: SheetLimits, budget: PreviewBudget): Promise<ReadingPlan> {
  // One more row and column than shown: they tell that the sheet goes on.
  const sheetRows = limits.maxRows + 1
  const limit = cellLimit(sheetRows, limits)
  if (/\.(csv|tsv)$/i.test(name)) {
    const whole = decodeText(bytes).replace(/^\uFEFF/, '')
    const separator = separatorOf(name, whole)
    // The reader drops a "sep=" line: without it, rows are counted as the reader counts them.
    const sepLine = whole.startsWith('sep=') && (whole.charCodeAt(5) === 13 || whole.charCodeAt(5) === 10)
    const text = sepLine ? whole.slice(whole.charCodeAt(5) === 13 && whole.charCodeAt(6) === 10 ? 7 : 6) : whole
    // Fields as long as a workbook cell's text while their characters fit;
    // else shorter, down to the ordinary length. A field cut short is marked so.
    let cost: Cost = {}
    let shown: ShownText
    for (let most = MAX_CELL_CHARS + 1; ; most = Math.max(ORDINARY_FIELD_CHARS, most >> 1)) {
      shown = shownText(text, separator, { maxRows: sheetRows, maxCols: limits.maxCols + 1, maxFieldChars: most }, ORDINARY_FIELD_CHARS)
      cost = { textCell: fieldsIn(shown.text, separator), xmlByte: shown.longChars }
      if (most === ORDINARY_FIELD_CHARS || budget.fitsStep(cost)) break
    }
    return { input: { data: shown.text, type: 'string', separator, cuts: shown.cuts }, fast: null, package: cost }
  }
  if (bytes.length >= 2 && bytes[0] === 80 && bytes[1] === 75) {
    // The reader only ever gets the checked, rebuilt archive, its cells
    // counted and its XML charged. It finds markup in any part but binary
    // ones, and makes its own objects of it (cells are shown by the viewer).
    const cost = new ArchiveCost(budget, sheetRows, limits)
    const archive = await checkZipContainer(bytes, {
      copiesTailPerEntry: true,
      watchEntry: (part) => cost.watcher(part),
    })
    return {
      input: { data: archive, type: 'array' },
      // Without them (an OpenDocument sheet) the package reads it: its cost
      // is charged before a worker starts, so a sheet past the budget starts none.
      fast: cost.packageParts ? { xmlByte: cost.read.bytes, xmlElement: cost.read.elements, heldByte: cost.held } : null,
      package: { xmlByte: cost.whole.bytes, xmlElement: cost.whole.elements, heldByte: cost.held, sheetCell: cost.cells, odsCell: cost.odsCells },
    }
  }
  // A binary workbook: the package is given its workbook stream less the
  // cells of rows past those read; it parses every record it knows
  // (pictures' and drawings' it passes over), keeps the cells and builds
  // every shared string. A stream that cannot be cut so goes whole in its
  // file; without a workbook stream found here, every byte is charged as parsed.
  if (isCompoundFile(bytes)) {
    const stream = xlsRowsRead(bytes, sheetRows)
    if (stream) {
      const tally = xlsStreamTally(stream, sheetRows)
      const cost: Cost = { heldByte: bytes.length + XLS_STREAM_COPIES * stream.length, xlsByte: tally.parsedBytes, xlsCell: tally.cells, textCell: tally.strings }
      return { input: { data: stream, type: 'array' }, fast: null, package: cost }
    }
    const tally = xlsTally(bytes, sheetRows)
    const cost: Cost = tally
      ? { heldByte: XLS_COPIES * bytes.length, xlsByte: tally.parsedBytes, xlsCell: tally.cells, textCell: tally.strings }
      : { heldByte: XLS_COPIES * bytes.length, xlsByte: bytes.length }
    return { input: { data: bytes.slice(), type: 'array' }, fast: null, package: cost }
  }
  if (/\.(xlsx|xlsm|xltx|xltm|ods)$/i.test(name)) throw new Error(NOT_A_WORKBOOK)
  // Other bytes may be a flat OpenDocument sheet: the reader knows it by its content.
  const count = new OdsCellCount(sheetRows, limit)
  count.push(bytes)
  const cells = count.end()
  if (cells > limit) throw new Error(TOO_LARGE_CODE)
  return { input: { data: bytes.slice(), type: 'array' }, fast: null, package: { ...markupCost(name, bytes), odsCell: cells } }
}

export interface WorkbookOptions {
  limits?: SheetLimits
  /** What the preview may still make the page build; what the readers build and hold is charged to it. */
  budget?: PreviewBudget
  /** Ends the reading (the dialog closed or went on to another file). */
  signal?: AbortSignal
}

const READER_UNITS: CostUnit[] = ['xmlByte', 'xmlElement', 'heldByte', 'textCell', 'sheetCell', 'odsCell', 'xlsByte', 'xlsCell']

// Charges every unit of the cost, or none of it.
function chargeAll(budget: PreviewBudget, cost: Cost): void {
  const charged: [CostUnit, number][] = []
  try {
    for (const unit of READER_UNITS) {
      const count = cost[unit] ?? 0
      budget.require(unit, count, unit === 'xmlByte' ? 'bytes of XML' : unit === 'xmlElement' ? 'XML elements' : unit)
      charged.push([unit, count])
    }
  } catch (error) {
    for (const [unit, count] of charged) budget.release(unit, count)
    throw error
  }
}

function releaseAll(budget: PreviewBudget, cost: Cost): void {
  for (const unit of READER_UNITS) budget.release(unit, cost[unit] ?? 0)
}

export async function parseWorkbook(name: string, bytes: Uint8Array, options: WorkbookOptions = {}): Promise<SheetModel[]> {
  const limits = options.limits ?? DEFAULT_SHEET_LIMITS
  const budget = options.budget ?? new PreviewBudget()
  const plan = await readingPlan(name, bytes, limits, budget)
  let held: Cost = {}
  const charge = (cost: Cost) => {
    releaseAll(budget, held)
    held = {}
    chargeAll(budget, cost)
    held = cost
  }
  try {
    if (plan.fast) charge(plan.fast)
    return await readSheets(plan.input, limits, { fastFirst: plan.fast !== null, beforePackage: () => charge(plan.package), signal: options.signal })
  } finally {
    // What the readers built and held is let go with their worker: the room
    // goes back to what the view shows.
    releaseAll(budget, held)
  }
}
