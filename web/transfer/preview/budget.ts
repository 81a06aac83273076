// What one opened preview may make the page build. A file's bytes say little
// about what it costs: a small sheet can ask for a hundred thousand table
// cells, a short SVG for a hundred thousand shadow trees. So every viewer
// counts the units it is about to hand to the engine (cells, spans, elements,
// pixels, pages, bytes of XML) and charges them here before the engine gets
// anything. Past the budget it shows less (plain text, a placeholder, only the
// rows in view) or refuses the file as too large.
//
// One budget per opened preview: the dialog makes it with the viewer's
// context, and everything that viewer shows (a document and its pictures)
// draws from it.
import { TOO_LARGE_CODE } from './kinds'

export type CostUnit =
  /** A table cell in the page (sheet viewer). */
  | 'cell'
  /** A highlighted span of source text. */
  | 'span'
  /** An element the engine builds from markup or an SVG (a `<use>` counts what it copies). */
  | 'element'
  /** A decoded picture's pixel. */
  | 'pixel'
  /** A page element of a PDF. */
  | 'page'
  /** A byte of XML a document reader parses. */
  | 'xmlByte'
  /** An element of XML a reader parses into its own objects, not the page's (the spreadsheet reader). */
  | 'xmlElement'
  /** A character of markup handed to the sanitiser and the frame (a text preview's). */
  | 'markupByte'
  /** An object (or a page) of a PDF, which pdf.js makes an entry of when it opens the file. */
  | 'pdfObject'
  /**
   * A slot of a table's grid (rows x columns) that no cell of its own fills:
   * 94 B / 1.13 us each (a row of 100 cells, one spanning 10,000 rows and then
   * 60,000, in a frame's document).
   */
  | 'gridSlot'
  /**
   * An element of a Word document's part the renderer builds the page from
   * (the document, headers, footers, notes): parsed, read, built as page
   * elements, sanitised and laid out in the frame.
   */
  | 'wordElement'
  /** A property of a paragraph, run, table or section in those parts: parsed and read into its element's style. */
  | 'wordPropertyElement'
  /** An element of a Word document's other parts (styles, numbering, theme, settings...): parsed and read, styles into style rules. */
  | 'wordPartElement'
  /** A byte of a picture or font part of a Word document: read whole by the renderer into a data address, which the picture check reads back. */
  | 'wordMediaByte'
  /**
   * An element of a long Word document built a piece at a time, as it is
   * laid out in the frame: what the page keeps of it (its inline style, its
   * boxes), the piece's build having been given back.
   */
  | 'wordShownElement'
  /** A character of such a document's text, as it is laid out. */
  | 'wordShownChar'
  /** A paragraph of such a document, beside its elements: a block the page lays out lines in. */
  | 'wordShownParagraph'
  /** A cell of delimited text the spreadsheet package reads (in its worker). */
  | 'textCell'
  /** A cell of an Office Open XML sheet the spreadsheet package reads (in its worker). */
  | 'sheetCell'
  /** A cell of an OpenDocument sheet the spreadsheet package creates (in its worker). */
  | 'odsCell'
  /** A byte of a binary (XLS) workbook's records the spreadsheet package parses (in its worker); pictures' records it passes over are not counted. */
  | 'xlsByte'
  /** A cell of a binary workbook the spreadsheet package keeps (in its worker), beyond its record's bytes. */
  | 'xlsCell'
  /** A byte of a workbook part the sheet reader holds unpacked but does not parse. */
  | 'heldByte'
  /** A row of plain text the page builds its markup from (a line, or a row of a wrapped one). */
  | 'textRow'
  /** A byte of a long Word document's text, held to build it a piece at a time. */
  | 'wordHeldByte'
  /** A change of direction in plain text (Hebrew or Arabic beside Latin): the engine lays out each run apart. */
  | 'directionChange'
  /**
   * A change of direction in a document's text laid out in the frame as it
   * is (a Markdown note's or a Word document's): the engine lays out each
   * run apart, a paragraph at once, and more slowly the more changes the
   * paragraph holds.
   */
  | 'documentDirectionChange'

/**
 * What one unit costs the page process: bytes it grows by, and microseconds
 * of the page's thread (0 where the work runs in a worker). Measured in this
 * engine and rounded up; the runs behind each figure are recorded in
 * bench/preview_units.bench.mjs and bench/preview_cost.bench.mjs.
 */
export interface UnitCost {
  bytes: number
  micros: number
}

