// The documents the text viewer shows: Markdown rendered and sanitised, other
// text escaped or highlighted.
import { Marked } from 'marked'
import { buildSandboxedDocument, HIGHLIGHT_STYLE } from './sandboxDocument'
import { escapeHtml, highlightCode } from './highlight'

const SOURCE_STYLE =
  'body{padding:0} pre.source{margin:0;border:0;border-radius:0;min-height:100vh;box-sizing:border-box;padding:16px 20px;white-space:pre;tab-size:4}'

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

export function markdownDocument(text: string): string {
  const html = markdown.parse(text, { async: false }) as string
  return buildSandboxedDocument(html, { extraStyle: HIGHLIGHT_STYLE })
}

export function sourceDocument(text: string, language: string | undefined): string {
  const body = language ? highlightCode(text, language) : escapeHtml(text)
  return buildSandboxedDocument('<pre class="source"><code class="hljs">' + body + '</code></pre>', {
    extraStyle: HIGHLIGHT_STYLE + SOURCE_STYLE,
  })
}
