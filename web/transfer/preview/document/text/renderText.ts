// The documents the text viewer shows: Markdown rendered and sanitised, other
// text escaped or highlighted. Rendering and highlighting run in a worker with
// a deadline (some inputs cost them seconds to minutes); past it, or for code
// too long to highlight, the text is shown plain. The markup the worker hands
// back is counted (its length, spans and elements) and charged to the
// preview's budget before the sanitiser sees it: a short note can make
// megabytes of markup or a table of a million cells, and sanitising, parsing
// and laying that out all hold the page's thread. Past the budget the text is
// shown plain.
import { PreviewTooLargeError, type CostUnit, type PreviewBudget } from '../../budget'
import { buildSandboxedDocument, buildSlicedDocument, HIGHLIGHT_STYLE } from '../word/sandboxDocument'
import { escapeHtml } from './escapeHtml'
import { countDirectionChanges, DirectionRuns } from './directionRuns'
import { countSpans, countTags, MARKUP_PAST_LIMITS, reopenedElements } from './markupCost'
import { runInWorker, type MarkupRunner } from './markupWorker'
import type { MarkupJob } from './textMarkup'

/** How long the page waits for a text preview's markup before showing the text plain. */
export const MARKUP_DEADLINE_MS = 3000
/**
 * And as much again for each MiB of text: ordinary notes take time in
 * proportion to their length (a 1 MB changelog about 1.3 s in the window's
 * engine, several times that while the machine is busy), hostile ones far
 * more.
 */
export const markupDeadline = (length: number) => MARKUP_DEADLINE_MS * (1 + length / (1024 * 1024))
/**
 * Highlighting gets through a few hundred KiB of code before the deadline, and
 * the worker's heap grows by hundreds of MiB on a larger file meanwhile: code
 * longer than this is shown plain without trying, and a Markdown note's code
 * blocks share as much.
 */
const MAX_HIGHLIGHT_CHARS = 256 * 1024

const SOURCE_STYLE =
  'body{padding:0} pre.source{margin:0;border:0;border-radius:0;min-height:100vh;box-sizing:border-box;padding:16px 20px;white-space:pre;tab-size:4}'

// Plain text is laid out in blocks of rows that the frame skips while they
// are out of view: one block of 2 MiB holds the page's thread for seconds. A
// line longer than a row is wrapped into rows of ROW_CHARS characters, and
// every row is one line of a known height, so a block's height is known
// before it is laid out and only the blocks near the view are: one line of
// megabytes laid out whole holds the page for seconds, or a minute when its
// direction changes at every character.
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
  'body{padding:0} .source{width:max-content;min-width:100%;min-height:100vh;box-sizing:border-box;padding:16px 20px}' +
  `.source pre{margin:0;border:0;border-radius:0;padding:0;background:none;overflow:visible;white-space:pre;tab-size:4;font-size:13px;line-height:${ROW_PX}px;` +
  `content-visibility:auto;contain-intrinsic-size:auto none auto ${BLOCK_LINES * ROW_PX}px}` +
  // The rows' own block: its lines are as high as its font's rows, whatever the pre's font.
  `.source code{display:block;line-height:${ROW_PX}px}`

export interface TextDocument {
  html: string
  /** A long Markdown document's body, for the frame to lay out a slice at a time. */
  rest?: Element | null
  /** True when the markup was not ready in time (or failed) and the text is shown as it is. */
  plain: boolean
}

// The elements the parser built from the markup beyond what was charged with
// it (its tags, and those formatting elements left open that it opens again
// in every block after them, as counted from the tags); and the changes of
// direction in its text, laid out a paragraph at once.
function parsedCost(body: HTMLElement, markup: string): Partial<Record<CostUnit, number>> {
  const beyond = body.getElementsByTagName('*').length - countTags(markup) - reopenedElements(markup)
  return { element: Math.max(0, beyond), documentDirectionChange: weighedDirectionChanges(body.textContent ?? '') }
}

// A paragraph's changes of direction cost more each the more of them it
// holds (20,000 in one paragraph took 12 times as long each as in paragraphs
// of 1,000): past that many, each weighs as much more as the paragraph holds.
const PARAGRAPH_CHANGES = 1000

function weighedDirectionChanges(text: string): number {
  let weight = 0
  // The markup's blocks end lines of its text.
  for (const line of text.split('\n')) {
    const changes = countDirectionChanges(line)
    weight += changes * Math.max(1, changes / PARAGRAPH_CHANGES)
  }
  return Math.ceil(weight)
}

