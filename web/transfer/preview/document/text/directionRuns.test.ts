import { describe, expect, it } from 'vitest'
import { countDirectionChanges } from './directionRuns'

describe('changes of direction', () => {
  it.each([
    ['Latin alone', 'plain words, 12 of them.', 0],
    ['Hebrew alone', 'שלום עולם', 0],
    ['a Hebrew word in Latin text', 'say שלום now', 2],
    ['Hebrew and Latin letters in turn', 'אaבbגc', 5],
    ['digits between Hebrew letters', 'א1ב2ג', 4],
    ['a number in Hebrew text', 'שנת 2024 היא', 2],
    ['digits after Latin letters', 'a1b2c3', 0],
    ['digits before any letter', '123 abc', 0],
    ['an Arabic digit in Latin text', 'a\u0661b', 2],
    ['spaces and punctuation between Hebrew words', 'א, ב. (ג)', 0],
    ['explicit embeddings', 'a\u202bb\u202cc', 2],
    ['a right-to-left letter past the first plane', 'a\ud802\udd00b', 2],
    ['pictographs between Hebrew letters', 'א\ud83d\ude00ב', 0],
  ])('counts %s', (_name, text, changes) => {
    expect(countDirectionChanges(text)).toBe(changes)
  })
})
