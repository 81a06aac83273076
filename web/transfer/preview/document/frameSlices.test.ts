// @vitest-environment jsdom
// A long document goes into its frame a slice at a time: the first at once,
// the thread let go between slices, each sized from what the ones before cost,
// and past the layout budget the rest is left out with a note.
import { describe, expect, it } from 'vitest'
import { PreviewBudget } from '../budget'
import { appendSlices, FIRST_SLICE_WEIGHT, JOINS_ATTRIBUTE, SliceCursor, shownLimits, SLICE_TARGET_MS, sliceLimits, type SliceLimits, type SliceOptions } from './frameSlices'

// A report: a title, 300 paragraphs of 40 words, then a table of 300 rows.
function report(): Element {
  const doc = document.implementation.createHTMLDocument('')
  const words = (n: number) => Array.from({ length: 40 }, (_, i) => `w${n}x${i}`).join(' ')
  const rows = Array.from({ length: 300 }, (_, r) => `<tr><td>row ${r}</td><td>${words(r).slice(0, 120)}</td></tr>`).join('')
  doc.body.innerHTML =
    '<h1>Report</h1>' + Array.from({ length: 300 }, (_, n) => `<p>p${n} ${words(n)}</p>`).join('') + `<table><tbody>${rows}</tbody></table>`
  return doc.body
}

// The frame's body, and a clock that charges each character the body holds
// (1 us by default) the moment it is read: a slice costs what it adds.
function frameBody(usPerCharacter = 1) {
  const body = document.implementation.createHTMLDocument('').body
  document.body.append(body)
  return { body, now: () => ((body.textContent?.length ?? 0) * usPerCharacter) / 1000 }
}

const unlimited: SliceLimits = { layoutMs: Number.POSITIVE_INFINITY, grow: () => true }
const note: SliceOptions['note'] = (doc) => Object.assign(doc.createElement('p'), { className: 'cut', textContent: 'The rest is not shown.' })

