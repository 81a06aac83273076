// A note's markup in parts that the page may parse one at a time: parsed
// apart, each as a body of its own, they make what the whole makes parsed at
// once. A Markdown renderer's own blocks close what they open, but raw HTML
// may open an element in one block and close it blocks later (`<details>`,
// `<div align=center>`, a formatting tag left open, a comment): the parser
// then reads the blocks between inside it. So the blocks are joined into one
// part until the tags read since the part began leave nothing open: where
// that is so, the parser is back in the body with nothing open and no
// formatting element to reopen, as at the start of a body of its own.
//
// The reader keeps the elements open as the parser does: a start tag closes
// what the parser closes without an end tag (a list item the next one, a
// paragraph a block, a cell the next cell or row). The sanitiser parses
// without a doctype, as the parser does for old pages, where a table does
// not close a paragraph. The reading is cautious, never clever: wherever the
// parser would fix the markup up in a way that outlives the tag (an end tag
// closing formatting elements or tables, a tag it treats apart), the rest of
// the markup is one part, as it was before any of it was split.
//
// Markup that leaves an ordinary element open for long (a `<div>` never
// closed, a `<details>` around the rest of the note) is cut all the same
// once a part is long: the next part starts with the start tags of the
// elements left open, marked GOES_ON, and is parsed inside them as the
// whole would be; the frame appends what it holds inside those elements to
// the elements the part before left open (frameSlices.ts). Those start tags
// are few and short, or the rest is one part: every part carrying thousands
// would make the page parse the note's square.

import { OpenElements, type ElementKind } from './openElements'

// Elements without content: no end tag follows.
const VOID = new Set([
  'area', 'base', 'basefont', 'bgsound', 'br', 'col', 'embed', 'frame', 'hr', 'img', 'input', 'keygen', 'link', 'meta', 'param', 'source', 'track', 'wbr',
])
// Elements whose content is text up to their end tag (outside SVG and MathML).
const RAW_TEXT = new Set(['iframe', 'noembed', 'noframes', 'script', 'style', 'textarea', 'title', 'xmp'])
// Elements an end tag further out closes without a word (their end tags are optional)...
const IMPLIED_END = new Set(['dd', 'dt', 'li', 'optgroup', 'option', 'p', 'rb', 'rp', 'rt', 'rtc'])
// ...when it is one of these: other end tags leave such elements open, or are dropped.
const CLOSES_IMPLIED = new Set([
  'address', 'article', 'aside', 'blockquote', 'button', 'center', 'dd', 'details', 'dialog', 'dir', 'div', 'dl', 'dt', 'fieldset',
  'figcaption', 'figure', 'footer', 'header', 'hgroup', 'li', 'listing', 'main', 'menu', 'nav', 'ol', 'p', 'pre', 'search', 'section',
  'summary', 'table', 'ul',
])
// Tags that change more than the elements open: the document's own, those
// whose meaning depends on all that came before them, and those that make
// the parser read what follows by rules of their own (a form's, a list of
// options', a template's, a table's caption and columns).
const WHOLE = new Set(['body', 'frameset', 'head', 'html', 'image', 'plaintext', 'form', 'select', 'template', 'noscript'])
const FOREIGN = new Set(['math', 'svg'])
// The formatting elements the parser keeps a list of and opens again.
const FORMATTING = new Set(['a', 'b', 'big', 'code', 'em', 'font', 'i', 'nobr', 's', 'small', 'strike', 'strong', 'tt', 'u'])
// Elements the parser gives a meaning of their own (its "special" ones;
// `dialog` and `search` among them here, as not every parser agrees).
const SPECIAL = new Set([
  'address', 'applet', 'area', 'article', 'aside', 'base', 'basefont', 'bgsound', 'blockquote', 'body', 'br', 'button', 'caption', 'center',
  'col', 'colgroup', 'dd', 'details', 'dialog', 'dir', 'div', 'dl', 'dt', 'embed', 'fieldset', 'figcaption', 'figure', 'footer', 'form', 'frame',
  'frameset', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'head', 'header', 'hgroup', 'hr', 'html', 'iframe', 'img', 'input', 'keygen', 'li', 'link',
  'listing', 'main', 'marquee', 'menu', 'meta', 'nav', 'noembed', 'noframes', 'noscript', 'object', 'ol', 'p', 'param', 'plaintext', 'pre',
  'script', 'search', 'section', 'select', 'source', 'style', 'summary', 'table', 'tbody', 'td', 'template', 'textarea', 'tfoot', 'th',
  'thead', 'title', 'tr', 'track', 'ul', 'wbr', 'xmp',
])
// An end tag closes elements on the way to its own only when none is
// special or a formatting element (or, for a block's end tag, an element
// whose end tag is optional).
const isPlain = (name: string) => !SPECIAL.has(name) && !FORMATTING.has(name) && !FOREIGN.has(name)
// Blocks a part may leave open for the next to go on inside: their start
// tags mean the same wherever they stand in the body (not so a table's
// parts, a form, a list of options, a `pre`, which drops a line break after
// its start tag).
const CARRIED_BLOCKS = new Set([
  'address', 'article', 'aside', 'blockquote', 'center', 'details', 'dialog', 'dir', 'div', 'dl', 'dd', 'dt', 'figcaption', 'figure',
  'footer', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header', 'hgroup', 'li', 'main', 'menu', 'nav', 'ol', 'p', 'search', 'section', 'summary', 'ul',
])

