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
// The reading is cautious, never clever: wherever the parser would fix the
// markup up in a way that outlives the tag (an end tag closing formatting
// elements or tables, a tag it treats apart), the rest of the markup is one
// part, as it was before any of it was split.
//
// Markup that leaves an ordinary element open for long (a `<div>` never
// closed, a `<details>` around the rest of the note) is cut all the same
// once a part is long: the next part starts with the start tags of the
// elements left open, marked GOES_ON, and is parsed inside them as the
// whole would be; the frame appends what it holds inside those elements to
// the elements the part before left open (frameSlices.ts).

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
// Tags that change more than the elements open: the document's own, and
// those whose meaning depends on all that came before them.
const WHOLE = new Set(['body', 'frameset', 'head', 'html', 'image', 'plaintext'])
const FOREIGN = new Set(['math', 'svg'])
// Elements the parser gives a meaning of their own (its "special" ones) and
// the formatting elements it opens again: an end tag closes elements on the
// way to its own only when none is one of these (or, for a block's end tag,
// an element whose end tag is optional).
const SPECIAL = new Set([
  'address', 'applet', 'area', 'article', 'aside', 'base', 'basefont', 'bgsound', 'blockquote', 'body', 'br', 'button', 'caption', 'center',
  'col', 'colgroup', 'dd', 'details', 'dialog', 'dir', 'div', 'dl', 'dt', 'embed', 'fieldset', 'figcaption', 'figure', 'footer', 'form', 'frame',
  'frameset', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'head', 'header', 'hgroup', 'hr', 'html', 'iframe', 'img', 'input', 'keygen', 'li', 'link',
  'listing', 'main', 'marquee', 'menu', 'meta', 'nav', 'noembed', 'noframes', 'noscript', 'object', 'ol', 'p', 'param', 'plaintext', 'pre',
  'script', 'search', 'section', 'select', 'source', 'style', 'summary', 'table', 'tbody', 'td', 'template', 'textarea', 'tfoot', 'th',
  'thead', 'title', 'tr', 'track', 'ul', 'wbr', 'xmp',
  'a', 'b', 'big', 'code', 'em', 'font', 'i', 'nobr', 's', 'small', 'strike', 'strong', 'tt', 'u',
])
const isPlain = (name: string) => !SPECIAL.has(name) && !FOREIGN.has(name)
// Blocks a part may leave open for the next to go on inside: their start
// tags mean the same wherever they stand in the body (not so a table's
// parts, a form, a list of options, a `pre`, which drops a line break after
// its start tag).
const CARRIED_BLOCKS = new Set([
  'address', 'article', 'aside', 'blockquote', 'center', 'details', 'dialog', 'dir', 'div', 'dl', 'dd', 'dt', 'figcaption', 'figure',
  'footer', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header', 'hgroup', 'li', 'main', 'menu', 'nav', 'ol', 'p', 'search', 'section', 'summary', 'ul',
])

/** Marks the start tags a part begins with to go on inside the elements the part before left open. */
export const GOES_ON = 'data-hb-goes-on'
const GOING_ON = new RegExp(`^(?:<[^\\s>]+ ${GOES_ON}>)+`)

/** The part's own markup, without the start tags it goes on inside. */
export const ownMarkup = (part: string) => part.replace(GOING_ON, '')

/** How long a part grows before it may end with elements left open. */
export const GOES_ON_AFTER = 8 * 1024

const COMMENT_END = /--!?>/g

const isSpace = (code: number) => code === 0x20 || code === 0x09 || code === 0x0a || code === 0x0c || code === 0x0d
const isLetter = (code: number) => (code | 0x20) >= 0x61 && (code | 0x20) <= 0x7a

/** Reads the markup's tags in order, keeping the elements left open. */
class TagReader {
  /** The elements open, innermost last. */
  readonly open: string[] = []
  /** Where reading has got to; past the end once the rest cannot be read safely. */
  at = 0
  private foreign = 0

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
    const tag = this.attributesEnd(at)
    if (tag === null) return this.giveUp()
    if (WHOLE.has(name)) return this.giveUp()
    if (endTag) return this.closed(name) ? tag.end : this.giveUp()
    if (this.foreign > 0 || FOREIGN.has(name)) {
      if (tag.selfClosing) return tag.end
      if (FOREIGN.has(name)) this.foreign++
      this.open.push(name)
      return tag.end
    }
    if (VOID.has(name)) return tag.end
    if (RAW_TEXT.has(name)) return this.rawTextEnd(name, tag.end)
    this.open.push(name)
    return tag.end
  }

  // Past the next '>' (a comment of a kind), or nothing more to read.
  private toGreaterThan(from: number): number {
    const gt = this.markup.indexOf('>', from)
    return gt === -1 ? this.giveUp() : gt + 1
  }

  // The attributes from `at`, as the tokenizer reads them (a quoted value may hold '>').
  private attributesEnd(at: number): { end: number; selfClosing: boolean } | null {
    const { markup } = this
    let selfClosing = false
    while (at < markup.length) {
      const code = markup.charCodeAt(at)
      if (code === 0x3e) return { end: at + 1, selfClosing }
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
        if (close === -1) return null
        at = close + 1
      } else {
        while (at < markup.length) {
          const c = markup.charCodeAt(at)
          if (isSpace(c) || c === 0x3e) break
          at++
        }
      }
    }
    return null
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
    const tag = this.attributesEnd(match.index + 2 + name.length)
    return tag === null ? this.giveUp() : tag.end
  }

  /** Whether the next part may go on inside the elements open now. */
  get carriable(): boolean {
    return this.foreign === 0 && this.open.every((name) => isPlain(name) || CARRIED_BLOCKS.has(name))
  }

  // An end tag: whether the elements it closes are known. Outside anything
  // it is dropped; it closes the innermost open element of its name; one
  // further out when what it closes on the way are plain elements (a block's
  // end tag, or a plain one's own) or, for a block's, elements with optional
  // end tags.
  private closed(name: string): boolean {
    const { open } = this
    if (open.length === 0) return true
    const blockEnd = CLOSES_IMPLIED.has(name) && name !== 'table'
    const plainEnd = isPlain(name)
    let at = open.length - 1
    while (at >= 0 && open[at] !== name) {
      if (this.foreign > 0) return false
      const through = (blockEnd && (IMPLIED_END.has(open[at]) || isPlain(open[at]))) || (plainEnd && isPlain(open[at]))
      if (!through) return false
      at--
    }
    if (at < 0) return false
    if (FOREIGN.has(name)) this.foreign--
    open.length = at
    return true
  }
}

/**
 * The blocks joined into parts, each ending where nothing its tags (and
 * those of the parts before it) opened is still open: parsed one at a time,
 * each as the content of a body of its own, the parts make what the blocks
 * make parsed together. A part past GOES_ON_AFTER may also end with blocks
 * or plain elements open: the next one then starts with their start tags,
 * marked GOES_ON.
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
    if (reader.open.length > 0 && !(end - start >= GOES_ON_AFTER && reader.carriable)) continue
    parts.push(goesOn + markup.slice(start, end))
    start = end
    goesOn = reader.open.map((name) => `<${name} ${GOES_ON}>`).join('')
  }
  if (start < markup.length) parts.push(goesOn + markup.slice(start))
  return parts
}