describe('a document laid out in slices', () => {
  it('shows the first slice at once, lets the thread go between slices sized to the target, and shows all of it in order', async () => {
    const source = report()
    const text = source.textContent
    const { body, now } = frameBody()
    const atPause: number[] = []
    const times: number[] = []
    let last = 0
    const run = await appendSlices(source, body, {
      limits: unlimited,
      note,
      now,
      pause: async () => void atPause.push(body.textContent!.length),
      onSlice: (r) => (times.push(r.layoutMs - last), (last = r.layoutMs)),
    })
    expect(run.outcome).toBe('shown')
    // The first screen before the thread is let go for the first time.
    expect(atPause[0]).toBeGreaterThan(0)
    expect(atPause[0]).toBeLessThanOrEqual(FIRST_SLICE_WEIGHT)
    // One pause between each two slices, each slice within twice the target once the cost is known.
    expect(atPause).toHaveLength(run.slices - 1)
    expect(run.slices).toBeGreaterThan(3)
    for (const ms of times.slice(1)) expect(ms).toBeLessThanOrEqual(2 * SLICE_TARGET_MS)
    expect(body.textContent).toBe(text)
    expect(body.querySelectorAll('p')).toHaveLength(300)
    // A table split across slices stays one table.
    expect(body.querySelectorAll('table')).toHaveLength(1)
    expect(body.querySelectorAll('table tr')).toHaveLength(300)
    expect(source.childNodes).toHaveLength(0)
  })

  it.each<[string, (budget: PreviewBudget) => SliceLimits]>([
    ['the layout time', () => ({ layoutMs: 100, grow: () => true })],
    // Elements beyond those charged before layout are charged as they are laid out.
    ['the growth', (budget) => sliceLimits(budget, 200)],
    // A document built a piece at a time: what is laid out past its first piece.
    ['what is laid out past a first piece', (budget) => shownLimits(budget, { elements: 200, characters: 2_000 }, { element: 'element', character: 'markupByte' })],
  ])('stops at the budget for %s with the note, what is shown a beginning of the document', async (_label, limits) => {
    const source = report()
    const text = source.textContent!
    // Slices of a few paragraphs.
    const { body, now } = frameBody(10)
    const budget = new PreviewBudget({ bytes: 400 * 4_700, stepMicros: Number.POSITIVE_INFINITY })
    const run = await appendSlices(source, body, { limits: limits(budget), note, now, pause: async () => {} })
    expect(run.outcome).toBe('cut')
    expect(body.lastElementChild?.className).toBe('cut')
    body.lastElementChild!.remove()
    const shown = body.textContent!
    expect(shown.length).toBeGreaterThan(0)
    expect(shown.length).toBeLessThan(text.length)
    expect(text.startsWith(shown)).toBe(true)
    expect(source.childNodes).toHaveLength(0)
  })

  it.each<[string, (pieces: Element[]) => () => Promise<Node | null>, string]>([
    ['shows every piece of a document built a piece at a time, in order', (pieces) => async () => pieces.shift() ?? null, 'shown'],
    [
      'cuts a document short where building its next piece fails',
      (pieces) => async () => {
        if (pieces.length < 2) throw new Error('damaged piece')
        return pieces.shift()!
      },
      'cut',
    ],
  ])('%s', async (_label, more, outcome) => {
    const pieces = [report(), report(), report()]
    const text = pieces.map((piece) => piece.textContent).join('')
    const { body, now } = frameBody()
    const asked: number[] = []
    const steps: string[] = []
    const run = await appendSlices(document.createElement('div'), body, {
      limits: unlimited,
      note,
      now,
      pause: async () => void steps.push('pause'),
      onSlice: () => void steps.push('slice'),
      // Each piece is asked for only once the ones before are in the frame.
      more: () => (steps.push('more'), asked.push(body.querySelectorAll('h1').length), more(pieces)()),
    })
    expect(run.outcome).toBe(outcome)
    expect(asked).toEqual(outcome === 'shown' ? [0, 1, 2, 3] : [0, 1, 2])
    // A piece is built in one task and laid out from the next.
    expect(steps.join(' ')).not.toContain('more slice')
    const cut = body.querySelector('.cut')
    cut?.remove()
    expect(cut !== null).toBe(outcome === 'cut')
    expect(text.startsWith(body.textContent!)).toBe(true)
    expect(body.querySelectorAll('h1')).toHaveLength(outcome === 'shown' ? 3 : 2)
  })

  it.each([
    ['all at once', Number.POSITIVE_INFINITY],
    ['in slices of a few elements', 40],
  ])('lays a later piece marked to join into what was laid out before it, %s', (_label, limit) => {
    // A page whose table and text a later piece goes on with, then a page of its own.
    const piece = (html: string) => Object.assign(document.createElement('div'), { innerHTML: html })
    const rows = (from: number, n: number) => Array.from({ length: n }, (_, i) => `<tr><td>row ${from + i}</td></tr>`).join('')
    const { body } = frameBody()
    const first = piece(`<div class="w"><section><header>h1</header><article><p>first</p><table>${rows(0, 3)}</table></article></section></div>`)
    const later = piece(
      `<div class="w" ${JOINS_ATTRIBUTE}><section ${JOINS_ATTRIBUTE}><article ${JOINS_ATTRIBUTE}><table ${JOINS_ATTRIBUTE}>${rows(3, 3)}</table><p>after</p></article><footer>f1</footer></section>` +
        `<section><article><p>page 2</p></article></section></div>`,
    )
    for (const source of [first, later]) {
      const cursor = new SliceCursor(source, body)
      while (!cursor.done) cursor.next(limit)
    }
    expect(body.innerHTML).toBe(
      `<div class="w"><section><header>h1</header><article><p>first</p><table><tbody>${rows(0, 3)}</tbody><tbody>${rows(3, 3)}</tbody></table><p>after</p></article><footer>f1</footer></section><section><article><p>page 2</p></article></section></div>`,
    )
  })

  it('stops when the frame goes away', async () => {
    const { body, now } = frameBody()
    const closed = new AbortController()
    let pauses = 0
    const run = await appendSlices(report(), body, {
      limits: unlimited,
      note,
      now,
      signal: closed.signal,
      pause: async () => void (++pauses === 2 && closed.abort()),
    })
    expect(run).toMatchObject({ outcome: 'stopped', slices: 2 })
    expect(body.querySelector('.cut')).toBeNull()
  })
})