// Start tags that close a paragraph open in the body (a table does not, in
// a document without a doctype).
const CLOSES_PARAGRAPH = new Set([
  'address', 'article', 'aside', 'blockquote', 'center', 'details', 'dialog', 'dir', 'div', 'dl', 'fieldset', 'figcaption', 'figure',
  'footer', 'header', 'hgroup', 'main', 'menu', 'nav', 'ol', 'p', 'search', 'section', 'summary', 'ul',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'pre', 'listing', 'hr', 'xmp', 'li', 'dd', 'dt',
])
const HEADINGS = new Set(['h1', 'h2', 'h3', 'h4', 'h5', 'h6'])
const RUBY_TEXT = new Set(['rb', 'rp', 'rt', 'rtc'])
// The parts of a table; a caption and columns are read by rules of their own.
const TABLE_PARTS = new Set(['table', 'tbody', 'thead', 'tfoot', 'tr', 'td', 'th', 'caption', 'col', 'colgroup'])
const SECTIONS = new Set(['tbody', 'thead', 'tfoot'])
// Elements past which the parser's list of formatting elements is cleared when they close.
const MARKERS = new Set(['applet', 'caption', 'marquee', 'object', 'td', 'th', 'template'])

// What the reader asks of the elements open, each answered by where the
// innermost element of a kind stands.
const KINDS: ElementKind[] = []
const kind = (test: ElementKind) => KINDS.push(test) - 1
// Elements past which an element is not in scope, in button scope, in table scope.
const SCOPE = new Set(['applet', 'caption', 'html', 'table', 'td', 'th', 'marquee', 'object', 'template'])
const IN_SCOPE = kind((name) => SCOPE.has(name))
const IN_BUTTON_SCOPE = kind((name) => SCOPE.has(name) || name === 'button')
const IN_TABLE_SCOPE = kind((name) => name === 'html' || name === 'table' || name === 'template')
// The table, section, row or cell by whose rules a table's parts are read.
const TABLE_CONTEXT = kind((name) => name === 'table' || name === 'tr' || name === 'td' || name === 'th' || SECTIONS.has(name))
// Where a list item's start tag stops looking for one to close, and a
// definition's term's or description's.
const PASSED_BY_ITEMS = new Set(['address', 'div', 'p', 'li'])
const PASSED_BY_DEFINITIONS = new Set(['address', 'div', 'p', 'dd', 'dt'])
const LIST_ITEM_STOP = kind((name) => SPECIAL.has(name) && !PASSED_BY_ITEMS.has(name))
const DEFINITION_STOP = kind((name) => SPECIAL.has(name) && !PASSED_BY_DEFINITIONS.has(name))
// Elements a part may not go on inside.
const NOT_CARRIED = kind((name) => !isPlain(name) && !CARRIED_BLOCKS.has(name))

/** Marks the start tags a part begins with to go on inside the elements the part before left open. */
export const GOES_ON = 'data-hb-goes-on'
const GOING_ON = new RegExp(`^(?:<[^\\s>]+ ${GOES_ON}>)+`)

/** The part's own markup, without the start tags it goes on inside. */
export const ownMarkup = (part: string) => part.replace(GOING_ON, '')

/** How long a part grows before it may end with elements left open. */
export const GOES_ON_AFTER = 8 * 1024

/**
 * The most markup of start tags a part may begin with to go on inside the
 * elements left open (some fifty of them): with more open, the rest of the
 * note is one part.
 */
export const GOES_ON_MOST = GOES_ON_AFTER / 8

