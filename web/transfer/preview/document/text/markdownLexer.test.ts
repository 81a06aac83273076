import { createRequire } from 'node:module'
import { Lexer, Marked, Parser, Tokenizer, type Token } from 'marked'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { markupOf, markupParts } from './textMarkup'
import { lexingAllowed, MARKUP_PAST_LIMITS } from './markupCost'
import { anchoredAtStart, eachBlockToken, FAST_MARKDOWN, lexMarkdown, LexerWork, mayBeSetextHeading } from './markdownLexer'

// One of every block and inline construct marked's rules match.
const NOTE = `Title
=====

Sub *title*
---

A paragraph of
two lines
   ===  

A paragraph
- then a list
--- not a rule

[def]: /url
Heading after a definition
==

# Heading #
- - -
***
___

> quoted **strong** and _em_
> > nested
continued

1. one
2. two
   - [ ] task
   - [x] done

    indented code

\`\`\`js
let a = 1
\`\`\`

~~~
tilde fence
~~~

<div class="x">
html block
</div>

<!-- comment -->

| a | b |
|:--|--:|
| 1 | 2 |

[ref]: https://example.com/ref "Title"

A [link](https://example.com/a_(b) "t"), ![pic](a.png), [ref], [text][ref], <https://example.com>,
https://example.com/path?q=1, www.example.com, mail@example.com, ~~gone~~, \`code\`, \\*escaped\\*,
line break  
here, <span>inline html</span>, ***both*** and __*mixed*__ text_with_underscores.
`

// CommonMark's published examples (tabs are written as arrows there).
const COMMONMARK = (createRequire(import.meta.url)('commonmark-spec') as { tests: { markdown: string; number: number }[] }).tests.map((t) => ({
  number: t.number,
  markdown: t.markdown.replaceAll('\u2192', '\t'),
}))

// GitHub's extensions, as its own examples show them: tables, task lists, strikethrough, autolinks.
const GFM = [
  '| foo | bar |\n| --- | --- |\n| baz | bim |', '| abc | defghi |\n:-: | -----------:\nbar | baz', '| f\\|oo  |\n| ------ |\n| b `\\|` az |\n| b **\\|** im |',
  '| abc | def |\n| --- | --- |\n| bar | baz |\n> bar', '| abc | def |\n| --- | --- |\n| bar |\n| bar | baz | boo |', '| abc | def |\n| --- |\n| bar |',
  '- [ ] foo\n- [x] bar', '- [x] foo\n  - [ ] bar\n  - [x] baz\n- [ ] bim', '~~Hi~~ Hello, ~there~ world!', 'This ~~has a\n\nnew paragraph~~.', 'This will ~~~not~~~ strike.',
  'www.commonmark.org', 'Visit www.commonmark.org/help for more information.', 'Visit www.commonmark.org.\n\nVisit www.commonmark.org/a.b.', 'www.google.com/search?q=Markup+(business)\n\nwww.google.com/search?q=Markup+(business)))',
  'www.google.com/search?q=(business))+ok', 'www.google.com/search?q=commonmark&hl=en\n\nwww.google.com/search?q=commonmark&hl;', 'www.commonmark.org/he<lp', 'http://commonmark.org\n\n(Visit https://encrypted.google.com/search?q=Markup+(business))',
  'foo@bar.baz', "hello@mail+xyz.example isn't valid, but hello+xyz@mail.example is.", 'a.b-c_d@a.b\n\na.b-c_d@a.b.\n\na.b-c_d@a.b-\n\na.b-c_d@a.b_', 'mailto:foo@bar.baz\n\nmailto:a.b-c_d@a.b\n\nmailto:a.b-c_d@a.b.\n\nmailto:a.b-c_d@a.b/\n\nmailto:a.b-c_d@a.b-\n\nmailto:a.b-c_d@a.b_\n\nxmpp:foo@bar.baz\n\nxmpp:foo@bar.baz.',
  'xmpp:foo@bar.baz/txt\n\nxmpp:foo@bar.baz/txt@bin\n\nxmpp:foo@bar.baz/txt@bin.com', '<strong> <title> <style> <em>\n\n<blockquote>\n  <xmp> is disallowed.  <XMP> is also disallowed.\n</blockquote>',
]