export const UNIT_COSTS: Record<CostUnit, UnitCost> = {
  // Measured 5.2 KB / 66 us.
  cell: { bytes: 5_200, micros: 66 },
  // Measured 3.2 KB / 32 us.
  span: { bytes: 3_200, micros: 32 },
  // Measured 3.3 KB / 13 us as markup, 4.6 KB / 22 us as an SVG <use> copy: the larger kept.
  element: { bytes: 4_700, micros: 23 },
  // 4 B shown in a frame, 5 B in the document viewers, 15 B / 0.025 us decoded in the page.
  pixel: { bytes: 5, micros: 0.025 },
  // Measured 4.9 KB / 38 us.
  page: { bytes: 4_900, micros: 38 },
  // Measured 18 B / 0.053 us.
  xmlByte: { bytes: 18, micros: 0.055 },
  // Not measured apart: its cost shows in the whole sheet's figure.
  xmlElement: { bytes: 100, micros: 0.5 },
  // Measured 14 B / 0.12 us in a frame.
  markupByte: { bytes: 14, micros: 0.12 },
  // About 1 KB each (a page about as much again); in pdf.js's worker, off the page's thread.
  pdfObject: { bytes: 1_000, micros: 0 },
  // Measured 94 B / 1.13 us.
  gridSlot: { bytes: 100, micros: 1.2 },
  // Measured from the file's bytes to the frame, less the XML bytes charged beside them.
  wordElement: { bytes: 4_400, micros: 8.5 },
  wordPropertyElement: { bytes: 900, micros: 2.4 },
  wordPartElement: { bytes: 1_600, micros: 6 },
  // What the renderer and the picture check hold of the part at once.
  wordMediaByte: { bytes: 4, micros: 0.04 },
  // What the page keeps once a piece's build is collected: 4.9 KB and 57 B
  // from the growth 8 s after the end (6.3 KB and 49 B at the peaks, which
  // hold the builds' garbage; a 100-page document shown as far as 1,500 of
  // its paragraphs grew the page by 121 MiB where those charged 160).
  // Laying them out is timed by the slices themselves.
  // A paragraph's block and line boxes cost the page far more than an
  // element inside it: a content control around 150,000 paragraphs of 40
  // characters, shown as far as 5,500 of them, grew the page by about 33 KB a
  // paragraph at the peak where those units charged 10 KB, 270 MiB in all.
  // What a paragraph costs beyond its elements is charged for it; its
  // elements at what is left of their measure, so that a paragraph of seven
  // runs (the 100-page document's) is charged as much as before.
  wordShownElement: { bytes: 2_150, micros: 0 },
  wordShownChar: { bytes: 57, micros: 0 },
  wordShownParagraph: { bytes: 22_000, micros: 0 },
  // In the sheet reader's worker, off the page's thread: measured 760 B.
  textCell: { bytes: 800, micros: 0 },
  // About 3 KB beyond its XML.
  sheetCell: { bytes: 3_000, micros: 0 },
  // Measured 9.6 KB.
  odsCell: { bytes: 9_600, micros: 0 },
  // A copy of each record, its parsed value and the reader's wrapper, let go
  // as it reads on; the cells it keeps, its shared strings and the file's
  // copies are charged apart (cell-dense files then come to about 160 B per
  // byte of the file, above the 62-110 B measured for them).
  xlsByte: { bytes: 20, micros: 0 },
  // The cell the package keeps, its display text and its share of the grid
  // handed back. With the cells of unread rows cut away, ledgers kept by
  // office programs (24 columns, texts shared) grew the page by 112 MiB for
  // 24,024 cells of 6,087 rows and 183 MiB for 7 sheets of 100,800 cells,
  // grids of 100 columns 61-155 MiB for 10,000-100,000 cells, about 45 MiB of
  // each the reader's worker itself: under 1 KB a cell beside its bytes.
  xlsCell: { bytes: 1_000, micros: 0 },
  // The unparsed rest of a part, held unpacked and as text.
  heldByte: { bytes: 3, micros: 0 },
  // The page's work for a row whatever its length (finding its end, weighing
  // it, its markup): 2 MB of one-letter lines, built as one step, held the
  // page 1.4-6.4 s, twenty times what the same bytes in long rows did. Its
  // characters are charged as markup; rows are built and charged a task's
  // worth at a time.
  textRow: { bytes: 0, micros: 2 },
  // The text, and what inflating it leaves: 36.4 MB of empty paragraphs
  // (7,000 of them built, charged 31 MB) grew the page by 175-217 MiB.
  wordHeldByte: { bytes: 5, micros: 0 },
  // Beyond its character's markup (57-124 B against 7-20 B for a Latin character).
  // Laid out a block of rows at a time, never all in one step: the plain
  // text viewer ends a block by its changes of direction.
  directionChange: { bytes: 60, micros: 0 },
  // Laid out with its document: a paragraph of such text cannot be split.
  // 3,000 Word paragraphs of 200 characters, each a change, grew the page by
  // 242-251 MiB in 8-18 s: about 420 B and 13 us a change; Markdown measured
  // 101 B / 17 us in paragraphs of 1,000 changes (the larger of each kept). A
  // paragraph's changes cost more the more it holds: callers weigh them by
  // how many it holds.
  documentDirectionChange: { bytes: 420, micros: 17 },
}

