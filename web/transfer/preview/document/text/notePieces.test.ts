// @vitest-environment jsdom
// jsdom parses as the engine does: formatting elements left open are opened
// again, a comment runs to its end, a foreign element's breakout closes it.
import { describe, expect, it, vi } from 'vitest'
import { PREVIEW_LIMITS, PreviewBudget } from '../../budget'
import { appendSlices, sliceLimits } from '../frameSlices'
import { buildSlicedDocument, HIGHLIGHT_STYLE } from '../word/sandboxDocument'
import { MARKUP_PAST_LIMITS, NO_MARKUP_LIMITS } from './markupCost'
import { balancedParts, GOES_ON, GOES_ON_AFTER, GOES_ON_MOST } from './markupParts'
import { markdownDocument, textDocument, type TextDocument } from './renderText'
import { markupOf, markupParts } from './textMarkup'

// A budget of a `part` of the page's step: pieces (an eighth of a step) of a few blocks.
const small = (part = 20) => new PreviewBudget({ ...PREVIEW_LIMITS, stepMicros: PREVIEW_LIMITS.stepMicros / part })

// The body of a long note sanitised in one step, as the frame is given it.
function oneStep(text: string): string {
  const doc = markdownDocument(markupOf({ kind: 'markdown', text }))
  expect(doc.rest).not.toBeNull()
  return doc.rest!.innerHTML
}

// The note as the viewer shows it: its markup from the worker's code, its
// document's slices and pieces appended to the frame's body.
async function shown(text: string, budget: PreviewBudget) {
  const doc: TextDocument = await textDocument({ kind: 'markdown', text }, { budget, run: async (job) => markupParts(job) })
  if (doc.plain) return { plain: true, body: '', pieces: 0, cut: false }
  const frame = new DOMParser().parseFromString(doc.html, 'text/html')
  const body = frame.body
  let pieces = 1
  const more = doc.more && (() => (pieces++, doc.more!()))
  const run = await appendSlices(doc.rest ?? frame.createElement('div'), body, {
    limits: sliceLimits(budget, doc.prepaid ?? 0),
    note: (d) => Object.assign(d.createElement('p'), { className: 'cut', textContent: 'The rest is not shown.' }),
    pause: async () => {},
    more,
  })
  // The note is asked for a piece more than it has.
  return { plain: false, body: body.innerHTML, pieces: run.outcome === 'cut' ? pieces : pieces - 1, cut: run.outcome === 'cut' }
}

// Release notes: headings, lists of links and code, quotes, fences, a table.
function changelog(releases: number): string {
  let text = '# Changelog\n\n'
  for (let v = releases; v > 0; v--) {
    text += `## [1.${v}.0](https://example.com/compare/v1.${v}.0) (2024-01-${(v % 28) + 1})\n\n`
    for (let i = 0; i < 4; i++) text += `* **part${i}:** keep the \`option${i}\` when *its value* is empty ([#${v * 10 + i}](https://example.com/issues/${v * 10 + i}))\n`
    text += `\n> Note: \`--flag-${v}\` replaces __the old one__.\n\n\`\`\`js\nconst value${v} = load('part', ${v});\n\`\`\`\n\n| a | b |\n|---|---|\n| ${v} | x |\n\n---\n\n`
  }
  return text
}

// Raw HTML opening an element in one block and closing it blocks later.
const spanning = [
  '<details>\n<summary>Older releases</summary>\n\n## 0.9\n\n- **a** [b](https://example.com)\n- c\n\n</details>\n',
  '<div align="center">\n\n*centred* text\n\n<img src="https://example.com/logo.png" alt="logo">\n\n</div>\n',
  'A paragraph <b>bold\nstill</b> after.\n',
  '<!-- a comment\n\n<div>\n\nwith a blank line -->\n\nafter the comment\n',
  '<table><tr><td>\n\n**cell** in Markdown\n\n</td></tr></table>\n',
  '<svg width="10" height="10"><p>breaks out</p></svg>\n\nafter the picture\n',
  '<ul>\n<li>one\n<li>two\n</ul>\n',
  '<textarea>\n\n<div>\n\n</textarea>\n',
]