export function markdownDocument(markup: string, budget?: PreviewBudget): { html: string; rest: Element | null } {
  if (!budget) return buildSlicedDocument(markup, { extraStyle: HIGHLIGHT_STYLE })
  let charged: Partial<Record<CostUnit, number>> = {}
  const parsed = (body: HTMLElement) => {
    const cost = parsedCost(body, markup)
    budget.requireStep(cost, 'elements and changes of direction of the markup')
    charged = cost
  }
  try {
    return buildSlicedDocument(markup, { extraStyle: HIGHLIGHT_STYLE, budget, parsed })
  } catch (error) {
    for (const [unit, n] of Object.entries(charged) as [CostUnit, number][]) budget.release(unit, n)
    throw error
  }
}

export function sourceDocument(markup: string): string {
  return buildSandboxedDocument('<pre class="source"><code class="hljs">' + markup + '</code></pre>', {
    extraStyle: HIGHLIGHT_STYLE + SOURCE_STYLE,
  })
}

// A row never ends before a combining mark, a joiner or a variation
// selector, nor between the halves of a surrogate pair: the character would
// be cut from what it belongs to.
const CLINGS_TO_PREVIOUS = /^[\p{M}\u200c\u200d\ufe00-\ufe0f\udc00-\udfff]/u

// Where a row that starts at `at` ends.
function rowEnd(line: string, at: number): number {
  if (line.length - at <= ROW_CHARS) return line.length
  let end = at + ROW_CHARS
  while (end > at + 1 && CLINGS_TO_PREVIOUS.test(line.slice(end, end + 1))) end--
  return end === at + 1 ? at + ROW_CHARS : end
}

// The text's rows: its lines, a line longer than a row wrapped into rows.
function shownRows(text: string): string[] {
  const rows: string[] = []
  for (const line of text.split('\n')) {
    let at = 0
    do {
      const end = rowEnd(line, at)
      rows.push(line.slice(at, end))
      at = end
    } while (at < line.length)
  }
  return rows
}

const MARKS = /\p{M}/gu
const BEYOND_LATIN_MARKS = /[^\u0000-\u02ff]/

/**
 * What each row costs to lay out, in Latin characters: its characters, its
 * changes of direction (from the end of the row before) and its combining
 * marks; and the changes of direction of all of them.
 */
function weightsOf(rows: string[]): { weights: Uint32Array; turns: number } {
  const weights = new Uint32Array(rows.length)
  const runs = new DirectionRuns()
  rows.forEach((row, r) => {
    const before = runs.turns
    runs.addText(row)
    // Combining marks start at U+0300: rows below it are not searched for them.
    const marks = BEYOND_LATIN_MARKS.test(row) ? (row.match(MARKS)?.length ?? 0) : 0
    weights[r] = row.length + 1 + TURN_WEIGHT * (runs.turns - before) + MARK_WEIGHT * marks
  })
  return { weights, turns: runs.turns }
}

// The engine keeps a text in one byte a character while all of it is
// Latin-1, else in two, in every copy it makes (the document handed to the
// frame, the frame's text): 2 MiB of Hebrew and Latin grew the page by 34 MiB
// where 2 MiB of ASCII grew it by 7. Such a text's markup is charged twice.
const WIDER_THAN_LATIN1 = /[^\u0000-\u00ff]/

/**
 * Text shown as it is, without the worker: escaping is linear, and the markup
 * is the text and two elements a block. Charged like any markup; only a text
 * past what the preview may show at all is refused as too large.
 */
