// The grid the engine builds for a table: rows x columns, whatever cells fill
// it. A cell's rowspan asks for rows past the end of its row group (the
// engine makes them, then shows none), and a colspan or one long row widens
// every row: a 5 KB note of 1,000 cells and one rowspan=65534 grew the page by
// 2 GiB, while the element count saw 1,001 cells. Spans in markup we show are
// clamped to the rows and columns the table has, and the grid left is
// counted; an SVG picture is shown as it is, so its grid is only counted.
import { UNIT_COSTS } from '../../budget'

// The largest spans the engine takes (HTML's own limits).
const MAX_ROWSPAN = 65534
const MAX_COLSPAN = 1000

const isCell = (e: Element) => e.localName === 'td' || e.localName === 'th'
const isRow = (e: Element) => e.localName === 'tr'
const isGroup = (e: Element) => e.localName === 'tbody' || e.localName === 'thead' || e.localName === 'tfoot'

// A span as the engine reads it: digits after optional spaces, anything else 1.
function span(cell: Element, name: 'rowspan' | 'colspan'): number {
  const match = /^[\t\n\f\r ]*\+?(\d+)/.exec(cell.getAttribute(name) ?? '')
  if (!match) return 1
  const value = Number(match[1].slice(0, 12))
  if (name === 'colspan') return Math.min(Math.max(value, 1), MAX_COLSPAN)
  return Math.min(value, MAX_ROWSPAN)
}

/** The table's row groups, each its rows of cells (rows straight under the table are a group of their own). */
function rowGroups(table: Element): Element[][][] {
  const groups: Element[][][] = []
  let loose: Element[][] | null = null
  const cells = (row: Element) => Array.from(row.children).filter(isCell)
  for (const child of Array.from(table.children)) {
    if (isGroup(child)) {
      loose = null
      groups.push(Array.from(child.children).filter(isRow).map(cells))
    } else if (isRow(child)) {
      if (!loose) groups.push((loose = []))
      loose.push(cells(child))
    }
  }
  return groups
}

/**
 * Slots of one row group's grid: its rows (with those its rowspans ask for)
 * x its columns. A cell takes the first column no cell above still spans
 * down into, so spans carried down push a row's cells right (a staircase of
 * rowspans makes a square of one cell a row). Counting stops once past
 * `limit`.
 */
function groupSlots(rows: Element[][], limit: number): number {
  let height = rows.length
  let width = 0
  // The row each column stays taken until (not including), by spans from above.
  const takenUntil: number[] = []
  for (let r = 0; r < rows.length; r++) {
    let column = 0
    for (const cell of rows[r]) {
      while ((takenUntil[column] ?? 0) > r) column++
      const across = span(cell, 'colspan')
      const down = span(cell, 'rowspan')
      // 0 reaches the group's last row.
      const until = down === 0 ? rows.length : r + Math.max(down, 1)
      height = Math.max(height, until)
      for (let c = column; c < column + across; c++) takenUntil[c] = Math.max(takenUntil[c] ?? 0, until)
      column += across
      width = Math.max(width, column)
      if (height * width > limit) return height * width
    }
    // Columns taken from above past the row's own cells widen it too.
    width = Math.max(width, takenUntil.length)
    if (height * width > limit) return height * width
  }
  return height * width
}

const XHTML_NS = 'http://www.w3.org/1999/xhtml'

function tables(root: ParentNode): Element[] {
  return Array.from(root.querySelectorAll('*')).filter((e) => e.localName === 'table' && e.namespaceURI === XHTML_NS)
}

// Slots of a table's grid beyond one per cell (the cells count as elements),
// or a count past `limit` once it is known to pass it.
function extraSlots(table: Element, limit: number): number {
  let extra = 0
  for (const rows of rowGroups(table)) {
    const cells = rows.reduce((n, row) => n + row.length, 0)
    extra += Math.max(0, groupSlots(rows, limit + cells) - cells)
    if (extra > limit) break
  }
  return extra
}

/**
 * Grid slots the engine builds for the tables under `root`, beyond one per
 * cell; counting stops once past `limit` (what the caller has room for).
 */
export function tableGridSlots(root: ParentNode, limit = Number.POSITIVE_INFINITY): number {
  let slots = 0
  for (const table of tables(root)) {
    slots += extraSlots(table, limit - slots)
    if (slots > limit) break
  }
  return slots
}

// Far past what any picture may hold: a grid is not counted further.
const MOST_COUNTED = 2 ** 32

/**
 * The grid of each table under `root` with slots beyond its cells, counted as
 * elements (what the SVG check counts in): as many as cost the page as much.
 */
export function tableGridElements(root: ParentNode): Map<Element, number> {
  const slot = UNIT_COSTS.gridSlot
  const element = UNIT_COSTS.element
  const perSlot = Math.max(slot.bytes / element.bytes, slot.micros / element.micros)
  const grids = new Map<Element, number>()
  for (const table of tables(root)) {
    const extra = extraSlots(table, MOST_COUNTED)
    if (extra > 0) grids.set(table, Math.ceil(extra * perSlot))
  }
  return grids
}

/**
 * Clamps every cell's rowspan to the rows left in its group, and its colspan
 * to the columns where some cell of the table starts: what shows stays the
 * same, the rows and columns no cell starts in are not built.
 */
export function clampTableSpans(root: ParentNode): void {
  for (const table of tables(root)) {
    const groups = rowGroups(table)
    // A row's last cell may reach past every column another cell starts in.
    let columns = 1
    for (const rows of groups) {
      for (const cells of rows) {
        const before = cells.slice(0, -1).reduce((n, cell) => n + span(cell, 'colspan'), 0)
        columns = Math.max(columns, before + 1)
      }
    }
    for (const rows of groups) {
      rows.forEach((cells, r) => {
        let start = 0
        for (const cell of cells) {
          const down = span(cell, 'rowspan')
          const left = rows.length - r
          if (down === 0 || down > left) cell.setAttribute('rowspan', String(left))
          const across = span(cell, 'colspan')
          const room = Math.max(1, columns - start)
          if (across > room) cell.setAttribute('colspan', String(room))
          start += Math.min(across, room)
        }
      })
    }
  }
}
