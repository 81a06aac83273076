// The documents the text viewer shows: Markdown rendered and sanitised, other
// text escaped or highlighted. Rendering and highlighting run in a worker
// bounded by the work it does (some inputs would cost them seconds to
// minutes): the characters it lexes and highlights, counted, so that a note
// renders the same on a busy machine as on a quiet one; past that, or for
// code too long to highlight, the text is shown plain. The markup the worker hands
// back is counted (its length, spans and elements) and charged to the
// preview's budget before the sanitiser sees it: a short note can make
// megabytes of markup or a table of a million cells, and sanitising, parsing
// and laying that out all hold the page's thread. A long note is sanitised a
// piece at a time, each piece charged as it is built, the frame asking for
// the next once the ones before are laid out; a part of it that alone passes
// what one step may build shows the note plain.
import { PreviewTooLargeError, type CostUnit, type PreviewBudget } from '../../budget'
import { nextTask } from '../../nextTask'
import { buildSandboxedDocument, buildSlicedDocument, HIGHLIGHT_STYLE, sanitisedPiece } from '../word/sandboxDocument'
import { escapeHtml } from './escapeHtml'
import { DirectionRuns } from './directionRuns'
import { countSpans, countTags, MARKUP_PAST_LIMITS, reopenedElements } from './markupCost'
import { ownMarkup } from './markupParts'
import { markupTurns, parsedTurns } from './paragraphTurns'
import { runInWorker, type MarkupRunner } from './markupWorker'
import type { MarkupJob } from './textMarkup'

/**
 * Highlighting a few hundred KiB of code takes the worker a second or more,
 * and its heap grows by hundreds of MiB on a larger file: code longer than
 * this is shown plain without trying, and a Markdown note's code blocks
 * share as much.
 */
const MAX_HIGHLIGHT_CHARS = 256 * 1024

// No caret stands after a line break that ends a text (it adds no line), and
// a selection ends where a caret can stand last: a text that ends in one is
// shown ending in an empty element of some height, on a line of its own, for
// a select-all or a selection to the end to hold the break.
const END_MARK = '<b></b>'

const SOURCE_STYLE =
  'body{padding:0} pre.source{margin:0;border:0;border-radius:0;min-height:100vh;box-sizing:border-box;padding:16px 20px;white-space:pre;tab-size:4}' +
  'pre.source b{display:inline-block;vertical-align:top;height:1em}'

// Plain text is laid out in blocks of rows that the frame skips while they
// are out of view: one block of 2 MiB holds the page's thread for seconds. A
// line longer than a row is wrapped into rows of at most ROW_CHARS code
// units, and every row is one line of a known height, so a block's height is
// known before it is laid out and only the blocks near the view are: one line
// of megabytes laid out whole holds the page for seconds, or a minute when
// its direction changes at every character.
//
// What the frame copies is the file's own text: a wrapped row ends in an
// empty element whose generated line break is not copied; the engine's copy
// puts a line break at each edge of a block that is neither a float nor
// inline, so the blocks are floats and their rows an inline block; a line's
// own end is its line break, the last row's in a block included (a line
// break that ends a block adds no row). A select-all ends where the laid out
// text ends, and a block skipped out of view is not laid out: the first and
// the last block are always laid out. A text that ends in a line break ends
// in END_MARK, a row high.
const ROW_CHARS = 200
const ROW_PX = 20
const BLOCK_LINES = 500
// What a block may cost to lay out, in Latin characters (0.6-1.1 us each in
// this engine, bench/preview_units.bench.mjs). Text that changes direction
// (Hebrew or Arabic beside Latin) is laid out run by run, 6-17 us a change,
// and more the more changes a block holds; a letter with a combining mark
// 8-13 us: each weighs as many Latin characters.
const BLOCK_WEIGHT = 32 * 1024
const TURN_WEIGHT = 16
const MARK_WEIGHT = 12
const PLAIN_STYLE =
  'body{padding:0} .source{display:flow-root;width:max-content;min-width:100%;min-height:100vh;box-sizing:border-box;padding:16px 20px}' +
  `.source pre{float:left;clear:left;margin:0;border:0;border-radius:0;padding:0;background:none;overflow:visible;white-space:pre;tab-size:4;font-size:13px;line-height:${ROW_PX}px;` +
  `content-visibility:auto;contain-intrinsic-size:auto none auto ${BLOCK_LINES * ROW_PX}px}` +
  // The rows' own block: its lines are as high as its font's rows, whatever the pre's font.
  `.source code{display:inline-block;vertical-align:top;line-height:${ROW_PX}px}` +
  '.source pre:first-child,.source pre:last-child{content-visibility:visible}' +
  // Where a line is wrapped.
  '.source i::before{content:"\\A"}' +
  // After a line break that ends the text.
  `.source b{display:inline-block;vertical-align:top;height:${ROW_PX}px}`

