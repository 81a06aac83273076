// @vitest-environment jsdom
// jsdom parses as the engine does: formatting elements left open are opened again.
import { describe, expect, it, vi } from 'vitest'
import { PREVIEW_LIMITS, PreviewBudget } from '../../budget'
import { reopenedElements } from './markupCost'
import { textDocument } from './renderText'
import { markupOf } from './textMarkup'

// A budget of a twentieth of the page's: fixtures past it stay small.
const small = () => new PreviewBudget({ ...PREVIEW_LIMITS, stepMicros: PREVIEW_LIMITS.stepMicros / 20 })
const room = small().room('documentDirectionChange')
const elements = small().room('element')

const show = async (markup: string, budget = small()) => ({
  budget,
  doc: await textDocument({ kind: 'markdown', text: markup }, { budget, run: async () => markup }),
})

// N formatting tags left open, then P paragraphs: the parser opens all N again in each.
const reopened = (n: number, p: number) =>
  '<p>' + Array.from({ length: n }, (_, i) => `<b title="t${i}">`).join('') + 'x' + '</p><p>x'.repeat(p)

describe('what the parser builds from a note\'s markup', () => {
  it('charges the elements the parser builds, not only the tags', async () => {
    const { doc, budget } = await show(reopened(3, 4))
    expect(doc.plain).toBe(false)
    // 1 + 3 + 4 tags of the markup, 3 x 4 elements opened again.
    expect(budget.total.element).toBe(1 + 3 + 4 + 3 * 4)
  })

  it.each([
    ['balanced markup', markupOf({ kind: 'markdown', text: '# T\n\n*a* **b** `c` [d](e)\n\n- f\n- **g**\n\n<b>h</b>\n' }), 0],
    ['formatting tags left open before paragraphs', reopened(3, 4), 12],
    ['a tag left open at the end', '<p>a</p><b>b', 0],
    ['text going on after a block closed', '<div><i>a</div>b</div>c', 1],
    ['highlighted code', '<pre><code class="hljs"><span class="k">let</span> x</code></pre><pre><code>y</code></pre>', 0],
  ])('counts what the parser opens again from the tags of %s', (_name, markup, count) => {
    expect(reopenedElements(markup)).toBe(count)
  })

  it('refuses formatting tags opened again in every paragraph before they are parsed', async () => {
    const parse = vi.spyOn(DOMParser.prototype, 'parseFromString')
    const { doc } = await show(reopened(600, 600), new PreviewBudget())
    expect(doc.plain).toBe(true)
    expect(parse).not.toHaveBeenCalled()
    parse.mockRestore()
  })

  it('weighs the changes of direction of a paragraph by how many it holds', async () => {
    // The same changes, in short paragraphs and in one.
    const changes = Math.floor(room * 0.9) & ~1
    const short = '<p>' + 'אa'.repeat(50) + '</p>\n'
    expect((await show(short.repeat(changes / 100))).doc.plain).toBe(false)
    expect((await show('<p>' + 'אa'.repeat(changes / 2) + '</p>')).doc.plain).toBe(true)
  })

  // A paragraph soft-wrapped over many source lines is laid out as one; a
  // code block's lines each apart.
  it('weighs a soft-wrapped paragraph as one, the lines of a code block or of paragraphs apart', async () => {
    // 60 changes a line; 24 lines fit the room apart, not together.
    const lines = Array.from({ length: 24 }, () => 'אa'.repeat(30) + 'א')
    expect(24 * 60).toBeLessThan(room)
    expect(24 * 60 * (24 * 60 / 1000)).toBeGreaterThan(room)
    for (const [text, plain] of [
      [lines.join('\n') + '\n', true],
      ['```\n' + lines.join('\n') + '\n```\n', false],
      [lines.join('\n\n') + '\n', false],
    ] as const) {
      const { doc, budget } = await show(markupOf({ kind: 'markdown', text }))
      expect(doc.plain, text.slice(0, 80)).toBe(plain)
      if (!plain) expect(budget.total.documentDirectionChange).toBe(24 * 60)
    }
  })

  it.each([
    ['formatting elements opened again in every paragraph', reopened(50, 50), '<p>' + '<b>x</b>'.repeat(Math.floor(elements / 2)) + '</p>'],
    ['a paragraph whose direction changes at every letter', '<p>' + 'אa'.repeat(room) + '</p>', '<p>' + 'אבג abc '.repeat(Math.floor(room / 4)) + '</p>'],
    ['digits between Hebrew letters', '<p>' + 'א1'.repeat(room) + '</p>', '<p>' + 'שנת 2024 '.repeat(Math.floor(room / 4)) + '</p>'],
  ])('shows %s plain, and ordinary markup as long rendered', async (_name, hostile, ordinary) => {
    expect((await show(ordinary)).doc.plain).toBe(false)
    const { doc, budget } = await show(hostile)
    expect(doc.plain).toBe(true)
    // Nothing of the refused markup stays charged.
    expect(budget.charged.documentDirectionChange).toBe(0)
    expect(budget.charged.span).toBe(0)
  })
})
