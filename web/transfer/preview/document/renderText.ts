// The documents the text viewer shows: Markdown rendered and sanitised, other
// text escaped or highlighted. Rendering and highlighting run in a worker with
// a deadline (some inputs cost them seconds to minutes); past it, or for code
// too long to highlight, the text is shown plain. Only sanitising, which is linear, runs on the page's thread.
import type { PreviewBudget } from '../budget'
import { buildSandboxedDocument, HIGHLIGHT_STYLE } from './sandboxDocument'
import { escapeHtml } from './escapeHtml'
import { runInWorker, type MarkupRunner } from './markupWorker'
import type { MarkupJob } from './textMarkup'

/** How long the page waits for a text preview's markup before showing the text plain. */
export const MARKUP_DEADLINE_MS = 3000
/**
 * Highlighting gets through a few hundred KiB of code before the deadline, and
 * the worker's heap grows by hundreds of MiB on a larger file meanwhile: code
 * longer than this is shown plain without trying.
 */
const MAX_HIGHLIGHT_CHARS = 256 * 1024

const SOURCE_STYLE =
  'body{padding:0} pre.source{margin:0;border:0;border-radius:0;min-height:100vh;box-sizing:border-box;padding:16px 20px;white-space:pre;tab-size:4}'

// Plain text is laid out in blocks of lines that the frame skips while they
// are out of view: one block of 2 MiB holds the page's thread for seconds.
const BLOCK_LINES = 500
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

/** Text shown as it is, without the worker: escaping is linear. */
function plainDocument(text: string): string {
  const lines = text.split('\n')
  let blocks = ''
  for (let at = 0; at < lines.length; at += BLOCK_LINES) {
    blocks += '<pre><code class="hljs">' + escapeHtml(lines.slice(at, at + BLOCK_LINES).join('\n')) + '</code></pre>'
  }
  return buildSandboxedDocument('<div class="source">' + blocks + '</div>', { extraStyle: HIGHLIGHT_STYLE + PLAIN_STYLE })
}

/**
 * The job's document: its markup from the runner, or the text plain when the
 * runner fails or is late. `closed` ends the runner early (the viewer went away);
 * `budget` is charged with the pictures a Markdown document shows.
 */
export async function textDocument(
  job: MarkupJob,
  { run = runInWorker, closed, budget }: { run?: MarkupRunner; closed?: AbortSignal; budget?: PreviewBudget } = {},
): Promise<TextDocument> {
  if (job.kind === 'source' && !job.language) return { html: plainDocument(job.text), plain: false }
  if (job.kind === 'source' && job.text.length > MAX_HIGHLIGHT_CHARS) return { html: plainDocument(job.text), plain: true }
  const late = new AbortController()
  const timer = setTimeout(() => late.abort(new Error('markup deadline passed')), MARKUP_DEADLINE_MS)
  closed?.addEventListener('abort', () => late.abort(closed.reason), { once: true })
  const deadline = new Promise<never>((_resolve, reject) =>
    late.signal.addEventListener('abort', () => reject(late.signal.reason), { once: true }),
  )
  try {
    const markup = await Promise.race([run(job, late.signal), deadline])
    return { html: job.kind === 'markdown' ? markdownDocument(markup, budget) : sourceDocument(markup), plain: false }
  } catch (error) {
    if (closed?.aborted) throw error
    if (!late.signal.aborted) console.warn('[preview] 文本渲染失败，以纯文本显示：', error)
    return { html: plainDocument(job.text), plain: true }
  } finally {
    clearTimeout(timer)
    late.abort()
  }
}
