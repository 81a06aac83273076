// A long Word document is parsed and rendered a piece of its body at a time:
// the renderer parses and builds the whole body in one step otherwise. The
// body is cut between its top-level elements by one scan of the bytes (no
// parse), into pieces of bounded size, preferably where the renderer starts
// a page anyway: before a paragraph that breaks the page before it, after
// one that ends a section or ends in a page break; a table too long for a
// piece is cut between its rows. Each piece becomes a document of its own:
// the original up to the body's start, the piece, the properties of the
// section it ends in, and the original's end.
import { concat } from '../../joinBytes'
import { nextTask } from '../../nextTask'

const LT = 0x3c
const GT = 0x3e
const SLASH = 0x2f
const QUOTE = 0x22
const APOS = 0x27
const BANG = 0x21
const QUESTION = 0x3f

/** A document whose body is no larger than this is one piece. */
export const ONE_PIECE_BYTES = 256 * 1024
/** The first piece: shown with the parsed package, so kept small for the first screen. */
export const FIRST_PIECE_BYTES = 48 * 1024
/** Any later piece. */
export const PIECE_BYTES = 160 * 1024

export interface PieceLimits {
  one: number
  first: number
  other: number
}

// The scan lets the page's thread go when it has held it this long.
const STEP_MS = 30
const LOOK_BYTES = 64 * 1024

const LIMITS: PieceLimits = { one: ONE_PIECE_BYTES, first: FIRST_PIECE_BYTES, other: PIECE_BYTES }

interface Range {
  start: number
  end: number
}

/** A part of a piece: a range of the document's bytes, or bytes of its own (a table's end where the table is cut). */
type PiecePart = Range | { bytes: Uint8Array }

export interface BodyPiece {
  /** The piece's top-level elements (and parts of a table cut between its rows), in order. */
  parts: PiecePart[]
  /** The properties of the section the piece ends in (null: none). */
  section: Range | null
  /** How many section properties stand before the piece in the document. */
  firstSection: number
  /** The piece begins with the rest of a table cut between its rows. */
  inTable: boolean
}

export interface BodyPieces {
  pieces: BodyPiece[]
  source: { bytes: Uint8Array; head: Range; tail: Range }
}

function localName(bytes: Uint8Array, from: number): { name: string; end: number } {
  let end = from
  while (end < bytes.length) {
    const b = bytes[end]
    if (b === 0x20 || b === 0x09 || b === 0x0a || b === 0x0d || b === SLASH || b === GT) break
    end++
  }
  let name = ''
  for (let i = from; i < end && i < from + 64; i++) name += String.fromCharCode(bytes[i])
  return { name: name.slice(name.lastIndexOf(':') + 1), end }
}

// The local names the scan looks for.
const KNOWN_NAMES = ['body', 'sectPr', 'sdt', 'sdtContent', 'tbl', 'tr', 'p', 'pPr', 'pageBreakBefore']

// The local name of the tag whose name begins at `from` when it is one the
// scan looks for, else '': no string is built for each of millions of tags.
function knownName(bytes: Uint8Array, from: number): string {
  let end = from
  let start = from
  while (end < bytes.length) {
    const b = bytes[end]
    if (b === 0x20 || b === 0x09 || b === 0x0a || b === 0x0d || b === SLASH || b === GT) break
    if (b === 0x3a) start = end + 1
    end++
  }
  const length = end - start
  for (const name of KNOWN_NAMES) {
    if (name.length !== length) continue
    let j = 0
    while (j < length && bytes[start + j] === name.charCodeAt(j)) j++
    if (j === length) return name
  }
  return ''
}

function indexOf(bytes: Uint8Array, text: string, from: number, to = bytes.length): number {
  const first = text.charCodeAt(0)
  outer: for (let i = from; i <= to - text.length; i++) {
    if (bytes[i] !== first) continue
    for (let j = 1; j < text.length; j++) if (bytes[i + j] !== text.charCodeAt(j)) continue outer
    return i
  }
  return -1
}

function lastIndexOf(bytes: Uint8Array, text: string, from: number, to: number): number {
  for (let i = to - text.length; i >= from; i--) {
    let j = 0
    while (j < text.length && bytes[i + j] === text.charCodeAt(j)) j++
    if (j === text.length) return i
  }
  return -1
}