describe('a long note sanitised a piece at a time', () => {
  it('reaches the frame whole, as the note sanitised in one step makes it, raw HTML spanning blocks included', async () => {
    const text = changelog(40) + spanning.join('\n') + '\n' + changelog(6) + '<p>left open: <b>bold\n\nin the next paragraph too\n\n' + changelog(3)
    const whole = oneStep(text)
    const { plain, body, pieces, cut } = await shown(text, small(50))
    expect(plain).toBe(false)
    expect(cut).toBe(false)
    expect(pieces).toBeGreaterThan(5)
    expect(body).toBe(whole)
    expect(body).toContain('<details>')
  })

  it.each(spanning.map((html) => [html.split('\n')[0], html]))('keeps blocks in one part where raw HTML spans them: %s', (_name, html) => {
    const blocks = markupParts({ kind: 'markdown', text: '# Before\n\n' + html + '\n\nAfter\n' })
    // The heading and the paragraph after are parts of their own; what the HTML spans is one.
    expect(blocks[0]).toBe('<h1>Before</h1>\n')
    expect(blocks.at(-1)).toBe('<p>After</p>\n')
    const body = (markup: string) => new DOMParser().parseFromString('<body><remove></remove>' + markup, 'text/html').body
    const apart = blocks.slice(1, -1).map((part) => [...body(part).childNodes].slice(1).map((n) => (n as Element).outerHTML ?? n.textContent).join(''))
    const together = [...body(blocks.slice(1, -1).join('')).childNodes].slice(1).map((n) => (n as Element).outerHTML ?? n.textContent).join('')
    expect(apart.join('')).toBe(together)
  })

  it.each([
    ['a formatting tag left open', ['<p><b>a</p>', '<p>b</p>'], 1],
    ['an end tag the parser drops inside a span', ['<span><p>a</span>', '</p>', '<p>b</p>'], 1],
    ['a comment not closed', ['<!-- a', '<p>b</p>'], 1],
    ['a script hiding its end', ['<script><!--<script></script>', '<p>b</p>'], 1],
    ['a frameset', ['<p>a</p>', '<frameset></frameset>'], 1],
    ['the mark of a part going on, in the note itself', ['<p>a</p>', `<div ${GOES_ON}>b</div>`, '<p>c</p>'], 1],
    ['closed elements, a stray end tag, a void element', ['<div><p>a</div>', '</span>', '<br>', '<p>b</p>'], 4],
    ['an attribute holding a tag', ['<a title="<div>">a</a>', '<p>b</p>'], 2],
    ['an unknown element closed by the end of its list item', ['<ul>\n<li>a <x>b</li>', '</ul>', '<p>c</p>'], 2],
    ['an unknown element closed by the end of a plain one', ['<span>a <x>b</span>', '<p>c</p>'], 2],
    ['cells and rows closed by the next, all by the end of their table', ['<table><tr><td>a<td>b<tr><th>c</table>', '<p>d</p>'], 2],
    ['a cell outside a table, which the parser drops', ['<td>a', '<p>b</p>'], 2],
    ['a doctype, after which a table would close a paragraph', ['<!DOCTYPE html>', '<p>a</p>', '<p>b</p>'], 1],
  ])('splits markup only where nothing is left open: %s', (_name, blocks, parts) => {
    expect(balancedParts(blocks)).toHaveLength(parts)
    expect(balancedParts(blocks).join('')).toBe(blocks.join(''))
  })

  // Raw HTML that leaves an element open to the end of the note: a generic
  // type written in prose (closed by the end of its list item), a `<div>`
  // never closed, a `<details>` around the rest.
  it.each([
    ['generic types in release notes', Array.from({ length: 40 }, (_, v) => `## 7.${v}.0\n\n` + Array.from({ length: 8 }, (_, i) => `* forkJoin returns Observable<unknown> if passed any ([#${i}](https://example.com/${i}))\n`).join('') + '\n').join('')],
    ['a <div> never closed', '<div>\n\n' + Array.from({ length: 2_000 }, (_, i) => `Paragraph ${i} of the note.\n\n`).join('')],
    ['a <details> and an unknown element around the rest', '<details><summary>Older</summary><x-note>\n\n' + changelog(30)],
    ['nested blocks left open, closed at the end', '<section><div class="a">\n\n' + changelog(30) + '\n</div></section>\n\nafter\n'],
  ])('sanitises a note whose raw HTML leaves elements open a piece at a time, as whole: %s', async (_name, text) => {
    const parts = markupParts({ kind: 'markdown', text })
    expect(Math.max(...parts.map((part) => part.length))).toBeLessThan(2 * GOES_ON_AFTER)
    const whole = oneStep(text)
    const { plain, body, pieces, cut } = await shown(text, small())
    expect(plain).toBe(false)
    expect(cut).toBe(false)
    expect(pieces).toBeGreaterThan(3)
    expect(body).toBe(whole)
    expect(body).not.toContain(GOES_ON)
  })

  it('shows a note too long for one step rendered, the page charged for all of it', async () => {
    const text = changelog(40)
    const budget = small()
    // Its markup passes what one step may build.
    const markup = markupOf({ kind: 'markdown', text })
    expect((await textDocument({ kind: 'markdown', text }, { budget: small(), run: async () => markup })).plain).toBe(true)
    const { plain, body, cut } = await shown(text, budget)
    expect(plain).toBe(false)
    expect(cut).toBe(false)
    expect(body).toContain('<h2><a href="https://example.com/compare/v1.1.0">1.1.0</a>')
    expect(budget.total.markupByte).toBe(markup.length)
    // Each element once: charged with its piece, not again as it is laid out.
    const elements = new DOMParser().parseFromString(markup, 'text/html').body.getElementsByTagName('*').length
    expect(budget.total.element + budget.total.span).toBeGreaterThanOrEqual(elements)
    expect(budget.total.element + budget.total.span).toBeLessThan(1.1 * elements)
  })

  // Ordinary blocks, then one the page may not build.
  const before = changelog(20)

  it('shows the blocks before a table whose spans make a staircase, then the note that the rest is not shown', async () => {
    // Its grid is known once it is parsed: in the note's first piece, the note is shown plain.
    const staircase = '<table>' + Array.from({ length: 300 }, (_, r) => `<tr><td rowspan="${300 - r}">${r}</td></tr>`).join('') + '</table>\n'
    expect((await shown(staircase + '\nafter\n', small())).plain).toBe(true)
    const budget = small()
    const { plain, body, cut } = await shown(before + staircase + '\nafter\n', budget)
    expect(plain).toBe(false)
    expect(cut).toBe(true)
    expect(body).toContain('1.1.0')
    expect(body).not.toContain('<table><tbody><tr><td rowspan')
    expect(body).not.toContain('after')
    expect(budget.charged.gridSlot).toBe(0)
  })

  it.each([
    ['formatting tags opened again in every paragraph', '<p>' + Array.from({ length: 600 }, (_, i) => `<b title="t${i}">`).join('') + 'x' + '</p><p>x'.repeat(600) + '\n'],
    ['a paragraph whose direction changes at every letter', 'אa'.repeat(20_000) + '\n'],
    ['a paragraph whose direction changes at every letter or digit, in markup', '<p>' + '<b>א</b>1'.repeat(3000) + '</p>\n'],
  ])('shows a note plain, before parsing any of it, when one block alone passes a step: %s', async (_name, hostile) => {
    const parse = vi.spyOn(DOMParser.prototype, 'parseFromString')
    const budget = small()
    const { plain } = await shown(before + hostile + '\nafter\n', budget)
    expect(plain).toBe(true)
    expect(parse).not.toHaveBeenCalled()
    parse.mockRestore()
    expect(budget.charged.span + budget.charged.documentDirectionChange).toBe(0)
  })

  it('shows many short paragraphs whose direction changes at every letter, a piece at a time', async () => {
    const budget = small()
    const paragraphs = ('אa'.repeat(100) + '\n\n').repeat(40)
    // All of them at once pass what one step may lay out.
    expect((await textDocument({ kind: 'markdown', text: paragraphs }, { budget: small(), run: async () => markupOf({ kind: 'markdown', text: paragraphs }) })).plain).toBe(true)
    const { plain, body, cut, pieces } = await shown(paragraphs, budget)
    expect(plain).toBe(false)
    expect(cut).toBe(false)
    expect(pieces).toBeGreaterThan(1)
    expect(body.split('<p>')).toHaveLength(41)
    expect(budget.total.documentDirectionChange).toBeGreaterThanOrEqual(40 * 199)
  })
})

