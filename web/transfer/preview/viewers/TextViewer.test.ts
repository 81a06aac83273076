import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import hljs from 'highlight.js/lib/core'
import { Lexer } from 'marked'
import { createAppI18n } from '../../../config/i18n'
import { PreviewBudget, type CostUnit } from '../budget'
import type { ViewerContext } from '../context'
import { escapeHtml } from '../document/text/escapeHtml'
import { MARKUP_PAST_LIMITS } from '../document/text/markupCost'
import { markupOf, type MarkupJob } from '../document/text/textMarkup'
import { previewKindFor } from '../kinds'
import TextViewer from './TextViewer.vue'

// The worker stands in here: the test DOM runs no module workers. Each case
// says whether it answers (with the worker's own markup) or never does.
const worker = vi.hoisted(() => ({
  answers: false,
  givesUp: false,
  jobs: [] as { job: unknown; signal: AbortSignal }[],
  started: null as null | (() => void),
}))
vi.mock('../document/text/markupWorker', () => ({
  runInWorker: (job: MarkupJob, signal: AbortSignal) => {
    worker.jobs.push({ job, signal })
    worker.started?.()
    // As the worker does, a job past its limits fails.
    if (worker.givesUp) return new Promise<string>((_resolve, reject) => setTimeout(() => reject(new Error(`${MARKUP_PAST_LIMITS}: more lexing than allowed`)), 10))
    return worker.answers ? new Promise<string>((resolve) => resolve(markupOf(job))) : new Promise<string>(() => {})
  },
}))

function context(name: string, text: string, budget = new PreviewBudget()): ViewerContext {
  const data = new TextEncoder().encode(text)
  return {
    node: { id: 'n1', name, size: String(data.length) },
    spec: previewKindFor(name),
    budget,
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

// The frame's document, and what the page appended to it of a long one.
const srcdoc = (wrapper: ReturnType<typeof mount>) => {
  const frame = wrapper.find('[data-hb-preview-frame]')
  if (!frame.exists()) return ''
  const sliced = frame.attributes('data-hb-frame-slices') !== undefined
  return (sliced ? (frame.element as HTMLIFrameElement).contentDocument?.documentElement.outerHTML : frame.attributes('srcdoc')) ?? ''
}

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
  worker.givesUp = false
})

