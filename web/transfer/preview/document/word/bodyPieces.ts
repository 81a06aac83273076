// A long Word document is parsed and rendered a piece of its body at a time:
// the renderer parses and builds the whole body in one step otherwise. The
// body is cut between its top-level elements by one scan of the bytes (no
// parse), into pieces of bounded size, preferably where the renderer starts
// a page anyway: before a paragraph that breaks the page before it, after
// one that ends a section or ends in a page break. Each piece becomes a
// document of its own: the original up to the body's start, the piece, the
// properties of the section it ends in, and the original's end.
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

interface Child extends Range {
  /** The renderer starts a page before it (a paragraph breaking the page before itself). */
  breaksBefore: boolean
  /** The renderer starts a page after it (a paragraph ending a section or in a page break). */
  breaksAfter: boolean
  /** A paragraph that ends a section. */
  endsSection: boolean
}

export interface BodyPieces {
  /** Each piece's range of top-level elements, and the properties of the section it ends in (null: none). */
  pieces: (Range & { section: Range | null })[]
  /** Whether a piece begins a section (the first page of which may have a header of its own). */
  startsSection: boolean[]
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

/**
 * The top-level elements of the body, with the section properties found
 * (a paragraph's own, or the body's last), by one scan; null when the part
 * has no body as expected.
 */
async function scanBody(bytes: Uint8Array, signal?: AbortSignal): Promise<{ head: Range; tail: Range; children: Child[]; sections: Range[] } | null> {
  const children: Child[] = []
  const sections: Range[] = []
  // The local names of the open elements down to a paragraph's properties'
  // children (the document, the body, a paragraph, its properties); deeper
  // ones are only counted.
  const names: string[] = []
  let depth = 0
  let bodyStart = -1
  let bodyEnd = -1
  let child: Child | null = null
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
    const inProperties = level === 4 && names[2] === 'p' && names[3] === 'pPr'
    const name = level < 4 || inProperties ? localName(bytes, i + (closing ? 2 : 1)).name : ''
    if (closing) {
      depth = Math.max(0, depth - 1)
      if (level === 1 && name === 'body') {
        bodyEnd = i
        break
      }
      if (level === 2 && child !== null) {
        if (name === 'p' && !child.breaksAfter) child.breaksAfter = endsInPageBreak(bytes, child.start, end)
        child.end = end
        children.push(child)
        child = null
      }
      if (section >= 0 && name === 'sectPr' && (inProperties || level === 2)) {
        sections.push({ start: section, end })
        section = -1
      }
    } else {
      if (level === 1 && name === 'body') bodyStart = end
      if (bodyStart >= 0 && level === 2) {
        if (name === 'sectPr') {
          if (empty) sections.push({ start: i, end })
          else section = i
        } else {
          child = { start: i, end, breaksBefore: false, breaksAfter: false, endsSection: false }
          if (empty) {
            children.push(child)
            child = null
          }
        }
      }
      if (child !== null && inProperties) {
        if (name === 'sectPr') {
          child.breaksAfter = true
          child.endsSection = true
          if (empty) sections.push({ start: i, end })
          else section = i
        } else if (name === 'pageBreakBefore' && isOnAt(bytes, i)) child.breaksBefore = true
      }
      if (!empty) {
        if (depth < 4) names[depth] = name
        depth++
      }
    }
    i = end
  }
  if (bodyStart < 0 || bodyEnd < 0) return null
  return { head: { start: 0, end: bodyStart }, tail: { start: bodyEnd, end: bytes.length }, children, sections }
}

/**
 * The pieces of a main document's body; null when it is one piece (short, or
 * not laid out as expected: the renderer then gets it as it is). The scan
 * stops where it lets the thread go once `signal` is aborted.
 */
export async function bodyPieces(bytes: Uint8Array, limits: PieceLimits = LIMITS, signal?: AbortSignal): Promise<BodyPieces | null> {
  if (bytes.length <= limits.one) return null
  const scanned = await scanBody(bytes, signal)
  if (scanned === null || scanned.children.length < 2) return null
  const { children, sections } = scanned
  const pieces: BodyPieces['pieces'] = []
  const startsSection: boolean[] = []
  let from = 0
  while (from < children.length) {
    const limit = pieces.length === 0 ? limits.first : limits.other
    const start = children[from].start
    let to = from + 1
    // Past half the limit, the first place the renderer starts a page ends the piece.
    while (to < children.length && children[to].end - start <= limit) {
      const size = children[to].start - start
      if (size >= limit / 2 && (children[to - 1].breaksAfter || children[to].breaksBefore)) break
      to++
    }
    startsSection.push(from === 0 || children[from - 1].endsSection)
    const end = children[to - 1].end
    pieces.push({ start, end, section: sections.find((s) => s.start >= end) ?? null })
    from = to
  }
  if (pieces.length < 2) return null
  return { pieces, startsSection, source: { bytes, head: scanned.head, tail: scanned.tail } }
}

/** A piece as a document of its own: the original's head, the piece, its section's properties, the original's tail. */
export function pieceXml(split: BodyPieces, index: number): Uint8Array {
  const { bytes, head, tail } = split.source
  const piece = split.pieces[index]
  const parts = [bytes.subarray(head.start, head.end), bytes.subarray(piece.start, piece.end)]
  if (piece.section !== null) parts.push(bytes.subarray(piece.section.start, piece.section.end))
  parts.push(bytes.subarray(tail.start, tail.end))
  return concat(parts)
}