const MiB = 1024 * 1024

export interface BudgetLimits {
  /** Most the page may grow by for one preview, beyond the viewer's code. */
  bytes: number
  /** Most one step (one charge) may keep the page's thread busy. */
  stepMicros: number
}

// Kept below the targets (200 MiB of growth, 1 s on the page's thread) for
// what the units do not count: the viewer's own state and the engine's slack.
export const PREVIEW_LIMITS: BudgetLimits = { bytes: 160 * MiB, stepMicros: 600_000 }

/** Thrown when a viewer cannot show a file within its budget; the dialog shows "too large". */
export class PreviewTooLargeError extends Error {
  constructor(what: string) {
    super(`${TOO_LARGE_CODE}: ${what}`)
    this.name = 'PreviewTooLargeError'
  }
}

function noUnits(): Record<CostUnit, number> {
  return Object.fromEntries(Object.keys(UNIT_COSTS).map((unit) => [unit, 0])) as Record<CostUnit, number>
}

export class PreviewBudget {
  private spent = 0
  /** Units held now (charged and not released), by unit. */
  readonly charged: Record<CostUnit, number> = noUnits()
  /** Every unit ever charged, by unit (what tests read). */
  readonly total: Record<CostUnit, number> = noUnits()

  constructor(
    readonly limits: BudgetLimits = PREVIEW_LIMITS,
    private readonly costs: Record<CostUnit, UnitCost> = UNIT_COSTS,
  ) {}

  /** Bytes of growth charged and not released. */
  get spentBytes(): number {
    return this.spent
  }

  /** How many units of this kind one charge may still take. */
  room(unit: CostUnit): number {
    const cost = this.costs[unit]
    const byBytes = Math.floor((this.limits.bytes - this.spent) / cost.bytes)
    const byTime = cost.micros > 0 ? Math.floor(this.limits.stepMicros / cost.micros) : Number.POSITIVE_INFINITY
    return Math.max(0, Math.min(byBytes, byTime))
  }

  fits(unit: CostUnit, count: number): boolean {
    return count <= this.room(unit)
  }

  /** Charges the units when they fit; false (and nothing charged) when they do not. */
  charge(unit: CostUnit, count: number): boolean {
    if (!this.fits(unit, count)) return false
    this.spent += count * this.costs[unit].bytes
    this.charged[unit] += count
    this.total[unit] += count
    return true
  }

  /**
   * Whether units of several kinds fit as one step: the page builds them all
   * before its thread is free again, so their times add up.
   */
  fitsStep(units: Partial<Record<CostUnit, number>>): boolean {
    let bytes = 0
    let micros = 0
    for (const [unit, count] of Object.entries(units) as [CostUnit, number][]) {
      bytes += count * this.costs[unit].bytes
      micros += count * this.costs[unit].micros
    }
    return bytes <= this.limits.bytes - this.spent && micros <= this.limits.stepMicros
  }

  /** Charges units of several kinds as one step, or throws "too large". */
  requireStep(units: Partial<Record<CostUnit, number>>, what: string): void {
    if (!this.fitsStep(units)) throw new PreviewTooLargeError(what)
    for (const [unit, count] of Object.entries(units) as [CostUnit, number][]) {
      this.spent += count * this.costs[unit].bytes
      this.charged[unit] += count
      this.total[unit] += count
    }
  }

  /** Charges the units, or throws "too large". */
  require(unit: CostUnit, count: number, what: string = unit): void {
    if (!this.charge(unit, count)) throw new PreviewTooLargeError(`${count} ${what}`)
  }

  /** Gives back units whose elements the engine let go (a picture released, rows scrolled away). */
  release(unit: CostUnit, count: number): void {
    const n = Math.min(count, this.charged[unit])
    this.charged[unit] -= n
    this.spent -= n * this.costs[unit].bytes
  }
}