describe('TextViewer renders and highlights off the page thread', () => {
  it.each([
    ['64 KiB of "__a__a…" Markdown', 'notes.md', underscores, { kind: 'markdown', text: underscores }, '__a__a__a'],
    ['230 KB of JSON', 'data.json', json, { kind: 'source', text: json, language: 'json' }, '{"id":0,"name":"row 0","ok":true}'],
    ['250 KB of JavaScript', 'app.js', script, { kind: 'source', text: script, language: 'javascript' }, 'function f0(a) { return a &lt; 0'],
  ])('%s: handed to the worker, shown plain with a note when the worker gives up past what it may do', async (_label, name, text, job, shown) => {
    // Either on this thread would block the page for seconds to minutes.
    const onPageThread = () => {
      throw new Error('rendered on the page thread')
    }
    const lex = vi.spyOn(Lexer.prototype, 'lex').mockImplementation(onPageThread)
    const highlight = vi.spyOn(hljs, 'highlight').mockImplementation(onPageThread)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    worker.givesUp = true
    const wrapper = await open(name, text)
    expect(worker.jobs.map((run) => run.job)).toEqual([expect.objectContaining(job)])
    expect(wrapper.find('[data-hb-preview-frame]').exists()).toBe(false)
    vi.advanceTimersByTime(10)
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
  ])('%s the worker answers is shown rendered, without the note', async (_label, name, text, shown) => {
    worker.answers = true
    const wrapper = await open(name, text)
    expect(srcdoc(wrapper)).toContain(shown)
    expect(wrapper.find('[data-hb-text-plain]').exists()).toBe(false)
    expect(worker.jobs[0].signal.aborted).toBe(true) // ended once it answered
  })

  it('lays a long Markdown note out in its frame a slice at a time, the thread let go between slices', async () => {
    worker.answers = true
    const sections = Array.from({ length: 400 }, (_, i) => `## Day ${i}\n\nThe crew ${'moves the camera '.repeat(12)}end${i}.\n\n\`\`\`\nreel ${i}\n\`\`\``)
    const wrapper = mount(TextViewer, {
      props: { context: context('notes.md', sections.join('\n\n')) },
      global: { plugins: [createAppI18n('en')] },
      attachTo: document.body,
    })
    await vi.waitFor(() => expect(wrapper.emitted('ready')).toHaveLength(1), { timeout: 20_000 })
    const frame = wrapper.find('[data-hb-preview-frame]')
    // The frame is given its head only: the body is appended, not written out whole.
    expect(frame.attributes('srcdoc')).not.toContain('end0.')
    const body = () => (frame.element as HTMLIFrameElement).contentDocument!.body
    const seen: number[] = []
    await vi.waitFor(
      () => {
        seen.push(body()?.querySelectorAll('h2').length ?? 0)
        expect(frame.attributes('data-hb-frame-slices')).toBe('shown')
      },
      { timeout: 20_000, interval: 0 },
    )
    // Timers ran while the note was laid out, with part of it in the frame.
    expect(seen.some((n) => n > 0 && n < 400)).toBe(true)
    expect([...body().querySelectorAll('h2')].map((h) => h.textContent)).toEqual(sections.map((_, i) => `Day ${i}`))
    expect(body().querySelectorAll('pre code')).toHaveLength(400)
    expect(wrapper.find('[data-hb-text-plain]').exists()).toBe(false)
    wrapper.unmount()
  })

  it.each([
    ['2 MiB of JSON', 'data.json', jsonRows(49_000), '{"id":48999,"name":"row 48999","ok":true}'],
    ['2 MiB of JavaScript', 'app.js', scriptLines(34_000), 'function f33999(a) { return a &lt; 33999'],
    // Highlighted code is laid out whole; plain text a block of rows at a time.
    ['40 KB of JSON on one line', 'min.json', jsonRows(1_000).replace(/\n/g, ''), '{"id":999,"name":"row 999","ok":true}'],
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
    expect(doc).toContain('&lt;line 499&gt;\n</code></pre><pre><code class="hljs">&lt;line 500&gt;')
    expect(doc).toContain('content-visibility:auto')
    expect(wrapper.find('[data-hb-text-plain]').exists()).toBe(false)
  })

  // The blocks of a plain document: each one's rows (a line's end is its line
  // break, a wrapped row's a break element; a line break ending a block adds
  // no row, nor does the element after one that ends the text), and the
  // height it is given before it is laid out (null: the style's).
  const blocksOf = (doc: string) =>
    [...doc.matchAll(/<pre( style="[^"]*")?><code class="hljs">((?:[^<]|<i><\/i>|<b><\/b>)*)<\/code><\/pre>/g)].map(([, style, rows]) => ({
      rows: rows.replace(/\n?(<b><\/b>)?$/, '').split(/\n|<i><\/i>/),
      height: style ? Number(/auto none auto (\d+)px/.exec(style)![1]) : null,
    }))
  // What the frame copies: the text without the wrapped rows' breaks, nor any between blocks.
  const copiedOf = (doc: string) =>
    [...doc.matchAll(/<pre[^>]*><code class="hljs">((?:[^<]|<i><\/i>|<b><\/b>)*)<\/code><\/pre>/g)].map(([, rows]) => rows.replace(/<[ib]><\/[ib]>/g, '')).join('')

  it('wraps a long line into rows of 200 characters, blocks as high as their rows, never cutting a character from its marks', async () => {
    const text = Array.from({ length: 10 }, (_, i) => String(i).repeat(20_000)).join('\n')
    const blocks = blocksOf(srcdoc(await open('wide.txt', text)))
    expect(blocks.flatMap((b) => b.rows)).toHaveLength(1000)
    for (const [i, block] of blocks.entries()) {
      expect(block.rows.every((row) => row.length === 200)).toBe(true)
      expect(block.height).toBe(i === blocks.length - 1 ? null : block.rows.length * 20)
    }
    // A surrogate pair and a letter with two marks at the first row's end: kept whole on the next row.
    const line = 'a'.repeat(199) + '😀' + 'b'.repeat(500) + 'c'.repeat(297) + 'e\u0301\u0302' + 'd'.repeat(99)
    const rows = blocksOf(srcdoc(await open('one-line.txt', line))).flatMap((b) => b.rows)
    expect(rows.map((row) => row.length)).toEqual([199, 200, 200, 200, 199, 3 + 99])
    expect(rows.join('')).toBe(line)
  })

  // Clusters the engine draws as one character, each placed so that a row of
  // 200 code units would end at every place inside it.
  it.each([
    ['an emoji and its skin tone', '\u{1f44d}\u{1f3fd}'],
    ["a flag's pair", '\u{1f1fa}\u{1f1f8}'],
    ['a joined emoji sequence', '\u{1f468}\u200d\u{1f469}\u200d\u{1f467}'],
    ['a Hangul syllable of jamo', '\u1100\u1161\u11a8'],
    ['a Devanagari conjunct', '\u0915\u094d\u0937\u093f'],
    ['a letter with two marks', 'e\u0301\u0302'],
  ])('never wraps a line inside %s', async (_label, cluster) => {
    for (let inside = 1; inside < cluster.length; inside++) {
      const line = 'a'.repeat(200 - inside) + cluster + 'b'.repeat(300)
      const rows = blocksOf(srcdoc(await open('one-line.txt', line))).flatMap((b) => b.rows)
      expect(rows[0]).toBe('a'.repeat(200 - inside))
      expect(rows[1].startsWith(cluster)).toBe(true)
      expect(rows.join('')).toBe(line)
    }
  })

  it('cuts a cluster longer than a row into rows anyway, never between the halves of a pair', async () => {
    const marks = 'e' + '\u0301'.repeat(1_000)
    const rows = blocksOf(srcdoc(await open('marks.txt', marks))).flatMap((b) => b.rows)
    expect(rows.map((row) => row.length)).toEqual([200, 200, 200, 200, 200, 1])
    const modifiers = '\u{1f44d}' + '\u{1f3fd}'.repeat(150)
    const pairs = blocksOf(srcdoc(await open('tones.txt', modifiers))).flatMap((b) => b.rows)
    expect(pairs.map((row) => row.length)).toEqual([200, 102])
  })

  it("copies the file's own text: no line break where a line is wrapped or a block ends", async () => {
    const text = ['title', 'x'.repeat(450), '', 'ab'.repeat(40_000), '', '', 'end', ''].join('\n')
    const doc = srcdoc(await open('notes.txt', text))
    expect(doc.match(/<pre/g)!.length).toBeGreaterThan(2)
    expect(copiedOf(doc)).toBe(text)
    // The blocks are floats (the engine's copy puts a line break after a block, not after a float) and a break's line break is generated.
    expect(doc).toContain('.source pre{float:left;clear:left;')
    expect(doc).toContain('.source i::before{content:"\\A"}')
  })

  // What the engine's copy gives of a plain document, by its rules: a select
  // all runs from the first text laid out (a block the frame skips out of view
  // is not) to the last place a caret can stand: after the last text laid out,
  // but before a line break that ends it (the break adds no line) unless an
  // element of some height stands after it; a line break stands at each edge
  // of a block that is neither a float nor inline within the selection
  // (unless one ends the text already); generated text is left out. `from`
  // and `to` select part of the text instead (to the end without `to`).
  function engineCopy(doc: string, part?: { from: number; to?: number }): string {
    const parsed = new DOMParser().parseFromString(doc, 'text/html')
    document.head.innerHTML = [...parsed.querySelectorAll('style')].map((style) => style.outerHTML).join('')
    document.body.innerHTML = parsed.body.innerHTML
    const skipped = (node: Node) => !!node.parentElement?.closest('pre') && getComputedStyle(node.parentElement!.closest('pre')!).getPropertyValue('content-visibility') === 'auto'
    const texts: Text[] = []
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node as Text)
    const laidOut = texts.filter((node) => !skipped(node))
    let offset = 0
    const starts = new Map(texts.map((node) => [node, (offset += node.data.length) - node.data.length]))
    const from = part?.from ?? starts.get(laidOut[0])!
    const last = laidOut.at(-1)!
    const standsAfter = [...document.querySelectorAll('.source *')].some(
      (element) => last.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING && parseFloat(getComputedStyle(element).height) > 0,
    )
    const to = part?.to ?? starts.get(last)! + last.data.length - (last.data.endsWith('\n') && !standsAfter ? 1 : 0)
    let copied = ''
    const lineBreak = (element: Element) => {
      const style = getComputedStyle(element)
      if (!['block', 'flow-root', 'list-item', 'table'].includes(style.display) || !['', 'none'].includes(style.float)) return
      if (copied !== '' && !copied.endsWith('\n')) copied += '\n'
    }
    const visit = (node: Node) => {
      if (node.nodeType === Node.TEXT_NODE) {
        const start = starts.get(node as Text)!
        const data = (node as Text).data
        copied += data.slice(Math.max(0, from - start), Math.max(0, Math.min(data.length, to - start)))
        return
      }
      if (node.nodeType !== Node.ELEMENT_NODE) return
      // Whether the selection holds any of the element's text.
      const own = texts.filter((t) => node.contains(t))
      const end = own.length > 0 ? starts.get(own.at(-1)!)! + own.at(-1)!.data.length : 0
      const within = own.length > 0 && starts.get(own[0])! < to && end > from
      if (within) lineBreak(node as Element)
      for (const child of node.childNodes) visit(child)
      // The line break after it only when the selection goes on past it.
      if (within && end < to) lineBreak(node as Element)
    }
    visit(document.body.querySelector('.source')!)
    return copied
  }

  // A copy by the keyboard (all, or a part) of a plain text is the file's text
  // of that selection, a line break that ends the file included.
  const lines = (count: number, line: (n: number) => string) => Array.from({ length: count }, (_, i) => line(i + 1)).join('\n') + '\n'
  it.each<[string, string, { from: number; to?: number } | undefined]>([
    ['501 short lines', lines(501, (n) => `line ${n}`), undefined],
    ['a line of 40,000 characters', 'abcdefghij'.repeat(4_000) + '\n', undefined],
    ['1,200 lines', lines(1_200, (n) => `row ${n}`), undefined],
    // The last block holds only the empty line after the last line break.
    ['500 lines, a block full', lines(500, (n) => `line ${n}`), undefined],
    ['part of a line of 40,000 characters, across blocks', 'abcdefghij'.repeat(4_000), { from: 150, to: 39_000 }],
    ['501 short lines, from inside the first to the end', lines(501, (n) => `line ${n}`), { from: 3 }],
  ])("a copy of %s holds the file's text of the selection", async (_label, text, part) => {
    const doc = srcdoc(await open('notes.txt', text))
    expect(doc.match(/<pre/g)!.length).toBeGreaterThan(1)
    const expected = part ? text.slice(part.from, part.to) : text
    const copied = engineCopy(doc, part)
    expect(copied.length).toBe(expected.length)
    expect(copied).toBe(expected)
  })

  it("a copy of highlighted code holds the file's text, a line break that ends it included", async () => {
    worker.answers = true
    const text = scriptLines(30) + '\n'
    const doc = srcdoc(await open('app.js', text))
    expect(doc).toContain('<span class="hljs-keyword">function</span>')
    expect(engineCopy(doc)).toBe(text)
    expect(engineCopy(doc, { from: 3 })).toBe(text.slice(3))
  })

  // A block costs the engine about as much to lay out whatever its text: fewer
  // characters when the direction changes at each one or each letter carries a mark.
  it.each([
    ['Latin', 32 * 1024, 'ab'],
    ['changing direction at every character', 2_000, 'a\u05d0'],
    ['a combining mark on every letter', 5_000, 'e\u0301'],
  ])('ends a block of text %s after at most %i characters', async (_label, most, unit) => {
    const text = unit.repeat(100_000)
    const blocks = blocksOf(srcdoc(await open('mixed.txt', text)))
    const sizes = blocks.map((b) => b.rows.join('').length)
    expect(Math.max(...sizes)).toBeLessThanOrEqual(most)
    expect(Math.max(...sizes)).toBeGreaterThan(most / 2)
    expect(blocks.flatMap((b) => b.rows).join('')).toBe(text)
  })

  it('shows markup in plain text as text: the plain document is not sanitised, so nothing in it may be a tag', async () => {
    const hostile = '</code></pre></div><script>alert(1)</script><img src=x onerror=alert(2)><style>*{}</style>&amp;'
    const doc = srcdoc(await open('notes.txt', hostile))
    const body = doc.slice(doc.indexOf('<body>'))
    expect(body).not.toMatch(/<(script|img|style)\b/)
    expect(body).toContain('&lt;/code&gt;&lt;/pre&gt;&lt;/div&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=alert(2)&gt;')
    expect(body).toContain('&amp;amp;')
  })

  it('ends the worker when the viewer closes before it answers', async () => {
    const wrapper = await open('notes.md', underscores)
    expect(worker.jobs[0].signal.aborted).toBe(false)
    wrapper.unmount()
    expect(worker.jobs[0].signal.aborted).toBe(true)
  })
})