export interface TextDocument {
  html: string
  /** A long Markdown document's body, for the frame to lay out a slice at a time. */
  rest?: Element | null
  /** A Markdown document built a piece at a time: its next piece, sanitised and charged; null at its end. */
  more?: () => Promise<Node | null>
  /** The elements (spans among them) charged for the pieces built so far, before their layout. */
  prepaid?: () => number
  /** True when the markup could not be made (past what the worker may do, or failed) and the text is shown as it is. */
  plain: boolean
}

// The elements the parser built from the markup beyond what was charged with
// it (its tags, and those formatting elements left open that it opens again
// in every block after them, as counted from the tags); and the changes of
// direction in its text, laid out a paragraph at once.
function parsedCost(body: HTMLElement, markup: string): Partial<Record<CostUnit, number>> {
  const beyond = body.getElementsByTagName('*').length - countTags(markup) - reopenedElements(markup)
  return { element: Math.max(0, beyond), documentDirectionChange: parsedTurns(body) }
}

type Charges = [CostUnit, number][]

function release(budget: PreviewBudget, charged: Charges): void {
  for (const [unit, n] of charged) budget.release(unit, n)
}

// Elements of the page among what was charged (a span is one).
const elementsIn = (charged: Charges) => charged.reduce((sum, [unit, n]) => (unit === 'element' || unit === 'span' ? sum + n : sum), 0)

// Builds with what the parser made of the markup beyond its tags charged as
// one step, before the sanitiser walks it; what was charged, given back if
// the build fails.
function withParsedCost<T>(markup: string, budget: PreviewBudget, build: (parsed: (body: HTMLElement) => void) => T): { built: T; charged: Charges } {
  let charged: Charges = []
  const parsed = (body: HTMLElement) => {
    const cost = parsedCost(body, markup)
    budget.requireStep(cost, 'elements and changes of direction of the markup')
    charged = Object.entries(cost) as Charges
  }
  try {
    const built = build(parsed)
    return { built, charged }
  } catch (error) {
    release(budget, charged)
    throw error
  }
}

export function markdownDocument(markup: string, budget?: PreviewBudget): { html: string; rest: Element | null } {
  if (!budget) return buildSlicedDocument(markup, { extraStyle: HIGHLIGHT_STYLE })
  return withParsedCost(markup, budget, (parsed) => buildSlicedDocument(markup, { extraStyle: HIGHLIGHT_STYLE, budget, parsed })).built
}

export function sourceDocument(markup: string): string {
  return buildSandboxedDocument('<pre class="source"><code class="hljs">' + markup + '</code></pre>', {
    extraStyle: HIGHLIGHT_STYLE + SOURCE_STYLE,
  })
}

// Rows end between grapheme clusters (a letter and its marks, an emoji and
// its skin tone, a flag's pair, a joined emoji sequence, a Hangul syllable's
// jamo, a conjunct): the engine's segmenter says where. A cluster longer
// than a row is cut anyway, between code points: a letter carrying a
// million marks is one cluster.
const graphemes = typeof Intl.Segmenter === 'function' ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null

// Without a segmenter a row never ends before a combining mark, a joiner or
// a variation selector, nor between the halves of a surrogate pair.
const CLINGS_TO_PREVIOUS = /^[\p{M}\u200c\u200d\ufe00-\ufe0f\udc00-\udfff]/u

const isLowSurrogate = (code: number) => code >= 0xdc00 && code <= 0xdfff
const ALL_MARKS = /^\p{M}*$/u

