// The markup of a text preview: Markdown rendered, source highlighted. It runs
// in a worker (see markupWorker.ts): both can take far longer than the page
// may wait on some inputs, and a worker can be ended.
import { Marked } from 'marked'
import { highlightCode } from './highlight'

/** What a text preview asks of the worker. */
export interface MarkupJob {
  kind: 'markdown' | 'source'
  text: string
  /** Highlighting language of source text ('' = plain). */
  language?: string
}

const markdown = new Marked({
  gfm: true,
  breaks: false,
  renderer: {
    code({ text, lang }) {
      const info = (lang ?? '').trim().split(/\s+/)[0] ?? ''
      return '<pre><code class="hljs">' + highlightCode(text, info) + '</code></pre>'
    },
  },
})

/** The job's markup, not yet sanitised. */
export function markupOf(job: MarkupJob): string {
  if (job.kind === 'markdown') return markdown.parse(job.text, { async: false }) as string
  // Without a known language the text is only escaped.
  return highlightCode(job.text, job.language ?? '')
}