function plainDocument(text: string, budget: PreviewBudget): string {
  const rows = shownRows(text)
  const { weights, turns } = weightsOf(rows)
  let blocks = ''
  let elements = 1
  // A block ends after its rows or its weight, whichever comes first.
  for (let at = 0; at < rows.length; ) {
    let end = at
    for (let weight = 0; end < rows.length && end - at < BLOCK_LINES; end++) {
      if (end > at && weight + weights[end] > BLOCK_WEIGHT) break
      weight += weights[end]
    }
    // Until it is laid out, a block cut short is as high as its rows.
    const height = end - at < BLOCK_LINES && end < rows.length ? ` style="contain-intrinsic-size:auto none auto ${(end - at) * ROW_PX}px"` : ''
    blocks += `<pre${height}><code class="hljs">` + escapeHtml(rows.slice(at, end).join('\n')) + '</code></pre>'
    elements += 2
    at = end
  }
  budget.require('markupByte', WIDER_THAN_LATIN1.test(text) ? 2 * blocks.length : blocks.length, 'characters of text')
  budget.require('element', elements, 'blocks of text')
  budget.require('directionChange', turns, 'changes of direction')
  return buildSandboxedDocument('<div class="source">' + blocks + '</div>', { extraStyle: HIGHLIGHT_STYLE + PLAIN_STYLE, ownMarkup: true })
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

/**
 * Charges the markup's length, spans and other elements, all or none: what
 * was charged, or null when they do not fit what the preview has left.
 */
function chargeMarkup(markup: string, budget: PreviewBudget): [CostUnit, number][] | null {
  // Markup past its own room is not even scanned.
  if (!budget.fits('markupByte', markup.length)) return null
  const spans = countSpans(markup)
  const costs: [CostUnit, number][] = [
    ['markupByte', markup.length],
    ['span', spans],
    ['element', countTags(markup) - spans + reopenedElements(markup)],
  ]
  // The page's thread sanitises, parses and lays all of it out in one go: the
  // units share one room, each taking its part of it.
  const share = costs.reduce((sum, [unit, count]) => sum + (count === 0 ? 0 : count / budget.room(unit)), 0)
  if (share > 1) return null
  const charged: [CostUnit, number][] = []
  for (const [unit, count] of costs) {
    if (!budget.charge(unit, count)) {
      for (const [done, n] of charged) budget.release(done, n)
      return null
    }
    charged.push([unit, count])
  }
  return charged
}

/** The performance measures a markup job leaves: how long the page waited for it, and how it ended. */
export const MARKUP_READY = 'preview markup ready'
export const MARKUP_LATE = 'preview markup late'
export const MARKUP_FAILED = 'preview markup failed'

function timed(name: string, start: number): void {
  try {
    performance.measure(name, { start })
  } catch {
    // An engine without such measures: nothing is recorded.
  }
}

/**
 * The job's document: its markup from the runner, charged to the budget, or
 * the text plain when the runner fails or is late or its markup does not fit.
 * `closed` ends the runner early (the viewer went away). The pictures a
 * Markdown document shows are charged to the same budget.
 */
export async function textDocument(
  job: MarkupJob,
  { budget, run = runInWorker, closed }: { budget: PreviewBudget; run?: MarkupRunner; closed?: AbortSignal },
): Promise<TextDocument> {
  const plain = (note: boolean): TextDocument => ({ html: plainDocument(job.text, budget), plain: note })
  if (job.kind === 'source' && !job.language) return plain(false)
  if (job.kind === 'source' && (job.text.length > MAX_HIGHLIGHT_CHARS || hasLineLongerThan(job.text, BLOCK_WEIGHT))) return plain(true)
  const late = new AbortController()
  const timer = setTimeout(() => late.abort(new Error('markup deadline passed')), markupDeadline(job.text.length))
  closed?.addEventListener('abort', () => late.abort(closed.reason), { once: true })
  const deadline = new Promise<never>((_resolve, reject) =>
    late.signal.addEventListener('abort', () => reject(late.signal.reason), { once: true }),
  )
  // The worker keeps within what the budget has room for, so that markup past
  // it is never copied to the page.
  const limits = { highlightChars: MAX_HIGHLIGHT_CHARS, spans: budget.room('span'), length: budget.room('markupByte') }
  let markup: string
  const started = performance.now()
  try {
    markup = await Promise.race([run({ ...job, limits }, late.signal), deadline])
    timed(MARKUP_READY, started)
  } catch (error) {
    if (closed?.aborted) throw error
    timed(late.signal.aborted ? MARKUP_LATE : MARKUP_FAILED, started)
    const pastLimits = String(error).includes(MARKUP_PAST_LIMITS)
    if (!late.signal.aborted && !pastLimits) console.warn('[preview] 文本渲染失败，以纯文本显示：', error)
    return plain(true)
  } finally {
    clearTimeout(timer)
    late.abort()
  }
  const charged = chargeMarkup(markup, budget)
  if (!charged) return plain(true)
  if (job.kind === 'source') return { html: sourceDocument(markup), plain: false }
  try {
    const { html, rest } = markdownDocument(markup, budget)
    return { html, rest, plain: false }
  } catch (error) {
    // Tables whose grid the page has no room for.
    if (!(error instanceof PreviewTooLargeError)) throw error
    for (const [unit, n] of charged) budget.release(unit, n)
    return plain(true)
  }
}
