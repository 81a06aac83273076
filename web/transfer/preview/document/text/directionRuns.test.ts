// Changes of direction as the bidirectional algorithm makes runs of them.
import { describe, expect, it } from 'vitest'
import { DirectionRuns, directionChanges } from './directionRuns'

const cases: [string, string, number][] = [
  ['Latin', 'ab cd, ef. '.repeat(100), 0],
  ['Hebrew words', '\u05d0\u05d1 \u05d2\u05d3, '.repeat(100), 0],
  ['Hebrew with its points', '\u05d0\u05b7'.repeat(100), 0],
  ['Latin and Hebrew alternating', 'a\u05d0'.repeat(1000), 1999],
  // A digit after Hebrew is laid out as a run of its own; after Latin it is part of the Latin run.
  ['Hebrew and digits alternating', '\u05d01'.repeat(1000), 1999],
  ['Latin and digits alternating', 'a1'.repeat(1000), 0],
  ['Latin, digits, Hebrew, digits', 'ab 12 \u05d0\u05d1 34 '.repeat(500), 1499],
  ['a Hebrew word among Latin ones', 'abc \u05d0\u05d1\u05d2 def', 2],
  ['Arabic digits after Latin', 'a\u0661'.repeat(10), 19],
  ['an emoji between Hebrew letters', '\u05d0\u{1f600}\u05d0', 0],
  ['a right-to-left script past the first plane', '\u{10900}a'.repeat(10), 19],
  ['lines: each starts afresh', 'a\u05d0\n'.repeat(100), 100],
]

describe('changes of direction', () => {
  it.each(cases)('%s', (_label, text, turns) => {
    expect(directionChanges(text)).toBe(turns)
  })

  it.each([1, 2, 3, 7])('count the same however the text is split (pieces of %i)', (piece) => {
    for (const [, text, turns] of cases) {
      const runs = new DirectionRuns()
      for (let at = 0; at < text.length; at += piece) runs.addText(text.slice(at, at + piece))
      expect(runs.turns).toBe(turns)
    }
  })
})