// Characters that are a cluster of their own whatever stands beside them,
// but for marks and joiners after them: Latin, Greek and Cyrillic letters,
// kana, ideographs and Hangul syllables.
const standsAlone = (code: number) =>
  code < 0x300 ||
  (code >= 0x370 && code <= 0x482) ||
  (code >= 0x48a && code <= 0x52f) ||
  (code >= 0x3041 && code <= 0x3096) ||
  (code >= 0x30a1 && code <= 0x30fa) ||
  (code >= 0x3400 && code <= 0x4dbf) ||
  (code >= 0x4e00 && code <= 0x9fff) ||
  (code >= 0xac00 && code <= 0xd7a3)

// Where a row that starts at `at` (where a cluster starts, or where one too
// long was cut) ends.
export function rowEnd(line: string, at: number): number {
  const cut = at + ROW_CHARS
  if (line.length <= cut) return line.length
  if (standsAlone(line.charCodeAt(cut - 1)) && standsAlone(line.charCodeAt(cut))) return cut
  let end = at
  // Marks alone, up to the code point after the cut: one cluster (marks
  // after a cluster's start are in it), cut at once.
  if (ALL_MARKS.test(line.slice(at, cut + 1))) return isLowSurrogate(line.charCodeAt(cut)) ? cut - 1 : cut
  if (graphemes) {
    // Whether a cluster starts at `cut` depends on what comes before it in
    // the cluster and on the code point at it: the row and that point are
    // all the segmenter needs to see.
    end = at + graphemes.segment(line.slice(at, cut + 2)).containing(ROW_CHARS)!.index
  } else {
    for (end = cut; end > at && CLINGS_TO_PREVIOUS.test(line.slice(end, end + 1)); end--);
  }
  if (end > at) return end
  return isLowSurrogate(line.charCodeAt(cut)) ? cut - 1 : cut
}

const MARKS = /\p{M}/gu
const BEYOND_LATIN_MARKS = /[^\u0000-\u02ff]/
const NEEDS_ESCAPE = /[&<>]/
const EMPTY_LINES = /\n+/y

// The engine keeps a text in one byte a character while all of it is
// Latin-1, else in two, in every copy it makes (the document handed to the
// frame, the frame's text): 2 MiB of Hebrew and Latin grew the page by 34 MiB
// where 2 MiB of ASCII grew it by 7. Such a text's markup is charged twice.
const WIDER_THAN_LATIN1 = /[^\u0000-\u00ff]/

// A text with nothing past U+02FF has no combining marks and no right-to-left
// letters, and each of its characters is a cluster of its own: its rows end
// every ROW_CHARS, and a line of a row is copied into its block as it is.
const BEYOND_SIMPLE = /[^\u0000-\u02ff]/

/** Rows of text built into blocks between two lets go of the page's thread. */
export const ROWS_PER_TASK = 64 * 1024

interface BlockWork {
  /** Lets the page's thread go until the next task. */
  pause: () => Promise<void>
  /** Charges the rows built since the last call, as one step of the page's thread. */
  rows: (count: number) => void
}

/**
 * The text's blocks of rows, in one pass over it, ROWS_PER_TASK rows a task:
 * each row's weight (what it costs to lay out, in Latin characters: its
 * characters, its changes of direction from the end of the row before, its
 * combining marks) decides where a block ends, after BLOCK_LINES rows or
 * BLOCK_WEIGHT, whichever comes first. A run of empty lines costs a
 * comparison, whatever their number; a short line of simple text an index
 * search.
 */
