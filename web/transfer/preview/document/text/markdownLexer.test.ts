import { Lexer, Marked } from 'marked'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { markupOf } from './textMarkup'
import { anchoredAtStart, FAST_MARKDOWN, mayBeSetextHeading } from './markdownLexer'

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

describe('Markdown lexer', () => {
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