// A start tag a part goes on inside, and what it adds to the part.
const goesOnTag = (name: string) => `<${name} ${GOES_ON}>`
const GOES_ON_TAG_LENGTH = goesOnTag('').length

const COMMENT_END = /--!?>/g
const DOCTYPE = /^<!doctype/i

const isSpace = (code: number) => code === 0x20 || code === 0x09 || code === 0x0a || code === 0x0c || code === 0x0d
const isLetter = (code: number) => (code | 0x20) >= 0x61 && (code | 0x20) <= 0x7a

/** Reads the markup's tags in order, keeping the elements left open. */
class TagReader {
  /** The elements open, as the parser keeps them. */
  readonly open = new OpenElements(KINDS)
  /** Where reading has got to; past the end once the rest cannot be read safely. */
  at = 0
  private foreign = 0
  // Whether the tag attributesEnd read last closes itself (`<x/>`).
  private selfClosing = false

  constructor(private readonly markup: string) {}

  /** Reads every tag that starts before `end` (a tag may end past it). */
  readTo(end: number): void {
    const { markup } = this
    while (this.at < end) {
      const lt = markup.indexOf('<', this.at)
      if (lt === -1 || lt >= end) {
        this.at = end
        return
      }
      this.at = this.readTag(lt)
    }
  }

  private giveUp(): number {
    return Number.POSITIVE_INFINITY
  }

  // Where the thing at `lt` ends: a tag, a comment, or a '<' that is text.
  private readTag(lt: number): number {
    const { markup } = this
    const next = markup.charCodeAt(lt + 1)
    if (next === 0x21 /* ! */) {
      if (markup.startsWith('<!--', lt)) {
        // `<!-->` and `<!--->` end at once.
        if (markup.startsWith('>', lt + 4)) return lt + 5
        if (markup.startsWith('->', lt + 4)) return lt + 6
        COMMENT_END.lastIndex = lt + 4
        const close = COMMENT_END.exec(markup)
        return close === null ? this.giveUp() : COMMENT_END.lastIndex
      }
      if (this.foreign > 0 && markup.startsWith('<![CDATA[', lt)) {
        const close = markup.indexOf(']]>', lt + 9)
        return close === -1 ? this.giveUp() : close + 3
      }
      // Before the body, a doctype makes the parser read a table as it does
      // in a document that has one (closing a paragraph): not read.
      if (DOCTYPE.test(markup.slice(lt, lt + 9))) return this.giveUp()
      return this.toGreaterThan(lt + 2)
    }
    if (next === 0x3f /* ? */) return this.toGreaterThan(lt + 2)
    const endTag = next === 0x2f /* / */
    const nameStart = endTag ? lt + 2 : lt + 1
    if (!isLetter(markup.charCodeAt(nameStart))) {
      // `</>` is dropped, `</` and anything else a comment to the next '>'; '<' before anything else is text.
      return endTag ? this.toGreaterThan(nameStart) : lt + 1
    }
    let at = nameStart
    while (at < markup.length) {
      const code = markup.charCodeAt(at)
      if (isSpace(code) || code === 0x2f || code === 0x3e) break
      at++
    }
    const name = markup.slice(nameStart, at).toLowerCase()
    const end = this.attributesEnd(at)
    if (end < 0) return this.giveUp()
    if (WHOLE.has(name)) return this.giveUp()
    if (endTag) return this.closed(name) ? end : this.giveUp()
    if (this.foreign > 0 || FOREIGN.has(name)) {
      if (this.selfClosing) return end
      if (FOREIGN.has(name)) this.foreign++
      this.open.push(name)
      return end
    }
    if (!this.started(name)) return this.giveUp()
    return RAW_TEXT.has(name) ? this.rawTextEnd(name, end) : end
  }

  // Past the next '>' (a comment of a kind), or nothing more to read.
  private toGreaterThan(from: number): number {
    const gt = this.markup.indexOf('>', from)
    return gt === -1 ? this.giveUp() : gt + 1
  }

