// A long document is laid out a slice at a time: laying out one of a few
// megabytes holds the page's thread for seconds (0.6-1.1 us a character in
// this engine, more for elements), and the frame shares the page's thread.
// The frame's document starts with its head only; its body is filled from a
// detached tree, one slice appended per task, each laid out at once and
// timed, the next one sized from what the last cost. Past the layout budget
// (time laid out, or growth beyond what was charged before layout) the rest
// is not shown and a note says so.
import { PreviewTooLargeError, type CostUnit, type PreviewBudget } from '../budget'
import { nextTask } from '../nextTask'
import { GOES_ON } from './text/markupParts'

/** What a character costs to lay out against an element (13-23 us each, as markup). */
export const ELEMENT_WEIGHT = 16
/** The first slice: about the first screen of ordinary text, shown as soon as the frame is there. */
export const FIRST_SLICE_WEIGHT = 24 * 1024
/** What one slice should hold the page's thread for. */
export const SLICE_TARGET_MS = 40
const MIN_SLICE_WEIGHT = 2 * 1024
const MAX_SLICE_WEIGHT = 512 * 1024

/** The weight of a node: its characters, and its elements at ELEMENT_WEIGHT each. */
export function weightOf(node: Node): number {
  if (node.nodeType === 3) return (node as Text).data.length
  if (node.nodeType !== 1) return 0
  const element = node as Element
  return (element.textContent?.length ?? 0) + ELEMENT_WEIGHT * (1 + element.getElementsByTagName('*').length)
}

/**
 * Marks an element of a later piece that goes on from the last element of
 * the same name laid out before it (a page, a table cut between pieces): its
 * children join that element, it is not laid out itself.
 */
export const JOINS_ATTRIBUTE = 'data-hb-joins'

// The element laid out before that a joining element goes on from, if any:
// style rules a piece brings (written before its elements) stand between.
function joinedTarget(child: Node, target: Node): Element | null {
  if (child.nodeType !== 1 || !(child as Element).hasAttribute(JOINS_ATTRIBUTE)) return null
  let last = (target as Element).lastElementChild ?? null
  while (last !== null && last.nodeName === 'STYLE' && child.nodeName !== 'STYLE') last = last.previousElementSibling
  return last !== null && last.nodeName === child.nodeName ? last : null
}

/**
 * Takes a detached tree's content in slices, in document order: a node that
 * does not fit what is left of a slice goes whole into the next one, or, when
 * larger than a slice, is split: an empty copy of it is appended, and its
 * children follow into that copy. An element marked as joining goes on in
 * the last element laid out before it. Nodes move (adopted into the
 * target's document); the source is left empty.
 */
export class SliceCursor {
  // Each open node of the source and the copy in the target its children go to.
  private readonly open: { source: Node; target: Node }[] = []

  constructor(source: Node, target: Node) {
    this.open.push({ source, target })
    // A piece that goes on inside the elements the piece before left open
    // (the last element at each depth of the target) starts with marked
    // copies of them: what they hold goes into those elements.
    for (let first = source.firstChild; first?.nodeType === 1 && (first as Element).hasAttribute(GOES_ON); first = source.firstChild) {
      const inside = target.lastChild
      if (inside?.nodeType !== 1) break
      source.removeChild(first)
      this.open.push({ source: first, target: inside })
      source = first
      target = inside
    }
  }

  get done(): boolean {
    return this.open.length === 0
  }

  /** Moves up to about `limit` of weight into the target; returns the weight, elements, characters and paragraphs moved. */
  next(limit: number): { weight: number; elements: number; characters: number; paragraphs: number } {
    let weight = 0
    let elements = 0
    let characters = 0
    let paragraphs = 0
    while (this.open.length > 0) {
      const { source, target } = this.open[this.open.length - 1]
      const child = source.firstChild
      if (child === null) {
        this.open.pop()
        continue
      }
      const joined = joinedTarget(child, target)
      if (joined !== null) {
        source.removeChild(child)
        this.open.push({ source: child, target: joined })
        continue
      }
      if (child.nodeType === 1) (child as Element).removeAttribute(JOINS_ATTRIBUTE)
      const w = weightOf(child)
      const room = limit - weight
      if (w > room && child.nodeType === 1 && child.firstChild !== null) {
        // Too large for what is left: the copy goes now, its children after.
        const copy = target.ownerDocument!.importNode(child, false)
        target.appendChild(copy)
        source.removeChild(child)
        weight += ELEMENT_WEIGHT
        elements++
        if (copy.nodeName === 'P') paragraphs++
        this.open.push({ source: child, target: copy })
        continue
      }
      // A slice ends before a node that does not fit, unless it is the first.
      if (w > room && weight > 0) break
      target.appendChild(target.ownerDocument!.adoptNode(child))
      weight += w
      characters += child.textContent?.length ?? 0
      if (child.nodeType === 1) {
        elements += 1 + (child as Element).getElementsByTagName('*').length
        paragraphs += (child.nodeName === 'P' ? 1 : 0) + (child as Element).getElementsByTagName('p').length
      }
    }
    return { weight, elements, characters, paragraphs }
  }

  /** Lets the rest of the source go. */
  drop(): void {
    for (const { source } of this.open) while (source.firstChild) source.removeChild(source.firstChild)
    this.open.length = 0
  }
}

export interface SliceLimits {
  /** Most the slices may hold the page's thread for, all together. */
  layoutMs: number
  /**
   * Growth the slices may bring, in bytes: called with each slice's elements,
   * characters and paragraphs as it is laid out; false when it is past the budget (the
   * slice is shown, and no more after it).
   */
  grow: (elements: number, characters: number, paragraphs: number) => boolean
}