// Filler blocks: enough of them take a part past GOES_ON_AFTER.
const paragraphs = (count: number, from = 0) => Array.from({ length: count }, (_, i) => `Paragraph ${from + i} of the note, long enough to fill a part.\n\n`).join('')
const each = (count: number, block: (i: number) => string) => Array.from({ length: count }, (_, i) => block(i)).join('')

// The body of a note sanitised in one step, as the frame is given it, however short.
const wholeBody = (text: string) => buildSlicedDocument(markupOf({ kind: 'markdown', text }), { extraStyle: HIGHLIGHT_STYLE, sliced: true }).rest!.innerHTML

// A note shown a piece at a time, against the note built whole: the same tree, and no mark of its parts.
async function expectBuiltAsWhole(text: string) {
  const { plain, body, pieces, cut } = await shown(text, small())
  expect(plain).toBe(false)
  expect(cut).toBe(false)
  expect(pieces).toBeGreaterThan(1)
  expect(body).toBe(wholeBody(text))
  expect(body).not.toContain(GOES_ON)
  return new DOMParser().parseFromString('<body>' + body, 'text/html').body
}

describe('raw HTML whose elements the parser closes without their end tags, in a note built in parts', () => {
  it.each([
    ['list items, each closed by the next', '<ul>\n<li>first\n\n' + each(60, (i) => `<li>item ${i}\n\n` + paragraphs(4, 4 * i)) + '</ul>\n', 'li', 61],
    ['a paragraph closed by the Markdown after it', '<div>\n<p>intro\n\n' + paragraphs(160) + '</div>\n', 'p', 161],
    ['terms and descriptions, each closed by the next', '<dl>\n' + each(60, (i) => `<dt>term ${i}\n\n<dd>description ${i}\n\n` + paragraphs(4, 4 * i)) + '</dl>\n', 'dd', 60],
    ['headings, each closed by the next', '<section>\n' + each(40, (i) => `<h2>heading ${i}\n\n` + paragraphs(4, 4 * i)) + '</section>\n', 'h2', 40],
    ['table cells and rows closed by the next', '<table>\n<tr><td>a<td>b\n<tr><td>c<td>d\n</table>\n\n<div>\n\n' + paragraphs(240) + '</div>\n', 'td', 4],
  ])('%s: as whole', async (_name, text, element, count) => {
    const body = await expectBuiltAsWhole(text)
    expect(body.getElementsByTagName(element)).toHaveLength(count)
  })

  // A paragraph the reader took for open let the first table of the next
  // part go into the last table of the part before, with its rows.
  it('keeps each table\'s rows in its table: tables after a paragraph closed by Markdown text', async () => {
    const text = '<div>\n<p>intro\n\ntext\n\n' + each(300, (i) => `<table><tr><td>${i}</td></tr></table>\n\n`) + '</div>\n'
    const body = await expectBuiltAsWhole(text)
    const tables = [...body.getElementsByTagName('table')]
    expect(tables.filter((table) => table.parentElement?.closest('table'))).toEqual([])
    const whole = new DOMParser().parseFromString('<body>' + wholeBody(text), 'text/html').body
    expect(tables.map((table) => table.rows.length)).toEqual([...whole.getElementsByTagName('table')].map((table) => table.rows.length))
    expect(tables).toHaveLength(300)
  })
})