  // The attributes from `at`, as the tokenizer reads them (a quoted value may
  // hold '>'): where the tag ends (-1 where it does not), whether it closes
  // itself left in selfClosing.
  private attributesEnd(at: number): number {
    const { markup } = this
    let selfClosing = false
    while (at < markup.length) {
      const code = markup.charCodeAt(at)
      if (code === 0x3e) {
        this.selfClosing = selfClosing
        return at + 1
      }
      if (isSpace(code)) {
        at++
        continue
      }
      if (code === 0x2f) {
        selfClosing = markup.charCodeAt(at + 1) === 0x3e
        at++
        continue
      }
      selfClosing = false
      // A name: up to a space, '/', '>' or '=' (an '=' first is part of it).
      at++
      while (at < markup.length) {
        const c = markup.charCodeAt(at)
        if (isSpace(c) || c === 0x2f || c === 0x3e || c === 0x3d) break
        at++
      }
      while (isSpace(markup.charCodeAt(at))) at++
      if (markup.charCodeAt(at) !== 0x3d) continue
      at++
      while (isSpace(markup.charCodeAt(at))) at++
      const quote = markup.charCodeAt(at)
      if (quote === 0x22 || quote === 0x27) {
        const close = markup.indexOf(quote === 0x22 ? '"' : "'", at + 1)
        if (close === -1) return -1
        at = close + 1
      } else {
        while (at < markup.length) {
          const c = markup.charCodeAt(at)
          if (isSpace(c) || c === 0x3e) break
          at++
        }
      }
    }
    return -1
  }

  // Text up to the element's end tag, which closes it.
  private rawTextEnd(name: string, from: number): number {
    const { markup } = this
    const pattern = new RegExp(`</${name}[\\t\\n\\f\\r />]`, 'gi')
    pattern.lastIndex = from
    const match = pattern.exec(markup)
    if (!match) return this.giveUp()
    // A script's text may hide its end tag in a comment-like escape: not read.
    if (name === 'script' && markup.slice(from, match.index).includes('<!--')) return this.giveUp()
    const end = this.attributesEnd(match.index + 2 + name.length)
    return end < 0 ? this.giveUp() : end
  }

  /** Whether the next part may go on inside the elements open now, and with how much markup. */
  get carried(): number | null {
    const { open } = this
    if (this.foreign > 0 || open.innermostOf(NOT_CARRIED) >= 0) return null
    return open.nameLength + GOES_ON_TAG_LENGTH * open.length
  }

  // Whether the element is open in the scope given by its kind of boundaries.
  private inScope(name: string, boundaries: number): boolean {
    const at = this.open.innermost(name)
    return at >= 0 && at >= this.open.innermostOf(boundaries)
  }

  // Closes the element at `at` and those inside it, unless that leaves a
  // formatting element to be opened again (one inside a cell or another
  // marker is forgotten with it): false then.
  private closeTo(at: number): boolean {
    const { names } = this.open
    for (let i = at; i < names.length; i++) {
      if (MARKERS.has(names[i])) break
      if (FORMATTING.has(names[i])) return false
    }
    this.open.popTo(at)
    return true
  }

  // Pops the innermost elements while they are among `names` (`except` aside).
  private popWhile(names: ReadonlySet<string>, except = ''): void {
    const { open } = this
    while (names.has(open.current) && open.current !== except) open.popTo(open.length - 1)
  }

  // A start tag in the body, read as the parser does: what it closes first,
  // and whether it is pushed; false where the rest is not read.
  private started(name: string): boolean {
    const { open } = this
    if (TABLE_PARTS.has(name)) return this.tablePart(name)
    // A link inside a link, a `nobr` inside a `nobr`: the parser mends them.
    if (name === 'a' && open.innermost('a') >= 0) return false
    if (name === 'nobr' && this.inScope('nobr', IN_SCOPE)) return false
    if ((name === 'li' || name === 'dd' || name === 'dt') && !this.closeListItem(name)) return false
    if (CLOSES_PARAGRAPH.has(name) && this.inScope('p', IN_BUTTON_SCOPE) && !this.closeTo(open.innermost('p'))) return false
    if (HEADINGS.has(name) && HEADINGS.has(open.current)) open.popTo(open.length - 1)
    if ((name === 'option' || name === 'optgroup') && open.current === 'option') open.popTo(open.length - 1)
    if (RUBY_TEXT.has(name) && this.inScope('ruby', IN_SCOPE)) this.popWhile(IMPLIED_END, name === 'rb' || name === 'rtc' ? '' : 'rtc')
    if (name === 'button' && this.inScope('button', IN_SCOPE) && !this.closeTo(open.innermost('button'))) return false
    if (!VOID.has(name) && !RAW_TEXT.has(name)) open.push(name)
    return true
  }

