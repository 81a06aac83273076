// Which cells of a sheet the view needs: rows of one fixed height, columns of
// widths estimated once per sheet, so the part in view follows from the
// scroll position alone and only that part becomes elements.
import type { SheetCell, SheetModel } from '../document/workbook/workbook'

export const ROW_HEIGHT = 28
/** Width of the row numbers' column. */
export const LABEL_WIDTH = 56
const MIN_COLUMN = 64
const MAX_COLUMN = 320
const CHAR_WIDTH = 7.5
const CELL_PADDING = 24
// Rows read to estimate a column's width.
const SAMPLE_ROWS = 50
// Rows and columns kept beyond each edge of the view, so a short scroll shows no gap.
const OVERSCAN_ROWS = 4
const OVERSCAN_COLS = 1

export interface SheetLayout {
  /** Left edge of each column and, last, the sheet's width (body coordinates). */
  offsets: Float64Array
  /** Merged cells (top-left corners). */
  merges: { r: number; c: number }[]
}

export interface ViewBox {
  top: number
  left: number
  width: number
  height: number
}

export interface Range {
  from: number
  /** Exclusive. */
  to: number
}

export interface PlacedCell {
  r: number
  c: number
  cell: SheetCell
}

export function sheetLayout(sheet: SheetModel): SheetLayout {
  const count = sheet.columns.length
  const offsets = new Float64Array(count + 1)
  const sampled = Math.min(SAMPLE_ROWS, sheet.rows.length)
  for (let c = 0; c < count; c++) {
    let chars = sheet.columns[c].length
    for (let r = 0; r < sampled; r++) {
      const cell = sheet.rows[r][c]
      if (cell && (cell.colSpan ?? 1) === 1) chars = Math.max(chars, Math.min(cell.text.length, MAX_COLUMN))
    }
    const width = Math.min(MAX_COLUMN, Math.max(MIN_COLUMN, Math.ceil(chars * CHAR_WIDTH + CELL_PADDING)))
    offsets[c + 1] = offsets[c] + width
  }
  const merges: { r: number; c: number }[] = []
  sheet.rows.forEach((row, r) =>
    row.forEach((cell, c) => {
      if (cell && ((cell.rowSpan ?? 1) > 1 || (cell.colSpan ?? 1) > 1)) merges.push({ r, c })
    }),
  )
  return { offsets, merges }
}

// The first column whose right edge lies past x.
function columnAt(offsets: Float64Array, x: number): number {
  let lo = 0
  let hi = offsets.length - 1
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (offsets[mid + 1] > x) hi = mid
    else lo = mid + 1
  }
  return lo
}

/** Rows and columns in view (the header row and label column cover part of it), with a margin. */
export function visibleRanges(sheet: SheetModel, layout: SheetLayout, view: ViewBox): { rows: Range; cols: Range } {
  const rowCount = sheet.rows.length
  const colCount = sheet.columns.length
  if (view.width <= 0 || view.height <= 0 || rowCount === 0) return { rows: { from: 0, to: 0 }, cols: { from: 0, to: 0 } }
  const rows = {
    from: Math.max(0, Math.floor(view.top / ROW_HEIGHT) - 1 - OVERSCAN_ROWS),
    to: Math.min(rowCount, Math.ceil((view.top + view.height) / ROW_HEIGHT) + OVERSCAN_ROWS),
  }
  const cols = {
    from: Math.max(0, columnAt(layout.offsets, view.left) - OVERSCAN_COLS),
    to: Math.min(colCount, columnAt(layout.offsets, view.left + Math.max(0, view.width - LABEL_WIDTH)) + 1 + OVERSCAN_COLS),
  }
  return { rows, cols }
}

/** The cells that meet the ranges: those whose corner lies in them and merged cells reaching in. */
export function cellsIn(sheet: SheetModel, layout: SheetLayout, rows: Range, cols: Range): PlacedCell[] {
  const placed: PlacedCell[] = []
  for (let r = rows.from; r < rows.to; r++) {
    const row = sheet.rows[r]
    for (let c = cols.from; c < cols.to; c++) {
      const cell = row[c]
      if (cell) placed.push({ r, c, cell })
    }
  }
  for (const { r, c } of layout.merges) {
    if (r >= rows.from && r < rows.to && c >= cols.from && c < cols.to) continue
    const cell = sheet.rows[r][c]!
    if (r < rows.to && r + (cell.rowSpan ?? 1) > rows.from && c < cols.to && c + (cell.colSpan ?? 1) > cols.from) placed.push({ r, c, cell })
  }
  return placed
}
