// The spreadsheet reader and the grid made of what it read: display texts,
// capped per sheet. It runs in a worker of its own (see sheetReader.ts), so
// it takes and gives only plain data.
import { read, utils, type CellObject, type Range, type WorkBook, type WorkSheet } from '@e965/xlsx'
import { MAX_CELL_CHARS } from './cellLimit'
import { MORE_ROWS, ooxmlBook } from './ooxmlBook'

export interface SheetLimits {
  maxRows: number
  maxCols: number
}

/** What the reader parses: checked bytes, or text cut to the window with its separator. */
export type ReaderInput =
  | { data: Uint8Array; type: 'array' }
  /** Delimited text; `cuts` are the fields cut short before the reader was given it. */
  | { data: string; type: 'string'; separator: string; cuts: { r: number; c: number }[] }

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

export { MAX_CELL_CHARS }
/** The workbook's sheets as grids; the reader reads one more row than shown, to tell that a sheet goes on. */
export function sheetModels(input: ReaderInput, limits: SheetLimits): SheetModel[] {
  return fastModels(input, limits) ?? packageModels(input, limits)
}

/** The grids as the workbook reader of this module reads them; null when it leaves the workbook to the package. */
export function fastModels(input: ReaderInput, limits: SheetLimits): SheetModel[] | null {
  const book = input.type === 'array' ? ooxmlBook(input.data, limits.maxRows + 1) : null
  return book ? modelsOf(book, limits) : null
}

/** The grids as the spreadsheet package reads them. */
export function packageModels(input: ReaderInput, limits: SheetLimits): SheetModel[] {
  // Dense sheets keep cells in arrays of rows: no address text and no key per cell.
  const options = { sheetRows: limits.maxRows + 1, cellHTML: false, cellFormula: false, dense: true } as const
  if (input.type === 'array') return modelsOf(read(input.data, { ...options, type: 'array' }), limits)
  const book = read(input.data, { ...options, type: 'string', FS: input.separator })
  const rows = book.Sheets[book.SheetNames[0]]?.['!data']
  for (const { r, c } of input.cuts) {
    const cell = rows?.[r]?.[c]
    if (cell) cutCells.add(cell)
  }
  return modelsOf(book, limits)
}

// Cells whose text was cut before the reader read it.
const cutCells = new WeakSet<CellObject>()

/** The grids of a workbook's sheets. */
export function modelsOf(book: WorkBook, limits: SheetLimits): SheetModel[] {
  // A sheet the workbook lists but whose part the reader did not find is left out.
  return book.SheetNames.filter((sheetName) => book.Sheets[sheetName]).map((sheetName) => sheetModel(sheetName, book.Sheets[sheetName], limits))
}

const textOf = (cell: CellObject | undefined) => (cell ? (cell.w ?? (cell.v === undefined || cell.v === null ? '' : String(cell.v))) : '')

// The last row and column of the range that hold a cell showing something:
// a sheet's declared range (up to the whole sheet) and rows tagged without
// cells say nothing of its size. Null when no cell shows anything.
function filledEnd(sheet: WorkSheet, range: Range): { r: number; c: number } | null {
  const end = { r: -1, c: -1 }
  const take = (r: number, c: number) => {
    end.r = Math.max(end.r, r)
    end.c = Math.max(end.c, c)
  }
  const rows = sheet['!data']
  if (rows) {
    for (let r = range.s.r; r <= Math.min(range.e.r, rows.length - 1); r++) {
      const row = rows[r]
      if (!row) continue
      // From the right: the first cell found is the row's last.
      for (let c = Math.min(range.e.c, row.length - 1); c >= range.s.c; c--) {
        if (textOf(row[c]) !== '') {
          take(r, c)
          break
        }
      }
    }
  } else {
    for (const key of Object.keys(sheet)) {
      if (key.startsWith('!') || textOf(sheet[key] as CellObject) === '') continue
      const at = utils.decode_cell(key)
      if (at.r >= range.s.r && at.r <= range.e.r && at.c >= range.s.c && at.c <= range.e.c) take(at.r, at.c)
    }
  }
  return end.r < 0 ? null : end
}

function sheetModel(name: string, sheet: WorkSheet, limits: SheetLimits): SheetModel {
  const ref = sheet['!ref']
  const range = ref ? utils.decode_range(ref) : null
  const end = range ? filledEnd(sheet, range) : null
  if (!range || !end) return { name, columns: [], rows: [], firstRow: 1, truncatedRows: false, truncatedCols: false }
  const r0 = range.s.r
  const c0 = range.s.c
  const totalRows = end.r - r0 + 1
  const totalCols = end.c - c0 + 1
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
    truncatedRows: shownRows < totalRows || end.r >= limits.maxRows || sheet[MORE_ROWS] === true,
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
    // Not yet covered, so still the cell read for this position.
    const first = rows[top][left]!
    const bottom = Math.min(merge.e.r - r0, shownRows - 1)
    const right = Math.min(merge.e.c - c0, shownCols - 1)
    for (let r = top; r <= bottom; r++) {
      const base = r * stride
      for (let c = free(base, left); c <= right; c = free(base, c + 1)) {
        rows[r][c] = null
        next[base + c] = c + 1
      }
    }
    first.rowSpan = bottom - top + 1
    first.colSpan = right - left + 1
    rows[top][left] = first
  }
}

function cellAt(sheet: WorkSheet, at: { r: number; c: number }): CellObject | undefined {
  const rows = sheet['!data']
  return rows ? rows[at.r]?.[at.c] : (sheet[utils.encode_cell(at)] as CellObject | undefined)
}

function cellOf(sheet: WorkSheet, at: { r: number; c: number }): SheetCell {
  const cell = cellAt(sheet, at)
  const text = textOf(cell)
  const numeric = cell?.t === 'n'
  if (text.length > MAX_CELL_CHARS) return { text: text.slice(0, MAX_CELL_CHARS), numeric, cut: true }
  return cell && cutCells.has(cell) ? { text, numeric, cut: true } : { text, numeric }
}
