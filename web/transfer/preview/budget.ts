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
  /** A change of direction in plain text (Hebrew or Arabic beside Latin): the engine lays out each run apart. */
  | 'directionChange'

/**
 * What one unit costs the page process: bytes it grows by, and microseconds
 * of the page's thread. Measured in this engine with
 * bench/preview_units.bench.mjs (the slope of the page's peak growth and of
 * its busy time between two counts, on a loaded 8-core machine), rounded up:
 * cell 5.2 KB / 66 us, span 3.2 KB / 32 us, element 3.3 KB / 13 us as markup
 * and 4.6 KB / 22 us as an SVG <use> copy (the larger is kept), a picture's
 * pixel 4 B shown in a frame (5 B in the document viewers: six 25-megapixel
 * pictures grew the page by 752 MiB) and 15 B / 0.025 us decoded in the page
 * on its own, a drawn canvas pixel 4 B, page element 4.9 KB / 38 us, XML byte
 * parsed 18 B / 0.053 us, a character of markup in a frame 14 B / 0.12 us (an
 * element's cost through the sanitiser and the frame, 3.4 KB / 16 us, is
 * within the element's), a PDF object opened by pdf.js 1.0 KB (100,000
 * objects more in a 1,000-page file grew the page by 96 MiB more) and a page
 * about as much again (100,000 small pages: 226 MiB, opening a small PDF 69).
 * The spreadsheet reader's XML element is not measured apart: its cost shows
 * in the whole sheet's figure. Plain text laid out in rows: a Latin character
 * 7-20 B, one that changes direction (Hebrew and Latin alternating) 57-124 B,
 * so a change of direction is charged 60 B beyond its character's markup.
 */
export interface UnitCost {
  bytes: number
  micros: number
}

export const UNIT_COSTS: Record<CostUnit, UnitCost> = {
  cell: { bytes: 5_200, micros: 66 },
  span: { bytes: 3_200, micros: 32 },
  element: { bytes: 4_700, micros: 23 },
  pixel: { bytes: 5, micros: 0.025 },
  page: { bytes: 4_900, micros: 38 },
  xmlByte: { bytes: 18, micros: 0.055 },
  xmlElement: { bytes: 100, micros: 0.5 },
  markupByte: { bytes: 14, micros: 0.12 },
  // In pdf.js's worker, off the page's thread.
  pdfObject: { bytes: 1_000, micros: 0 },
  // Laid out a block of rows at a time, never all in one step: the plain
  // text viewer ends a block by its changes of direction.
  directionChange: { bytes: 60, micros: 0 },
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
  return { cell: 0, span: 0, element: 0, pixel: 0, page: 0, xmlByte: 0, xmlElement: 0, markupByte: 0, pdfObject: 0, directionChange: 0 }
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
