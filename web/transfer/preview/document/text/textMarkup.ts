// The markup of a text preview: Markdown rendered, source highlighted. It runs
// in a worker (see markupWorker.ts): both can take far longer than the page
// may wait on some inputs, and a worker can be ended.
import { Marked, Parser, type MarkedOptions, type Token } from 'marked'
import { escapeHtml } from './escapeHtml'
import { highlightCode } from './highlight'
import { eachBlockToken, FAST_MARKDOWN, LexerWork } from './markdownLexer'
import { countSpans, lexingAllowed, MARKUP_PAST_LIMITS, NO_MARKUP_LIMITS, type MarkupLimits } from './markupCost'
import { balancedParts, ownMarkup } from './markupParts'

/** What a text preview asks of the worker. */
export interface MarkupJob {
  kind: 'markdown' | 'source'
  text: string
  /** Highlighting language of source text ('' = plain). */
  language?: string
  /** What the markup may make (the page's room for it); none when left out. */
  limits?: MarkupLimits
}

/** Highlighting within what a job has left: code past it stays unhighlighted. */
class HighlightRoom {
  private chars: number
  private spans: number

  constructor(limits: MarkupLimits) {
    this.chars = limits.highlightChars
    this.spans = limits.spans
  }

  /** The code highlighted, or null when it would pass the characters or spans left. */
  highlight(text: string, language: string): string | null {
    if (text.length > this.chars) return null
    this.chars -= text.length
    const markup = highlightCode(text, language, this.spans)
    if (markup === null) return null
    const spans = countSpans(markup)
    if (spans > this.spans) return null
    this.spans -= spans
    return markup
  }
}

// A reference link repeats its address wherever it is used: a short note can
// name a long address thousands of times. The addresses the markup will hold
// are added up before anything is rendered, against the markup's length.
function addressesWithin(length: number): (token: Token) => void {
  let left = length
  const visit = (token: Token): void => {
    if (token.type === 'link' || token.type === 'image') {
      left -= token.href.length + (token.title?.length ?? 0)
      if (left < 0) throw new Error(`${MARKUP_PAST_LIMITS}: addresses longer than ${length} characters`)
    }
    // The tokens inside it, as marked walks them (a list's items, a table's cells).
    if (token.type === 'table') {
      for (const cell of token.header) cell.tokens.forEach(visit)
      for (const row of token.rows) for (const cell of row) cell.tokens.forEach(visit)
    } else if (token.type === 'list') token.items.forEach(visit)
    else (token as { tokens?: Token[] }).tokens?.forEach(visit)
  }
  return visit
}

// A renderer of the note's blocks, each apart (as marked renders them one
// after another): its options, and a parser to render each with.
function markdownRenderer(room: HighlightRoom): { options: MarkedOptions; parser: Parser } {
  const marked = new Marked(FAST_MARKDOWN, {
    gfm: true,
    breaks: false,
    renderer: {
      code({ text, lang }) {
        const info = (lang ?? '').trim().split(/\s+/)[0] ?? ''
        // A block past the room is shown as it is; the rest of the note still renders.
        return '<pre><code class="hljs">' + (room.highlight(text, info) ?? escapeHtml(text)) + '</code></pre>'
      },
    },
  })
  const options = { ...marked.defaults, async: false }
  return { options, parser: new Parser(options) }
}

// The note's top-level blocks rendered, a block at a time: its tokens are let
// go as each is rendered.
function markdownBlocks(text: string, room: HighlightRoom, length: number): string[] {
  const { options, parser } = markdownRenderer(room)
  const addresses = addressesWithin(length)
  const blocks: string[] = []
  eachBlockToken(text, options, new LexerWork(lexingAllowed(text.length)), (token) => {
    addresses(token)
    const block = parser.parse([token])
    if (block !== '') blocks.push(block)
  })
  return blocks
}

/**
 * The job's markup, not yet sanitised, in parts the page may sanitise one at
 * a time (see markupParts.ts): a Markdown note's top-level blocks, joined
 * where raw HTML spans several; one part for source. Throws when it passes
 * the job's limits.
 */
export function markupParts(job: MarkupJob): string[] {
  const limits = job.limits ?? NO_MARKUP_LIMITS
  const room = new HighlightRoom(limits)
  let parts: string[]
  if (job.kind === 'markdown') {
    parts = balancedParts(markdownBlocks(job.text, room, limits.length))
  } else {
    // Without a known language source text is only escaped.
    const markup = room.highlight(job.text, job.language ?? '')
    if (markup === null) throw new Error(`${MARKUP_PAST_LIMITS}: more highlighting than ${limits.spans} spans`)
    parts = [markup]
  }
  // All that is handed to the page counts, the start tags a part goes on inside too.
  const length = parts.reduce((sum, part) => sum + part.length, 0)
  if (length > limits.length) throw new Error(`${MARKUP_PAST_LIMITS}: ${length} characters of markup`)
  return parts
}

/** The job's markup whole, not yet sanitised; throws when it passes the job's limits. */
export function markupOf(job: MarkupJob): string {
  return markupParts(job).map(ownMarkup).join('')
}
