import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import hljs from 'highlight.js/lib/core'
import { Lexer } from 'marked'
import { createAppI18n } from '../../../config/i18n'
import { PreviewBudget } from '../budget'
import type { ViewerContext } from '../context'
import { MARKUP_DEADLINE_MS } from '../document/renderText'
import { markupOf, type MarkupJob } from '../document/textMarkup'
import { previewKindFor } from '../kinds'
import TextViewer from './TextViewer.vue'

// The worker stands in here: the test DOM runs no module workers. Each case
// says whether it answers (with the worker's own markup) or never does.
const worker = vi.hoisted(() => ({
  answers: false,
  jobs: [] as { job: unknown; signal: AbortSignal }[],
  started: null as null | (() => void),
}))
vi.mock('../document/markupWorker', () => ({
  runInWorker: (job: MarkupJob, signal: AbortSignal) => {
    worker.jobs.push({ job, signal })
    worker.started?.()
    return worker.answers ? Promise.resolve(markupOf(job)) : new Promise<string>(() => {})
  },
}))

function context(name: string, text: string): ViewerContext {
  const data = new TextEncoder().encode(text)
  return {
    node: { id: 'n1', name, size: String(data.length) },
    spec: previewKindFor(name),
    budget: new PreviewBudget(),
    url: 'https://files/n1',
    read: async () => data,
    readRange: async (start, end) => data.slice(start, end + 1),
  }
}

// Opens the file and returns once the worker was asked or the viewer ended.
async function open(name: string, text: string) {
  let settled = () => {}
  const started = new Promise<void>((resolve) => (settled = worker.started = resolve))
  const wrapper = mount(TextViewer, {
    props: { context: context(name, text), onReady: () => settled(), onFail: () => settled() },
    global: { plugins: [createAppI18n('en')] },
  })
  await started
  await flushPromises()
  return wrapper
}

const srcdoc = (wrapper: ReturnType<typeof mount>) => wrapper.find('[data-hb-preview-frame]').attributes('srcdoc') ?? ''

// Inputs on which the renderer or the highlighter take seconds to minutes.
const underscores = '__a'.repeat(Math.ceil(65536 / 3))
const jsonRows = (rows: number) => '[' + Array.from({ length: rows }, (_, i) => `{"id":${i},"name":"row ${i}","ok":true}`).join(',\n') + ']'
const scriptLines = (lines: number) =>
  Array.from({ length: lines }, (_, i) => `function f${i}(a) { return a < ${i} ? "x" : 'y' } // ${i}`).join('\n')
const json = jsonRows(6_000) // 230 KB: within what is highlighted at all
const script = scriptLines(4_000) // 250 KB

afterEach(() => {
  vi.useRealTimers()
  worker.jobs = []
  worker.answers = false
})

describe('TextViewer renders and highlights off the page thread', () => {
  it.each([
    ['64 KiB of "__a__a…" Markdown', 'notes.md', underscores, { kind: 'markdown', text: underscores }, '__a__a__a'],
    ['230 KB of JSON', 'data.json', json, { kind: 'source', text: json, language: 'json' }, '{"id":0,"name":"row 0","ok":true}'],
    ['250 KB of JavaScript', 'app.js', script, { kind: 'source', text: script, language: 'javascript' }, 'function f0(a) { return a &lt; 0'],
  ])('%s: handed to the worker, shown plain with a note when its deadline passes', async (_label, name, text, job, shown) => {
    // Either on this thread would block the page for seconds to minutes.
    const onPageThread = () => {
      throw new Error('rendered on the page thread')
    }
    const lex = vi.spyOn(Lexer.prototype, 'lex').mockImplementation(onPageThread)
    const highlight = vi.spyOn(hljs, 'highlight').mockImplementation(onPageThread)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const wrapper = await open(name, text)
    expect(worker.jobs.map((run) => run.job)).toEqual([expect.objectContaining(job)])
    expect(wrapper.find('[data-hb-preview-frame]').exists()).toBe(false)
    vi.advanceTimersByTime(MARKUP_DEADLINE_MS)
    await flushPromises()
    expect(worker.jobs[0].signal.aborted).toBe(true) // the worker is ended
    expect(srcdoc(wrapper)).toContain(shown)
    expect(wrapper.find('[data-hb-text-plain]').text()).toContain('shown as plain text')
    expect(wrapper.emitted('ready')).toHaveLength(1)
    expect(lex).not.toHaveBeenCalled()
    expect(highlight).not.toHaveBeenCalled()
  })

  it.each([
    ['Markdown', 'notes.md', '# Title\n\n__bold__ and `code`', '<strong>bold</strong>'],
    ['TypeScript', 'main.ts', 'const a: number = 1', '<span class="hljs-keyword">const</span>'],
  ])('%s the worker answers in time is shown rendered, without the note', async (_label, name, text, shown) => {
    worker.answers = true
    const wrapper = await open(name, text)
    expect(srcdoc(wrapper)).toContain(shown)
    expect(wrapper.find('[data-hb-text-plain]').exists()).toBe(false)
    expect(worker.jobs[0].signal.aborted).toBe(true) // ended once it answered
  })

  it.each([
    ['2 MiB of JSON', 'data.json', jsonRows(49_000), '{"id":48999,"name":"row 48999","ok":true}'],
    ['2 MiB of JavaScript', 'app.js', scriptLines(34_000), 'function f33999(a) { return a &lt; 33999'],
  ])('%s: too long to highlight, shown plain with the note and no worker', async (_label, name, text, shown) => {
    const highlight = vi.spyOn(hljs, 'highlight')
    const wrapper = mount(TextViewer, { props: { context: context(name, text) }, global: { plugins: [createAppI18n('en')] } })
    await vi.waitFor(() => expect(wrapper.emitted('ready')).toHaveLength(1))
    expect(worker.jobs).toEqual([])
    expect(highlight).not.toHaveBeenCalled()
    expect(srcdoc(wrapper)).toContain(shown)
    expect(wrapper.find('[data-hb-text-plain]').text()).toContain('shown as plain text')
  })

  it('shows plain text without the worker, in blocks of lines the frame can skip', async () => {
    const text = Array.from({ length: 1200 }, (_, i) => `<line ${i}>`).join('\n')
    const wrapper = await open('notes.txt', text)
    expect(worker.jobs).toEqual([])
    const doc = srcdoc(wrapper)
    expect(doc.match(/<pre>/g)).toHaveLength(3)
    expect(doc).toContain('&lt;line 499&gt;</code></pre><pre><code class="hljs">&lt;line 500&gt;')
    expect(doc).toContain('content-visibility:auto')
    expect(wrapper.find('[data-hb-text-plain]').exists()).toBe(false)
  })

  it('ends the worker when the viewer closes before it answers', async () => {
    const wrapper = await open('notes.md', underscores)
    expect(worker.jobs[0].signal.aborted).toBe(false)
    wrapper.unmount()
    expect(worker.jobs[0].signal.aborted).toBe(true)
  })
})