describe('elements raw HTML leaves open, carried from part to part', () => {
  const posted = (parts: string[]) => parts.reduce((sum, part) => sum + part.length, 0)

  // Each part starts with the start tags of what is open: hundreds of them,
  // before thousands of blocks, would make the page parse the note's square.
  it('hands the page little more than the note\'s markup with hundreds of blocks left open', () => {
    const text = '<div>'.repeat(500) + '\n\n' + paragraphs(600)
    const parts = markupParts({ kind: 'markdown', text })
    expect(posted(parts)).toBeLessThanOrEqual(markupOf({ kind: 'markdown', text }).length * (1 + GOES_ON_MOST / GOES_ON_AFTER))
    for (const part of parts) expect(part.length - part.replace(new RegExp(`<[^>]+ ${GOES_ON}>`, 'g'), '').length).toBeLessThanOrEqual(GOES_ON_MOST)
  })

  it('counts the start tags parts go on inside against the markup\'s room', () => {
    const text = '<div><section><div>\n\n' + paragraphs(600)
    const parts = markupParts({ kind: 'markdown', text })
    expect(parts.length).toBeGreaterThan(2)
    const limits = { ...NO_MARKUP_LIMITS, length: posted(parts) - 1 }
    expect(() => markupParts({ kind: 'markdown', text, limits })).toThrow(MARKUP_PAST_LIMITS)
    expect(markupParts({ kind: 'markdown', text, limits: { ...limits, length: posted(parts) } })).toEqual(parts)
  })
})