describe('Markdown lexer', () => {
  // Whatever marked gets right of these examples, the preview gets right too:
  // it renders every one as marked does.
  it('renders every CommonMark example, and GitHub\'s extensions, as marked does', () => {
    const plain = new Marked({ gfm: true })
    const fast = new Marked(FAST_MARKDOWN, { gfm: true })
    expect(COMMONMARK.length).toBeGreaterThan(600)
    for (const { number, markdown } of COMMONMARK) expect(fast.parse(markdown), `example ${number}`).toBe(plain.parse(markdown))
    for (const markdown of GFM) expect(fast.parse(markdown), markdown).toBe(plain.parse(markdown))
  })

  afterEach(() => vi.restoreAllMocks())

  it('makes what marked makes on its own', () => {
    const plain = new Marked({ gfm: true })
    const startOnly = new Marked(FAST_MARKDOWN, { gfm: true })
    for (const text of [NOTE, NOTE.replaceAll('\n', '\r\n'), '> ' + NOTE.split('\n').join('\n> ')]) {
      expect(startOnly.parse(text)).toBe(plain.parse(text))
    }
    expect(startOnly.parseInline('a *b* https://x.example ~~c~~')).toBe(plain.parseInline('a *b* https://x.example ~~c~~'))
  })

  // The engine's interpreter would try a start-anchored rule at every position
  // of the note left unread: it must be sticky, tried where the lexer stands.
  it('tries its start-anchored block and inline rules at the start of their input only', () => {
    const { block, inline } = Lexer.rules
    const rules = new Set([...Object.values(block.gfm), ...Object.values(inline.gfm)].map((re) => re.source))
    const exec = vi.spyOn(RegExp.prototype, 'exec')
    markupOf({ kind: 'markdown', text: NOTE })
    const anchored = (exec.mock.contexts as RegExp[]).filter((re) => rules.has(re.source) && !re.multiline && !re.global && anchoredAtStart(re.source))
    expect(anchored.length).toBeGreaterThan(100)
    expect(anchored.filter((re) => !re.sticky).map((re) => re.source)).toEqual([])
  })

  // The engine runs these patterns in its interpreter, at about a
  // millisecond a link: they are matched by hand, never run as patterns.
  it('never runs the inline link, mask and text patterns, nor the reference search without references', () => {
    const { link, blockSkip, text, reflinkSearch } = Lexer.rules.inline.gfm
    const slow = new Set([link.source, blockSkip.source, text.source, reflinkSearch.source])
    const exec = vi.spyOn(RegExp.prototype, 'exec')
    const note = NOTE.replace(/^\[(def|ref)\]:.*$/gm, '')
    expect(markupOf({ kind: 'markdown', text: note })).toContain('<a href="https://example.com/a_(b)" title="t">link</a>')
    expect((exec.mock.contexts as RegExp[]).filter((re) => slow.has(re.source)).map((re) => re.source.slice(0, 30))).toEqual([])
  })

  it.each([
    ['Title\n===', true],
    ['Two\nlines\n  ---  \n', true],
    ['Para\n\nLater\n===', false],
    ['Para\n   \t\n===', false],
    ['Para\nnext line\nlast', false],
    ['Para\n> quote\n===', true],
  ])('knows whether %j may start with an underlined heading: %s', (src, may) => {
    expect(mayBeSetextHeading(src)).toBe(may)
  })

  it.each([
    ['^a', true],
    ['^a|^b', true],
    ['^(?:a|b)c', true],
    ['^a|b', false],
    ['a^', false],
    ['^[|]|^\\|b', true],
    ['^(a|b)|c', false],
    ['^a\\|b', true],
  ])('knows %s anchored at the start: %s', (source, anchored) => {
    expect(anchoredAtStart(source)).toBe(anchored)
  })
})

// What the lexer read of a note, counted as markupParts counts it, up to
// twice what it may read.
function lexed(text: string): number {
  const allowed = 2 * lexingAllowed(text.length)
  const work = new LexerWork(allowed)
  let read = 0
  const spend = work.spend.bind(work)
  work.spend = (n: number) => {
    read += n
    spend(n)
  }
  try {
    new Marked(FAST_MARKDOWN, { gfm: true, hooks: { provideLexer: (block = true) => lexMarkdown(block, work) } }).parse(text, { async: false })
  } catch (error) {
    if (!String(error).includes(MARKUP_PAST_LIMITS)) throw error
  }
  return read
}

