import { Lexer } from 'marked'
import { describe, expect, it } from 'vitest'
import { InlineMaskRule, matchInlineLink, matchInlineText } from './markdownInline'

const { link, blockSkip, text: plainText } = Lexer.rules.inline.gfm

// Texts made of what the two patterns turn on, from a fixed seed: half of
// them shaped as a link, their parts random.
function* texts(count: number, length: number): Generator<string> {
  const alphabet = ['[', ']', '(', ')', '`', '``', '\\', '<', '>', '"', "'", ' ', '\n', '\t', '!', 'a', 'b', '\r', '\u0001', '](', '[a](']
  let seed = 12345
  const next = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x80000000)
  const pick = <T>(list: T[]) => list[Math.floor(next() * list.length)]
  const random = (max: number) => Array.from({ length: Math.floor(next() * max) }, () => pick(alphabet)).join('')
  const title = () => pick(['', ' "t"', " 't\\'u'", ' (t)', '\n"t"', ' \n "t\\"" ', '\n\n"t"', ' (t(u))', ' "' + random(3) + '"'])
  for (let i = 0; i < count; i++) {
    if (next() < 0.5) {
      yield pick(['', '!']) + '[' + random(length / 4) + '](' + pick(['', ' ', '\n']) + pick(['', '<' + random(3) + '>', 'b', 'b(c)', random(4)]) + title() + pick(['', ' ', '\n']) + ')' + random(4)
    } else yield pick(['', '[', '![']) + random(length)
  }
}

const CASES = [
  '[a](b)', '![a](b "t")', '[a](<b c>)', '[a]( b\n  "t" )', '[a](b\n\n"t")', '[a](b(c(d(e)))f)', '[a](b(c(d(e(f)))))',
  '[`]`](x)', '[``]](x)', '[``]``](x)', '[`a`](b', '[a\\]b](c)', '[[a]](b)', '[[[a]]](b)', '[a]()', '[a]( )', '[a](\\', '[a](b\\ c)',
  '[a](b \'t\')', '[a](b (t))', '[a](b (t(u)))', '[a](<b\\>c>)', '[a](<b\nc>)', '[#123](https://example.com/issues/123)) rest',
  '`a` [b](c) <d> `` e `f` ``g``', '[a `b]` c](d) and [e](f\\)g)', '<a b> < c> <d<e>', '[a](b(c)d) [e](f(g(h)i)j)',
]

// Text with what ends a run of it: addresses, schemes, hard breaks, the characters other rules start at.
function* prose(count: number, length: number): Generator<string> {
  const parts = ['a', 'B', '1', ' ', '  \n', '\n', '.', '+', '-', '@', 'a@b', 'x.y@z', 'http://', 'HtTpS://', 'ftp://', 'fttp://', 'www.', 'WWW.', '(', '*', '_', '~', '~~', '`', '``', '\\', '<', '!', '[', 'mailto:', 'xmpp:', '#', '\u00e9', '\u3000', '\u05d0', '\ud83d\ude00', '\t', '=']
  let seed = 777
  const next = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x80000000)
  for (let i = 0; i < count; i++) {
    let text = ''
    for (let n = 1 + Math.floor(next() * length); n > 0; n--) text += parts[Math.floor(next() * parts.length)]
    yield text
  }
}

describe('hand-matched inline rules', () => {
  it('match what marked\'s text pattern matches, with its groups', () => {
    const sticky = new RegExp(plainText.source, 'y')
    for (const text of ['plain words', 'a@b.c', ' mailto:x', 'x  \ny', 'see https://x.y', 'awww.x', ' www.x', '``code``', '~~del~~', '', ...prose(30000, 16)]) {
      sticky.lastIndex = 0
      const expected = sticky.exec(text)
      const actual = matchInlineText(text)
      expect(actual && [...actual], JSON.stringify(text)).toEqual(expected && [...expected])
    }
  })

  it('match what marked\'s link pattern matches, with its groups', () => {
    const sticky = new RegExp(link.source, 'y')
    for (const text of [...CASES, ...texts(20000, 24)]) {
      sticky.lastIndex = 0
      const expected = sticky.exec(text)
      const actual = matchInlineLink(text)
      expect(actual && [...actual], JSON.stringify(text)).toEqual(expected && [...expected])
    }
  })

  it('find what marked\'s mask pattern finds, one match after another', () => {
    const mask = new InlineMaskRule(blockSkip.source, blockSkip.flags)
    const all = (re: RegExp, text: string) => {
      const out: unknown[] = []
      re.lastIndex = 0
      for (let m = re.exec(text); m; m = re.exec(text)) out.push([m.index, m[0], m[2], m[3], re.lastIndex])
      return out
    }
    for (const text of [...CASES, ...texts(20000, 40)]) expect(all(mask, text), JSON.stringify(text)).toEqual(all(blockSkip, text))
    // The lexer also reads it with matchAll, and starts it past a match it does not keep.
    const text = 'a [b](c) `d` <e>'
    expect([...text.matchAll(mask)].map((m) => m[0])).toEqual([...text.matchAll(blockSkip)].map((m) => m[0]))
    mask.lastIndex = 3
    expect(mask.exec(text)?.[0]).toBe('`d`')
  })
})