describe('TextViewer charges what it shows to the preview budget', () => {
  // Room for 1,000 spans or elements and 125,000 characters of markup.
  const small = () => new PreviewBudget({ bytes: 1_000_000, stepMicros: 600_000 })
  // Bytes to spare, time for 1,000 spans or 750 elements in one step.
  const shortStep = () => new PreviewBudget({ bytes: 100_000_000, stepMicros: 6_000 })
  const ones = (n: number) => '[' + Array(n).fill('1').join(',') + ']'
  const cells = (n: number) => '<table><tr>' + '<td>1</td>'.repeat(n) + '</tr></table>'
  const address = 'https://example.com/' + 'a'.repeat(5_000)
  const references = `[a]: ${address}\n\n` + '[a] '.repeat(230)
  const fences = '# Notes\n\n```json\n' + ones(1_000) + '\n```\n\n```ts\nlet x = 1\n```\n'
  const tableAndBlock = cells(500) + '\n\n```json\n' + ones(300) + '\n```\n'
  const bigFence = '# Notes\n\n```json\n' + ones(250_000) + '\n```\n'
  const block = (markup: string) => '<pre><code class="hljs">' + markup + '</code></pre>'
  const highlightedLet = '<span class="hljs-keyword">let</span> x = <span class="hljs-number">1</span>'
  // After a line break that ends the text, an element.
  const endMark = (text: string) => (text.endsWith('\n') ? '<b></b>' : '')
  // The text escaped in one block, its lines wrapped into rows of 200 characters, each wrapped row ending in a break.
  const plainLength = (text: string) => block(text.split(/(?<=^(?:[^\n]{200})+)(?=[^\n])/m).map(escapeHtml).join('<i></i>') + endMark(text)).length
  // The document, its one block and its code, a break where each line is wrapped, and the element after a line break ending the text.
  const plainElements = (text: string) =>
    3 + text.split('\n').reduce((breaks, line) => breaks + Math.max(0, Math.ceil(line.length / 200) - 1), 0) + (endMark(text) ? 1 : 0)

  async function show(name: string, text: string, budget: PreviewBudget) {
    worker.answers = true
    // In the document, so that the frame loads and a long document is appended to it.
    const wrapper = mount(TextViewer, { props: { context: context(name, text, budget) }, global: { plugins: [createAppI18n('en')] }, attachTo: document.body })
    await vi.waitFor(() => expect(wrapper.emitted('ready') ?? wrapper.emitted('fail')).toHaveLength(1), { timeout: 20_000 })
    await vi.waitFor(() => expect(wrapper.find('[data-hb-frame-slices="laying-out"]').exists()).toBe(false), { timeout: 20_000 })
    return wrapper
  }
  const charged = (budget: PreviewBudget, units: CostUnit[]) => Object.fromEntries(units.map((unit) => [unit, budget.total[unit]]))

  it.each([
    // 2,000 spans in the first block: past the room, it shows unhighlighted and the rest still renders.
    ['a fenced block past the span room', 'notes.md', fences, small, false, ['<code class="hljs">[1,1,1', '<span class="hljs-keyword">let</span>'],
      { span: 2, element: 5, markupByte: ('<h1>Notes</h1>\n' + block(ones(1_000)) + block(highlightedLet)).length }],
    ['a 500 KB fenced block, past the characters highlighted', 'notes.md', bigFence, () => new PreviewBudget(), false, ['<code class="hljs">[1,1,1'],
      { span: 0, element: 3, markupByte: ('<h1>Notes</h1>\n' + block(ones(250_000))).length }],
    ['a raw table of 200 cells', 'table.md', cells(200), small, false, ['<td>1</td>'], { span: 0, element: 203, markupByte: cells(200).length }],
    // Twice the small room: the text shown plain, its wrapped rows' breaks included, fits it.
    ['a raw table of 2,000 cells, past the element room', 'table.md', cells(2_000), () => new PreviewBudget({ bytes: 2_000_000, stepMicros: 600_000 }), true, ['&lt;td&gt;1&lt;/td&gt;'],
      { span: 0, element: plainElements(cells(2_000)), markupByte: plainLength(cells(2_000)) }],
    // 601 spans and 504 elements: each fits alone, not both in one step.
    ['a raw table and a highlighted block, together past one step', 'table.md', tableAndBlock, shortStep, true, ['&lt;td&gt;1&lt;/td&gt;'],
      { span: 0, element: plainElements(tableAndBlock), markupByte: plainLength(tableAndBlock) }],
    // Over a megabyte of markup from 6 KB: the worker refuses to hand it back.
    ['one long address referenced 230 times', 'links.md', references, small, true, ['[a] [a]'],
      { span: 0, element: plainElements(references), markupByte: plainLength(references) }],
  ])('Markdown, %s', async (_label, name, text, budget, note, shown, expected) => {
    const spent = budget()
    const wrapper = await show(name, text, spent)
    for (const part of shown) expect(srcdoc(wrapper)).toContain(part)
    expect(wrapper.find('[data-hb-text-plain]').exists()).toBe(note)
    if (note) expect(srcdoc(wrapper)).not.toMatch(/<(span|td|a) /)
    expect(charged(spent, ['span', 'element', 'markupByte'])).toEqual(expected)
  })

  it('JSON of 262,143 characters ([1,1,…], a span for each number, comma and bracket) is highlighted only within the span room', async () => {
    const text = ones(131_071)
    const spent = new PreviewBudget()
    const room = spent.room('span')
    const wrapper = await show('ones.json', text, spent)
    const spans = srcdoc(wrapper).split('<span').length - 1
    expect(spent.total.span).toBe(spans)
    if (room < 262_143) {
      expect(wrapper.find('[data-hb-text-plain]').exists()).toBe(true)
      expect(spans).toBe(0)
      // Shown plain, its one line wrapped into rows: blocks of 32 KiB, a break between two rows of a block.
      const doc = srcdoc(wrapper)
      const blocks = doc.slice(doc.indexOf('<div class="source">') + '<div class="source">'.length, doc.lastIndexOf('</div>'))
      expect(charged(spent, ['element', 'markupByte'])).toEqual({ element: 1 + 9 + Math.ceil(text.length / 200), markupByte: blocks.length })
      expect(blocks.replace(/<[^>]*>/g, '')).toBe(text)
    } else {
      expect(spans).toBe(262_143)
    }
  })

  // The engine keeps a text past Latin-1 in two bytes a character wherever it
  // copies it: 2 MiB of Hebrew and Latin grew the page by 34 MiB, of ASCII by 7.
  // Each change of direction is a run the engine lays out apart.
  it.each([
    ['ASCII', 1, 0, 'ab'.repeat(1_000)],
    ['Latin-1 letters', 1, 0, '\u00e9'.repeat(2_000)],
    ['Hebrew and Latin', 2, 1_999, 'a\u05d0'.repeat(1_000)],
    // Digits after Latin are part of its run; after Hebrew they are a run of their own.
    ['Hebrew words between Latin ones, digits and spaces', 2, 1_499, 'ab 12 \u05d0\u05d1 34 '.repeat(500)],
    ['Hebrew and digits', 2, 1_999, '\u05d01'.repeat(1_000)],
    ['letters with combining marks', 2, 0, 'e\u0301'.repeat(1_000)],
    ['ASCII and one emoji', 2, 0, 'ab'.repeat(1_000) + '😀'],
  ])('plain text of %s: its markup charged %i times, and its %i changes of direction', async (_label, times, turns, text) => {
    const spent = new PreviewBudget()
    const doc = srcdoc(await show('notes.txt', text, spent))
    const blocks = doc.slice(doc.indexOf('<div class="source">') + '<div class="source">'.length, doc.lastIndexOf('</div>'))
    expect(spent.total.markupByte).toBe(times * blocks.length)
    expect(spent.total.directionChange).toBe(turns)
  })

  it('refuses as too large a text whose plain markup passes the budget', async () => {
    const text = 'x'.repeat(200_000)
    const wrapper = await show('notes.txt', text, small())
    expect(wrapper.emitted('fail')).toEqual([['too-large']])
    expect(wrapper.find('[data-hb-preview-frame]').exists()).toBe(false)
  })
})