async function plainBlocks(text: string, work: BlockWork): Promise<{ blocks: string[]; turns: number; elements: number }> {
  const simple = !BEYOND_SIMPLE.test(text)
  const blocks: string[] = []
  let block = ''
  // Where the lines not yet copied into the block start (-1: none).
  let copyFrom = -1
  let rows = 0
  let weight = 0
  // The block's last row ends inside its line: the next row in the block starts after a break.
  let wrapped = false
  let turns = 0
  // Elements among the rows: a break where a line is wrapped, the one after a line break ending the text.
  let elements = 0
  // Rows built (a run of empty lines counts one a block), and those charged.
  let built = 0
  let charged = 0
  const charge = () => {
    work.rows(built - charged)
    charged = built
  }
  const runs = new DirectionRuns()
  const copyTo = (end: number) => {
    if (copyFrom < 0) return
    const lines = text.slice(copyFrom, end)
    block += NEEDS_ESCAPE.test(lines) ? escapeHtml(lines) : lines
    copyFrom = -1
  }
  const endBlock = (end: number, lastBlock = false) => {
    copyTo(end)
    if (lastBlock && text.endsWith('\n')) {
      block += END_MARK
      elements++
    }
    // Until it is laid out, a block cut short is as high as its rows.
    const height = rows < BLOCK_LINES && !lastBlock ? ` style="contain-intrinsic-size:auto none auto ${rows * ROW_PX}px"` : ''
    blocks.push(`<pre${height}><code class="hljs">` + block + '</code></pre>')
    block = ''
    rows = weight = 0
    wrapped = false
  }
  for (let start = 0; start <= text.length; ) {
    if (built - charged >= ROWS_PER_TASK) {
      charge()
      await work.pause()
    }
    let lineEnd = text.indexOf('\n', start)
    const lastLine = lineEnd < 0
    if (lastLine) lineEnd = text.length
    const length = lineEnd - start
    if (simple && length <= ROW_CHARS && (length > 0 || lastLine)) {
      // A row of its own, copied with its line break.
      if (rows === BLOCK_LINES || (rows > 0 && weight + length + 1 > BLOCK_WEIGHT)) endBlock(start)
      if (copyFrom < 0) copyFrom = start
      rows++
      built++
      weight += length + 1
      wrapped = false
    } else if (length === 0 && !lastLine) {
      copyTo(start)
      // A run of empty lines, a block's room at a time.
      EMPTY_LINES.lastIndex = start
      let empty = EMPTY_LINES.exec(text)![0].length
      lineEnd = start + empty - 1
      while (empty > 0) {
        if (rows === BLOCK_LINES || weight === BLOCK_WEIGHT) endBlock(start)
        const taken = Math.min(empty, BLOCK_LINES - rows, BLOCK_WEIGHT - weight)
        block += '\n'.repeat(taken)
        rows += taken
        built++
        weight += taken
        empty -= taken
      }
      wrapped = false
    } else if (length === 0) {
      if (rows === BLOCK_LINES || (rows > 0 && weight + 1 > BLOCK_WEIGHT)) endBlock(start)
      rows++
      built++
      weight++
      wrapped = false
    } else {
      copyTo(start)
      const line = text.slice(start, lineEnd)
      for (let at = 0; at < line.length; ) {
        const end = simple ? Math.min(line.length, at + ROW_CHARS) : rowEnd(line, at)
        const row = line.slice(at, end)
        let rowWeight = row.length + 1
        if (!simple) {
          const before = runs.turns
          runs.addText(row)
          const rowTurns = runs.turns - before
          // Combining marks start at U+0300: rows below it are not searched for them.
          const marksPossible = BEYOND_LATIN_MARKS.test(row)
          // Code units of marks (a mark past the first plane counts twice, which errs high).
          const marks = marksPossible ? row.length - row.replace(MARKS, '').length : 0
          rowWeight += TURN_WEIGHT * rowTurns + MARK_WEIGHT * marks
          turns += rowTurns
        }
        if (rows === BLOCK_LINES || (rows > 0 && weight + rowWeight > BLOCK_WEIGHT)) endBlock(start)
        if (wrapped) {
          block += '<i></i>'
          elements++
        }
        block += NEEDS_ESCAPE.test(row) ? escapeHtml(row) : row
        rows++
        built++
        weight += rowWeight
        at = end
        wrapped = at < line.length
        if (!wrapped && !lastLine) block += '\n'
      }
    }
    start = lineEnd + 1
  }
  endBlock(text.length, true)
  charge()
  return { blocks, turns, elements }
}

/**
 * Text shown as it is, without the worker: escaping is linear, and the markup
 * is the text, two elements a block, one where a line is wrapped and one
 * after a line break that ends the text. Its rows are built a task's worth at
 * a time, each charged as a step; its markup is charged like any markup. Only
 * a text past what the preview may show at all is refused as too large.
 */
async function plainDocument(text: string, budget: PreviewBudget, pause: () => Promise<void>): Promise<string> {
  const { blocks, turns, elements } = await plainBlocks(text, { pause, rows: (count) => budget.requireStep({ textRow: count }, 'rows of text') })
  const markup = blocks.join('')
  budget.require('markupByte', WIDER_THAN_LATIN1.test(text) ? 2 * markup.length : markup.length, 'characters of text')
  budget.require('element', 1 + 2 * blocks.length + elements, 'blocks of text')
  budget.require('directionChange', turns, 'changes of direction')
  return buildSandboxedDocument('<div class="source">' + markup + '</div>', { extraStyle: HIGHLIGHT_STYLE + PLAIN_STYLE, ownMarkup: true })
}