describe('the bound on lexing', () => {
  // Each hostile note would take the lexer seconds to minutes (64 KiB of
  // "__a" 13 s in Node, several times that in the window's engine): the
  // count stops it, wherever the clock stands. An ordinary note reads each
  // character a few times.
  const hostile = [
    ['64 KiB of "__a"', '__a'.repeat(21_846)],
    ['100,000 "*a"', '*a'.repeat(100_000)],
    ['lists nested 300 deep', Array.from({ length: 300 }, (_, i) => ' '.repeat(2 * i) + '- a').join('\n')],
  ]
  const ordinary = [
    ['the sample note', NOTE],
    ['the same in a quote', '> ' + NOTE.split('\n').join('\n> ')],
    ['a long paragraph with emphasis', 'The *crew* moves the **camera** to the _next_ set-up. '.repeat(2_000)],
    ['notes of many releases', Array.from({ length: 3_000 }, (_, v) => `## 1.${v}.0\n\n* **part:** keep \`option\` when *its value* is empty ([#${v}](https://example.com/${v}))\n`).join('\n')],
  ]

  it('refuses a note that reads its text over and over by the count, never an ordinary one', () => {
    const now = vi.spyOn(performance, 'now')
    for (const [label, text] of hostile) {
      expect(() => markupParts({ kind: 'markdown', text }), label).toThrow(MARKUP_PAST_LIMITS)
      expect(lexed(text), label).toBeGreaterThan(lexingAllowed(text.length))
    }
    expect(now).not.toHaveBeenCalled()
    for (const [label, text] of ordinary) {
      expect(lexed(text), label).toBeLessThan(8 * text.length)
      expect(() => markupParts({ kind: 'markdown', text }), label).not.toThrow()
    }
  })
})

describe('a note lexed a block at a time', () => {
  it('hands on the blocks marked\'s own lexer makes, a reference defined after its use included', () => {
    const notes = [NOTE, NOTE.replaceAll('\n', '\r\n'), '[a] and [b]\n\n- [b]\n\n[a]: /a\n\n> [b]: /b\n', ...GFM, ...COMMONMARK.map((example) => example.markdown)]
    for (const note of notes) {
      const handed: Token[] = []
      eachBlockToken(note, { gfm: true }, new LexerWork(Infinity), (token) => handed.push(token))
      expect(handed, note).toEqual([...new Lexer({ gfm: true }).lex(note)])
    }
  })

  afterEach(() => vi.restoreAllMocks())

  // Paragraphs read ahead of those rendered: each block's tokens are let go
  // once it is rendered, unless a reference may be defined after its use.
  function readAhead(text: string): number {
    let read = 0
    let most = 0
    const paragraph = Tokenizer.prototype.paragraph
    vi.spyOn(Tokenizer.prototype, 'paragraph').mockImplementation(function (this: Tokenizer, src: string) {
      const token = paragraph.call(this, src)
      if (token) read++
      return token
    })
    const parse = Parser.prototype.parse
    vi.spyOn(Parser.prototype, 'parse').mockImplementation(function (this: Parser, tokens: Token[]) {
      most = Math.max(most, read)
      read -= tokens.filter((token) => token.type === 'paragraph').length
      return parse.call(this, tokens)
    })
    markupParts({ kind: 'markdown', text })
    vi.restoreAllMocks()
    return most
  }

  it('renders a note of many blocks without holding the tokens of all of them', () => {
    const paragraphs = Array.from({ length: 1000 }, (_, i) => `Paragraph ${i} of the note.\n\n`).join('')
    expect(readAhead(paragraphs)).toBeLessThanOrEqual(2)
    expect(readAhead('A [link][a].\n\n' + paragraphs + '[a]: /a\n')).toBe(1001)
    expect(markupOf({ kind: 'markdown', text: 'A [link][a].\n\n' + paragraphs + '[a]: /a\n' })).toContain('<a href="/a">link</a>')
  })
})