export interface SliceRun {
  /** How the slices went: all shown, cut short with the note, or stopped (the frame went away). */
  outcome: 'shown' | 'cut' | 'stopped'
  slices: number
  layoutMs: number
  /** The longest any one slice held the thread. */
  longestMs: number
}

export interface SliceOptions {
  limits: SliceLimits
  /** Builds the note that ends a document cut short, in the frame's document. */
  note: (doc: Document) => Element
  signal?: AbortSignal
  /** Lets the page's thread go until the next task (a timer by default). */
  pause?: () => Promise<void>
  now?: () => number
  /** Called after each slice is laid out. */
  onSlice?: (run: SliceRun) => void
  /**
   * A document built a piece at a time: its next piece (sanitised and
   * charged), asked for once the ones before are laid out; null at its end.
   * One that fails, or has no room left in the budget, cuts the document short.
   */
  more?: () => Promise<Node | null>
}

/**
 * Appends the source's content into `body` (of the frame's document), a
 * slice per task: the first at once, each laid out before the thread is let
 * go, and measured.
 */
export async function appendSlices(source: Node, body: HTMLElement, options: SliceOptions): Promise<SliceRun> {
  const { limits, signal, pause = nextTask, now = () => performance.now() } = options
  let cursor = new SliceCursor(source, body)
  const run: SliceRun = { outcome: 'shown', slices: 0, layoutMs: 0, longestMs: 0 }
  const stopped = () => signal?.aborted || !body.isConnected
  const cut = (): SliceRun => {
    cursor.drop()
    body.appendChild(options.note(body.ownerDocument))
    return { ...run, outcome: 'cut' }
  }
  // Milliseconds a unit of weight cost in the slices so far.
  let rate = 0
  let limit = FIRST_SLICE_WEIGHT
  try {
    for (;;) {
      if (stopped()) return { ...run, outcome: 'stopped' }
      if (cursor.done) {
        if (!options.more) break
        let piece: Node | null
        try {
          piece = await options.more()
        } catch (error) {
          if (stopped()) return { ...run, outcome: 'stopped' }
          if (!(error instanceof PreviewTooLargeError)) console.warn('[preview] 文档其余部分无法显示：', error)
          return cut()
        }
        if (piece === null) break
        // The piece was built in this task: its layout starts in the next.
        await pause()
        if (stopped()) return { ...run, outcome: 'stopped' }
        cursor = new SliceCursor(piece, body)
        continue
      }
      const start = now()
      const slice = cursor.next(limit)
      // Laid out now, in this task, so that its time is what it costs.
      void body.offsetHeight
      const ms = Math.max(0, now() - start)
      run.slices++
      run.layoutMs += ms
      run.longestMs = Math.max(run.longestMs, ms)
      if (slice.weight > 0) {
        const sliceRate = ms / slice.weight
        rate = rate === 0 ? sliceRate : 0.5 * rate + 0.5 * sliceRate
      }
      limit = rate > 0 ? Math.round(Math.min(MAX_SLICE_WEIGHT, Math.max(MIN_SLICE_WEIGHT, SLICE_TARGET_MS / rate))) : limit
      const grew = limits.grow(slice.elements, slice.characters, slice.paragraphs)
      options.onSlice?.(run)
      if (cursor.done && !options.more) break
      if (!grew || run.layoutMs >= limits.layoutMs) return cut()
      await pause()
    }
    return run
  } finally {
    cursor.drop()
  }
}

/** What the slices of one document may hold the page's thread for, all together. */
export const LAYOUT_LIMIT_MS = 20_000

/**
 * The limits of a document's slices: the layout time, and the budget's room
 * for elements beyond the `prepaid` ones charged before layout (the counts the
 * document was built from; for one built a piece at a time, those of the
 * pieces built so far). Characters are charged before layout as markup or
 * XML, which is never less than its text.
 */
export function sliceLimits(budget: PreviewBudget, prepaid: number | (() => number)): SliceLimits {
  let laidOut = 0
  let charged = 0
  return {
    layoutMs: LAYOUT_LIMIT_MS,
    grow: (elements) => {
      laidOut += elements
      const beyond = laidOut - (typeof prepaid === 'number' ? prepaid : prepaid()) - charged
      if (beyond <= 0) return true
      charged += beyond
      return budget.charge('element', beyond)
    },
  }
}

/**
 * The limits of a document built a piece at a time whose later pieces are
 * charged as they are laid out, past the `prepaid` elements and characters
 * (its first piece's, charged with the document): each element at
 * `element`, each character at `character`, and each paragraph (a block
 * the page lays out lines in) at `paragraph` beside its elements.
 */
export function shownLimits(
  budget: PreviewBudget,
  prepaid: { elements: number; characters: number; paragraphs?: number },
  units: { element: CostUnit; character: CostUnit; paragraph?: CostUnit },
): SliceLimits {
  const counts = [-prepaid.elements, -prepaid.characters, -(prepaid.paragraphs ?? 0)]
  const kinds = [units.element, units.character, units.paragraph]
  return {
    layoutMs: LAYOUT_LIMIT_MS,
    grow: (...more) => {
      const step: Partial<Record<CostUnit, number>> = {}
      kinds.forEach((unit, i) => {
        if (unit !== undefined) step[unit] = (step[unit] ?? 0) + Math.max(0, counts[i] + more[i]) - Math.max(0, counts[i])
        counts[i] += more[i]
      })
      if (!budget.fitsStep(step)) return false
      budget.requireStep(step, 'laid out')
      return true
    },
  }
}