// Highlighted code is one block, laid out whole: a line longer than a block
// of plain text (minified code) is shown plain, a block of rows at a time.
function hasLineLongerThan(text: string, chars: number): boolean {
  for (let start = 0; start < text.length; ) {
    const end = text.indexOf('\n', start)
    if ((end < 0 ? text.length : end) - start > chars) return true
    if (end < 0) return false
    start = end + 1
  }
  return false
}

/** What markup costs before it is parsed: its length, spans and other elements. */
function markupCosts(markup: string): Charges {
  const spans = countSpans(markup)
  return [
    ['markupByte', markup.length],
    ['span', spans],
    ['element', countTags(markup) - spans + reopenedElements(markup)],
  ]
}

// The page's thread sanitises and parses markup in one go: the units share
// one step's room, each taking its part of it.
const shareOf = (costs: Charges, budget: PreviewBudget) =>
  costs.reduce((sum, [unit, count]) => sum + (count === 0 ? 0 : count / budget.room(unit)), 0)

/**
 * Charges markup's costs, all or none: what was charged, or null when they
 * do not fit what the preview has left as one step.
 */
function chargeMarkup(costs: Charges, budget: PreviewBudget): Charges | null {
  if (shareOf(costs, budget) > 1) return null
  const charged: Charges = []
  for (const [unit, count] of costs) {
    if (!budget.charge(unit, count)) {
      release(budget, charged)
      return null
    }
    charged.push([unit, count])
  }
  return charged
}

/**
 * What one piece of a long note may cost to sanitise and parse, as a share
 * of what one step may: the page's thread is held for one piece at a time
 * (an eighth of a step held it for 100-370 ms in the window's engine on a
 * busy machine, several times what the units say).
 */
const PIECE_SHARE = 1 / 32

interface NotePiece {
  markup: string
  costs: Charges
}

/**
 * A note's parts (each parsed alike apart or with the others) joined into
 * pieces of up to PIECE_SHARE of a step, a larger part a piece of its own;
 * null when one part alone passes what one step may build, its markup or the
 * changes of direction of its text (laid out a paragraph at once).
 */
function notePieces(parts: readonly string[], budget: PreviewBudget): NotePiece[] | null {
  const pieces: NotePiece[] = []
  let markup: string[] = []
  let costs: Charges = []
  let share = 0
  const end = () => {
    if (markup.length > 0) pieces.push({ markup: markup.join(''), costs })
    markup = []
    costs = []
    share = 0
  }
  for (const whole of parts) {
    const markupShare = shareOf(markupCosts(whole), budget)
    const turnShare = markupTurns(whole) / budget.room('documentDirectionChange')
    if (markupShare > 1 || turnShare > 1) return null
    const partShare = markupShare + turnShare
    if (share > 0 && share + partShare > PIECE_SHARE) end()
    // A part that goes on inside elements the part before left open does so
    // without its start tags in the same piece.
    const part = markup.length > 0 ? ownMarkup(whole) : whole
    const partCosts = markupCosts(part)
    markup.push(part)
    costs = costs.length === 0 ? partCosts : costs.map(([unit, n], i) => [unit, n + partCosts[i][1]])
    share += partShare
  }
  end()
  return pieces
}

/**
 * A note's document, its first piece sanitised now and the rest asked for
 * by the frame a piece at a time; null when the first piece does not fit
 * (nothing of it stays charged).
 */
function pieceByPiece(pieces: NotePiece[], budget: PreviewBudget): TextDocument | null {
  const [first] = pieces
  let built: ChargedBuild<{ html: string; rest: Element | null }> | null
  try {
    const sliced = pieces.length > 1
    built = chargedBuild(first, budget, (parsed) => buildSlicedDocument(first.markup, { extraStyle: HIGHLIGHT_STYLE, budget, parsed, sliced }))
  } catch (error) {
    // Tables whose grid the page has no room for.
    if (!(error instanceof PreviewTooLargeError)) throw error
    return null
  }
  if (!built) return null
  let prepaid = built.elements
  // Each piece is let go once built.
  const rest = pieces.slice(1)
  const more = async (): Promise<Node | null> => {
    const piece = rest.shift()
    if (!piece) return null
    const next = chargedBuild(piece, budget, (parsed) => sanitisedPiece(piece.markup, { budget, parsed }))
    if (!next) throw new PreviewTooLargeError('markup of the rest of the note')
    prepaid += next.elements
    return next.built
  }
  return { ...built.built, plain: false, more: rest.length > 0 ? more : undefined, prepaid: () => prepaid }
}

