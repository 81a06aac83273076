// The documents the text viewer shows: Markdown rendered and sanitised, other
// text escaped or highlighted. Rendering and highlighting run in a worker with
// a deadline (some inputs cost them seconds to minutes); past it, or for code
// too long to highlight, the text is shown plain. The markup the worker hands
// back is counted (its length, spans and elements) and charged to the
// preview's budget before the sanitiser sees it: a short note can make
// megabytes of markup or a table of a million cells, and sanitising, parsing
// and laying that out all hold the page's thread. Past the budget the text is
// shown plain.
import { PreviewTooLargeError, type CostUnit, type PreviewBudget } from '../budget'
import { buildSandboxedDocument, HIGHLIGHT_STYLE } from './sandboxDocument'
import { escapeHtml } from './escapeHtml'
import { countSpans, countTags, MARKUP_PAST_LIMITS } from './markupCost'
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

// Plain text is laid out in blocks of lines that the frame skips while they
// are out of view: one block of 2 MiB holds the page's thread for seconds.
const BLOCK_LINES = 500
const BLOCK_CHARS = 32 * 1024
const PLAIN_STYLE =
  'body{padding:0} .source{width:max-content;min-width:100%;min-height:100vh;box-sizing:border-box;padding:16px 20px}' +
  '.source pre{margin:0;border:0;border-radius:0;padding:0;background:none;overflow:visible;white-space:pre;tab-size:4;' +
  'content-visibility:auto;contain-intrinsic-size:auto 12000px}'

export interface TextDocument {
  html: string
  /** True when the markup was not ready in time (or failed) and the text is shown as it is. */
  plain: boolean
}

export function markdownDocument(markup: string, budget?: PreviewBudget): string {
  return buildSandboxedDocument(markup, { extraStyle: HIGHLIGHT_STYLE, budget })
}

export function sourceDocument(markup: string): string {
  return buildSandboxedDocument('<pre class="source"><code class="hljs">' + markup + '</code></pre>', {
    extraStyle: HIGHLIGHT_STYLE + SOURCE_STYLE,
  })
}

// The text's lines, a line longer than a block cut into pieces of a block's
// characters: one line of megabytes would otherwise be laid out whole, holding
// the page's thread for a second or more. Pieces never split a character.
function shownLines(text: string): string[] {
  const lines: string[] = []
  for (const line of text.split('\n')) {
    let at = 0
    while (line.length - at > BLOCK_CHARS) {
      let end = at + BLOCK_CHARS
      const last = line.charCodeAt(end - 1)
      if (last >= 0xd800 && last <= 0xdbff) end--
      lines.push(line.slice(at, end))
      at = end
    }
    lines.push(line.slice(at))
  }
  return lines
}

/**
 * Text shown as it is, without the worker: escaping is linear, and the markup
 * is the text and two elements a block. Charged like any markup; only a text
 * past what the preview may show at all is refused as too large.
 */
function plainDocument(text: string, budget: PreviewBudget): string {
  const lines = shownLines(text)
  let blocks = ''
  let elements = 1
  // A block ends after its lines or its characters, whichever comes first:
  // long lines make few lines a lot of text to lay out at once.
  for (let at = 0; at < lines.length; ) {
    let end = at
    for (let chars = 0; end < lines.length && end - at < BLOCK_LINES && (end === at || chars + lines[end].length <= BLOCK_CHARS); end++) {
      chars += lines[end].length + 1
    }
    // Until it is laid out, a block cut short by its characters is as high as its lines (24 px each).
    const height = end - at < BLOCK_LINES && end < lines.length ? ` style="contain-intrinsic-size:auto ${(end - at) * 24}px"` : ''
    blocks += `<pre${height}><code class="hljs">` + escapeHtml(lines.slice(at, end).join('\n')) + '</code></pre>'
    elements += 2
    at = end
  }
  budget.require('markupByte', blocks.length, 'characters of text')
  budget.require('element', elements, 'blocks of text')
  return buildSandboxedDocument('<div class="source">' + blocks + '</div>', { extraStyle: HIGHLIGHT_STYLE + PLAIN_STYLE, ownMarkup: true })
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
    ['element', countTags(markup) - spans],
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
  if (job.kind === 'source' && job.text.length > MAX_HIGHLIGHT_CHARS) return plain(true)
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
  try {
    markup = await Promise.race([run({ ...job, limits }, late.signal), deadline])
  } catch (error) {
    if (closed?.aborted) throw error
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
    return { html: markdownDocument(markup, budget), plain: false }
  } catch (error) {
    // Tables whose grid the page has no room for.
    if (!(error instanceof PreviewTooLargeError)) throw error
    for (const [unit, n] of charged) budget.release(unit, n)
    return plain(true)
  }
}