// What an on/off property's attributes say: on unless written off.
function isOnAt(bytes: Uint8Array, at: number): boolean {
  const close = indexOf(bytes, '>', at)
  const tag = new TextDecoder().decode(bytes.subarray(at, close < 0 ? bytes.length : close))
  const value = /\bval\s*=\s*["']([^"']*)["']/.exec(tag)?.[1]
  return value === undefined || !['0', 'false', 'off'].includes(value.trim().toLowerCase())
}

// A paragraph that ends in a page break: nothing of its text after it.
function endsInPageBreak(bytes: Uint8Array, start: number, end: number): boolean {
  const br = lastIndexOf(bytes, 'type="page"', start, end)
  return br >= 0 && indexOf(bytes, ':t>', br, end) < 0 && indexOf(bytes, ':t ', br, end) < 0
}

// A table row whose cells go on merging the rows above: no cut before it.
function continuesMerge(bytes: Uint8Array, start: number, end: number): boolean {
  for (let at = indexOf(bytes, 'vMerge', start, end); at >= 0; at = indexOf(bytes, 'vMerge', at + 6, end)) {
    const close = indexOf(bytes, '>', at, end)
    const tag = new TextDecoder().decode(bytes.subarray(at, close < 0 ? end : close))
    if (!/\bval\s*=\s*["']restart["']/.test(tag)) return true
  }
  return false
}

// Elements with nothing but white space between them are one part of a piece.
function onlySpaceBetween(bytes: Uint8Array, from: number, to: number): boolean {
  for (let i = from; i < to; i++) {
    const b = bytes[i]
    if (b !== 0x20 && b !== 0x09 && b !== 0x0a && b !== 0x0d) return false
  }
  return from <= to
}

interface Child extends Range {
  /** The renderer starts a page before it (a paragraph breaking the page before itself). */
  breaksBefore: boolean
  /** The renderer starts a page after it (a paragraph ending a section or in a page break). */
  breaksAfter: boolean
  /** Section properties found before it. */
  sectionsBefore: number
}

// A table among the top-level elements, followed row by row so that one too
// long for a piece is cut between rows.
interface OpenTable {
  start: number
  /** Its start up to its first row (its properties and grid), which every later part begins with. */
  head: Range | null
  /** Where the part of it not yet in a piece begins. */
  from: number
  /** Its end tag, which ends a part cut before its end. */
  end: Uint8Array
}

/**
 * Cuts the body into pieces as the scan finds its top-level elements, one
 * piece open at a time (nothing kept per element): past half the limit, the
 * first place the renderer starts a page ends a piece, and an element that
 * would take it past the limit starts the next (a table, at the row that
 * would).
 */
class PieceCutter {
  readonly pieces: BodyPiece[] = []
  private parts: PiecePart[] = []
  // Where the piece's content begins (-1: none yet), counting a table's head it begins with.
  private start = -1
  private end = 0
  private breaksAfter = false
  private firstSection = 0
  private inTable = false
  private sections = 0
  // Section properties found since the open piece began, and pieces still without theirs.
  private recent: Range[] = []
  private waiting: BodyPiece[] = []

  constructor(
    private readonly bytes: Uint8Array,
    private readonly limits: PieceLimits,
  ) {}

  private get limit(): number {
    return this.pieces.length === 0 ? this.limits.first : this.limits.other
  }

  /** A top-level element other than a table, once its end is known. */
  child(child: Child): void {
    if (this.start >= 0) {
      const size = child.start - this.start
      const pageStarts = this.breaksAfter || child.breaksBefore
      if ((size >= this.limit / 2 && pageStarts) || child.end - this.start > this.limit) this.cut(child.sectionsBefore, child.start)
    }
    this.add(child)
    this.breaksAfter = child.breaksAfter
  }

  /** A top-level table begins. */
  tableStart(table: OpenTable): void {
    if (this.start >= 0 && table.start - this.start >= this.limit / 2 && this.breaksAfter) this.cut(this.sections, table.start)
  }

  /** A row of a top-level table, once its end is known: the piece ends before it when it would go past the limit. */
  row(table: OpenTable, row: Range, continuesMerge: boolean): void {
    const from = this.start >= 0 ? this.start : table.start
    if (table.head === null || continuesMerge || row.end - from <= this.limit) return
    const rowsBefore = row.start > Math.max(table.from, table.head.end)
    if (!rowsBefore) {
      // The table begins with this row in the open piece: the piece ends before the table.
      if (this.start >= 0 && table.from === table.start) this.cut(this.sections, table.start)
      return
    }
    // The table so far ends this piece; its rest begins the next with its head.
    this.add({ start: table.from, end: row.start })
    this.parts.push({ bytes: table.end })
    this.cut(this.sections, row.start)
    this.parts = [{ ...table.head }]
    this.start = row.start - (table.head.end - table.head.start)
    this.inTable = true
    table.from = row.start
  }

  /** A top-level table, once its end is known. */
  tableEnd(table: OpenTable, end: number): void {
    this.add({ start: table.from, end })
    this.breaksAfter = false
  }

  section(range: Range): void {
    this.sections++
    this.recent.push(range)
    for (const piece of this.waiting) piece.section = range
    this.waiting = []
  }

  finish(): BodyPiece[] {
    if (this.start >= 0) this.cut(this.sections, this.end)
    return this.pieces
  }

  private add(range: Range): void {
    if (this.start < 0) this.start = range.start
    this.end = range.end
    const last = this.parts[this.parts.length - 1]
    if (last !== undefined && 'end' in last && onlySpaceBetween(this.bytes, last.end, range.start)) last.end = range.end
    else this.parts.push({ start: range.start, end: range.end })
  }

  // Ends the open piece before `at`, where the next begins with `sectionsBefore` section properties before it.
  private cut(sectionsBefore: number, at: number): void {
    const piece: BodyPiece = {
      parts: this.parts,
      section: this.recent.find((range) => range.start >= at) ?? null,
      firstSection: this.firstSection,
      inTable: this.inTable,
    }
    this.pieces.push(piece)
    if (piece.section === null) this.waiting.push(piece)
    this.recent = this.recent.filter((range) => range.start >= at)
    this.firstSection = sectionsBefore
    this.parts = []
    this.start = -1
    this.inTable = false
  }
}

/**
 * The body's top-level elements and section properties, by one scan handing
 * each to the cutter; null when the part has no body as expected. A content
 * control around top-level elements is no element of its own for the
 * renderer: its content's elements are top-level ones.
 */
async function scanBody(bytes: Uint8Array, cutter: PieceCutter, signal?: AbortSignal): Promise<{ head: Range; tail: Range } | null> {
  // The local names of the open elements down to a paragraph's properties'
  // children; deeper ones are only counted.
  const names: string[] = []
  let depth = 0
  let bodyStart = -1
  let bodyEnd = -1
  // The level top-level elements stand at (deeper inside content controls).
  let childLevel = 2
  // One element's state at a time, written over for the next.
  const open: Child = { start: 0, end: 0, breaksBefore: false, breaksAfter: false, sectionsBefore: 0 }
  let child: Child | null = null
  let table: OpenTable | null = null
  let row = -1
  let sections = 0
  let section = -1
  let i = 0
  let stepStart = performance.now()
  let nextLook = i + LOOK_BYTES
  while (i < bytes.length) {
    if (i >= nextLook) {
      nextLook = i + LOOK_BYTES
      if (performance.now() - stepStart > STEP_MS) {
        await nextTask(signal)
        stepStart = performance.now()
      }
    }
    if (bytes[i] !== LT) {
      i++
      continue
    }
    const next = bytes[i + 1]
    if (next === BANG) {
      // A comment, character data or declaration: passed over whole.
      const comment = bytes[i + 2] === 0x2d && bytes[i + 3] === 0x2d
      const cdata = !comment && bytes[i + 2] === 0x5b
      const close = comment ? indexOf(bytes, '-->', i + 4) : cdata ? indexOf(bytes, ']]>', i + 2) : indexOf(bytes, '>', i + 2)
      if (close < 0) return null
      i = close + (comment || cdata ? 3 : 1)
      continue
    }
    if (next === QUESTION) {
      const close = indexOf(bytes, '?>', i + 2)
      if (close < 0) return null
      i = close + 2
      continue
    }
    const closing = next === SLASH
    // The tag's end, past quoted attribute values.
    let j = i + 1
    let quote = 0
    for (; j < bytes.length; j++) {
      const b = bytes[j]
      if (quote !== 0) {
        if (b === quote) quote = 0
      } else if (b === QUOTE || b === APOS) quote = b
      else if (b === GT) break
    }
    if (j >= bytes.length) return null
    const end = j + 1
    const empty = !closing && bytes[j - 1] === SLASH
    const level = closing ? depth - 1 : depth
    const inProperties = level === childLevel + 2 && names[childLevel] === 'p' && names[childLevel + 1] === 'pPr'
    const name = level <= childLevel + 1 || inProperties ? knownName(bytes, i + (closing ? 2 : 1)) : ''
    if (closing) {
      depth = Math.max(0, depth - 1)
      if (level === 1 && name === 'body') {
        bodyEnd = i
        break
      }
      if (level === childLevel - 1 && childLevel > 2 && name === 'sdtContent') childLevel -= 2
      else if (level === childLevel + 1 && table !== null && row >= 0 && name === 'tr') {
        cutter.row(table, { start: row, end }, continuesMerge(bytes, row, end))
        row = -1
      } else if (level === childLevel && child !== null) {
        if (name === 'p' && !child.breaksAfter) child.breaksAfter = endsInPageBreak(bytes, child.start, end)
        child.end = end
        if (table !== null) cutter.tableEnd(table, end)
        else cutter.child(child)
        child = null
        table = null
      }
      if (section >= 0 && name === 'sectPr' && (inProperties || level === 2)) {
        cutter.section({ start: section, end })
        sections++
        section = -1
      }
    } else {
      if (level === 1 && name === 'body') bodyStart = end
      if (bodyStart >= 0 && level === 2 && name === 'sectPr') {
        if (empty) cutter.section({ start: i, end }), sections++
        else section = i
      } else if (bodyStart >= 0 && level === childLevel && name === 'sdt' && !empty) {
        // Its content's elements are the top-level ones; its properties are passed over.
      } else if (bodyStart >= 0 && level === childLevel + 1 && names[childLevel] === 'sdt' && child === null) {
        if (name === 'sdtContent' && !empty) childLevel += 2
      } else if (bodyStart >= 0 && level === childLevel) {
        child = open
        child.start = i
        child.end = end
        child.breaksBefore = child.breaksAfter = false
        child.sectionsBefore = sections
        if (empty) {
          cutter.child(child)
            child = null
        } else if (name === 'tbl') {
          const qualified = new TextDecoder().decode(bytes.subarray(i + 1, localName(bytes, i + 1).end))
          table = { start: i, head: null, from: i, end: new TextEncoder().encode(`</${qualified}>`) }
          cutter.tableStart(table)
        }
      } else if (table !== null && level === childLevel + 1 && name === 'tr') {
        if (table.head === null) table.head = { start: table.start, end: i }
        row = i
      }
      if (child !== null && inProperties) {
        if (name === 'sectPr') {
          child.breaksAfter = true
          if (empty) cutter.section({ start: i, end }), sections++
          else section = i
        } else if (name === 'pageBreakBefore' && isOnAt(bytes, i)) child.breaksBefore = true
      }
      if (!empty) {
        if (depth < childLevel + 2) names[depth] = name
        depth++
      }
    }
    i = end
  }
  if (bodyStart < 0 || bodyEnd < 0) return null
  return { head: { start: 0, end: bodyStart }, tail: { start: bodyEnd, end: bytes.length } }
}

/**
 * The pieces of a main document's body; null when it is one piece (short, or
 * not laid out as expected: the renderer then gets it as it is). The scan
 * stops where it lets the thread go once `signal` is aborted.
 */
export async function bodyPieces(bytes: Uint8Array, limits: PieceLimits = LIMITS, signal?: AbortSignal): Promise<BodyPieces | null> {
  if (bytes.length <= limits.one) return null
  const cutter = new PieceCutter(bytes, limits)
  const scanned = await scanBody(bytes, cutter, signal)
  if (scanned === null) return null
  const pieces = cutter.finish()
  if (pieces.length < 2) return null
  return { pieces, source: { bytes, head: scanned.head, tail: scanned.tail } }
}

/** A piece as a document of its own: the original's head, the piece, its section's properties, the original's tail. */
export function pieceXml(split: BodyPieces, index: number): Uint8Array {
  const { bytes, head, tail } = split.source
  const piece = split.pieces[index]
  const parts = [bytes.subarray(head.start, head.end), ...piece.parts.map((part) => ('bytes' in part ? part.bytes : bytes.subarray(part.start, part.end)))]
  if (piece.section !== null) parts.push(bytes.subarray(piece.section.start, piece.section.end))
  parts.push(bytes.subarray(tail.start, tail.end))
  return concat(parts)
}