interface ChargedBuild<T> {
  built: T
  /** The page's elements charged for it (spans among them). */
  elements: number
}

/**
 * A piece built with its markup charged first and what its parse makes after;
 * null when its markup does not fit, and nothing of it stays charged when the
 * build fails.
 */
function chargedBuild<T>(piece: NotePiece, budget: PreviewBudget, build: (parsed: (body: HTMLElement) => void) => T): ChargedBuild<T> | null {
  const charged = chargeMarkup(piece.costs, budget)
  if (!charged) return null
  try {
    const built = withParsedCost(piece.markup, budget, build)
    return { built: built.built, elements: elementsIn(charged) + elementsIn(built.charged) }
  } catch (error) {
    release(budget, charged)
    throw error
  }
}

/**
 * The performance measures a markup job leaves: how long the page waited for
 * it, and how it ended; a job that ended with markup tells the characters
 * handed to the page (`detail.characters`).
 */
export const MARKUP_READY = 'preview markup ready'
export const MARKUP_FAILED = 'preview markup failed'

function timed(name: string, start: number, detail?: { characters: number }): void {
  try {
    performance.measure(name, { start, detail })
  } catch {
    // An engine without such measures: nothing is recorded.
  }
}

/**
 * The job's document: its markup from the runner, charged to the budget, or
 * the text plain when the runner fails (past what it may do) or its markup does not fit.
 * `closed` ends the runner early (the viewer went away). The pictures a
 * Markdown document shows are charged to the same budget.
 */
export async function textDocument(
  job: MarkupJob,
  { budget, run = runInWorker, closed, pause = nextTask }: { budget: PreviewBudget; run?: MarkupRunner; closed?: AbortSignal; pause?: () => Promise<void> },
): Promise<TextDocument> {
  const plain = async (note: boolean): Promise<TextDocument> => ({ html: await plainDocument(job.text, budget, pause), plain: note })
  if (job.kind === 'source' && !job.language) return plain(false)
  if (job.kind === 'source' && (job.text.length > MAX_HIGHLIGHT_CHARS || hasLineLongerThan(job.text, BLOCK_WEIGHT))) return plain(true)
  // The worker ends the job itself past what it may do; the page stops it
  // only when the viewer goes away.
  const stop = new AbortController()
  const onClosed = () => stop.abort(closed!.reason)
  if (closed?.aborted) onClosed()
  else closed?.addEventListener('abort', onClosed, { once: true })
  // The worker keeps within what the budget has room for, so that markup past
  // it is never copied to the page.
  const limits = { highlightChars: MAX_HIGHLIGHT_CHARS, spans: budget.room('span'), length: budget.room('markupByte') }
  let markup: string | string[]
  const started = performance.now()
  try {
    markup = await run({ ...job, limits }, stop.signal)
  } catch (error) {
    if (closed?.aborted) throw error
    timed(MARKUP_FAILED, started)
    if (!String(error).includes(MARKUP_PAST_LIMITS)) console.warn('[preview] 文本渲染失败，以纯文本显示：', error)
    return plain(true)
  } finally {
    closed?.removeEventListener('abort', onClosed)
    stop.abort()
  }
  const parts = typeof markup === 'string' ? [markup] : markup.length > 0 ? markup : ['']
  const characters = parts.reduce((sum, part) => sum + part.length, 0)
  timed(MARKUP_READY, started, { characters })
  // Markup past its own room is not even scanned.
  if (!budget.fits('markupByte', characters)) return plain(true)
  if (job.kind === 'source') {
    const source = parts.join('') + (job.text.endsWith('\n') ? END_MARK : '')
    if (!chargeMarkup(markupCosts(source), budget)) return plain(true)
    return { html: sourceDocument(source), plain: false }
  }
  const pieces = notePieces(parts, budget)
  return (pieces && pieces.length > 0 && pieceByPiece(pieces, budget)) || plain(true)
}