  // A list item closes the one open, a definition's term or description
  // the one open, unless something other than a block is in the way.
  private closeListItem(name: string): boolean {
    const { open } = this
    const item = name === 'li' ? open.innermost('li') : Math.max(open.innermost('dd'), open.innermost('dt'))
    const stop = open.innermostOf(name === 'li' ? LIST_ITEM_STOP : DEFINITION_STOP)
    // Elements not every parser takes for special: where one is in the way, the rest is one part.
    if (Math.max(open.innermost('dialog'), open.innermost('search')) > Math.max(item, stop)) return false
    return item < 0 || item < stop || this.closeTo(item)
  }

  // A table's part, by the rules of the table, section, row or cell open:
  // a cell closes the cell open, a row the row, a section the section, and
  // a cell or row with no row or section around it opens one. Outside a
  // table they are dropped.
  private tablePart(name: string): boolean {
    const { open } = this
    for (;;) {
      const at = open.innermostOf(TABLE_CONTEXT)
      if (at < 0) {
        if (name === 'table') open.push(name)
        return true
      }
      const context = open.names[at]
      if (name === 'caption' || name === 'col' || name === 'colgroup') return false
      if (context === 'td' || context === 'th') {
        if (name === 'table') {
          open.push(name)
          return true
        }
        // What the cell holds is forgotten with it.
        open.popTo(at)
        continue
      }
      // A table in a table, section or row closes it: not read. Anything
      // else open inside one (put before the table) is closed first.
      if (name === 'table' || !this.closeTo(at + 1)) return false
      if (context === 'tr') {
        if (name === 'td' || name === 'th') {
          open.push(name)
          return true
        }
        open.popTo(at)
      } else if (SECTIONS.has(context)) {
        if (name === 'tr' || name === 'td' || name === 'th') open.push('tr')
        else open.popTo(at)
        if (name === 'tr') return true
      } else if (SECTIONS.has(name)) {
        open.push(name)
        return true
      } else {
        open.push('tbody')
      }
    }
  }

  // An end tag: whether the elements it closes are known. A table's part
  // closes what its table holds inside it, or is dropped. Outside anything
  // it is dropped; it closes the innermost open element of its name; one
  // further out when what it closes on the way are plain elements (a block's
  // end tag, or a plain one's own) or, for a block's, elements with optional
  // end tags.
  private closed(name: string): boolean {
    const { open } = this
    if (this.foreign === 0 && TABLE_PARTS.has(name) && name !== 'caption' && name !== 'colgroup' && name !== 'col') {
      return !this.inScope(name, IN_TABLE_SCOPE) || this.closeTo(open.innermost(name))
    }
    const { names } = open
    if (names.length === 0) return true
    const blockEnd = CLOSES_IMPLIED.has(name) && name !== 'table'
    const plainEnd = isPlain(name)
    let at = names.length - 1
    while (at >= 0 && names[at] !== name) {
      if (this.foreign > 0) return false
      const through = (blockEnd && (IMPLIED_END.has(names[at]) || isPlain(names[at]))) || (plainEnd && isPlain(names[at]))
      if (!through) return false
      at--
    }
    if (at < 0) return false
    if (FOREIGN.has(name)) this.foreign--
    open.popTo(at)
    return true
  }
}

/**
 * The blocks joined into parts, each ending where nothing its tags (and
 * those of the parts before it) opened is still open: parsed one at a time,
 * each as the content of a body of its own, the parts make what the blocks
 * make parsed together. A part past GOES_ON_AFTER may also end with blocks
 * or plain elements open, when their start tags take no more than
 * GOES_ON_MOST: the next one then starts with those start tags, marked
 * GOES_ON.
 */
export function balancedParts(blocks: readonly string[]): string[] {
  const markup = blocks.join('')
  // A frameset replaces a body that holds nothing yet, as a part's does; a
  // note that writes the mark of parts going on is not taken for one.
  if (/<frameset/i.test(markup) || markup.includes(GOES_ON)) return markup === '' ? [] : [markup]
  const reader = new TagReader(markup)
  const parts: string[] = []
  let start = 0
  let end = 0
  // The start tags the next part goes on inside.
  let goesOn = ''
  for (const block of blocks) {
    end += block.length
    reader.readTo(end)
    if (reader.at !== end || end === start) continue
    if (reader.open.length > 0) {
      if (end - start < GOES_ON_AFTER) continue
      const carried = reader.carried
      if (carried === null || carried > GOES_ON_MOST) continue
    }
    parts.push(goesOn + markup.slice(start, end))
    start = end
    goesOn = reader.open.names.map(goesOnTag).join('')
  }
  if (start < markup.length) parts.push(goesOn + markup.slice(start))
  return parts
}
