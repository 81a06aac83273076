// How many cells the spreadsheet reader will create from an OpenDocument
// sheet's content (content.xml, or a flat document) when told to read only its
// first `sheetRows` rows. A cell with content is created once per repeated
// column and per repeated row of its row, however far past `sheetRows` the
// repeats go, so a few bytes can ask for billions of cells. The text is
// decoded, cleaned and walked the way the reader does: tags found by its
// pattern, attributes by their local names, a row's number counted from the
// table's start (or set by its own number attribute), and cells created when
// their element closes. Where the reader drops a cell for a reason not
// followed here, the cell is still counted: the count can only be higher.
//
// The count runs as the part is inflated, in one pass: bytes are decoded,
// comments dropped and tags found piece by piece, and only an unfinished tag
// is kept between pieces. The whole text is never held.

import { TOO_LARGE_CODE } from '../../kinds'

const ATTRIBUTE = /\s([^"\s?>/]+)\s*=\s*((?:")([^"]*)(?:")|(?:')([^']*)(?:')|([^'">\s]+))/g
// Tags after which the reader forgets the cell's paragraphs.
const FORGETS_TEXT = new Set([
  'meta', '元数据', 'settings', 'config-item-set', 'config-item-map-indexed', 'config-item-map-entry',
  'config-item-map-named', 'shapes', 'frame', 'text-box', 'image', 'data-pilot-tables', 'list-style', 'form',
  'dde-links', 'event-listeners', 'chart',
])
// Pieces the bytes are decoded in.
const PIECE = 64 * 1024
// The reader's tags are short; one still open after this many characters
// (an attribute value never closed, say) is no ordinary sheet.
const MAX_OPEN_TAG = 1024 * 1024
// A doctype near the start is cut up to the first element after it; one not
// followed by an element within this many characters is no ordinary sheet.
const DOCTYPE_SEARCH = 1024
const MAX_DOCTYPE_HEAD = 64 * 1024

// The reader's decoding: UTF-16 after its mark, else its own UTF-8, in which
// a byte past ASCII takes as many following bytes as it announces, whatever
// they are (markup behind a stray byte is hidden from the reader). Bytes
// missing at the end read as zero.
class ReaderDecoder {
  private utf16: TextDecoder | null = null
  private started = false
  private carry: Uint8Array = new Uint8Array(0)
  private units = 0
  private bytes = 0

  push(bytes: Uint8Array, last = false): string {
    if (!this.started) {
      if (bytes.length < 2 && !last) {
        this.carry = concat(this.carry, bytes)
        return ''
      }
      bytes = concat(this.carry, bytes)
      this.carry = new Uint8Array(0)
      this.started = true
      if (bytes[0] === 0xff && bytes[1] === 0xfe) this.utf16 = new TextDecoder('utf-16le')
      else if (bytes[0] === 0xfe && bytes[1] === 0xff) this.utf16 = new TextDecoder('utf-16be')
      if (this.utf16) bytes = bytes.subarray(2)
    }
    if (this.utf16) return this.utf16.decode(bytes, { stream: !last })
    if (this.carry.length) {
      bytes = concat(this.carry, bytes)
      this.carry = new Uint8Array(0)
    }
    const text = this.utf8(bytes, last)
    this.units += text.length
    this.bytes += bytes.length - this.carry.length
    // The reader writes its units into as many places as there are bytes:
    // a last sequence cut short may give one unit too many, which it loses.
    return last && this.units > this.bytes ? text.slice(0, text.length - (this.units - this.bytes)) : text
  }

  private utf8(bytes: Uint8Array, last: boolean): string {
    // Markup is mostly ASCII, which every decoding reads alike, and valid
    // UTF-8 is read alike too: the engine's decoder is far cheaper here.
    if (isAscii(bytes)) return ASCII.decode(bytes)
    const whole = last ? bytes.length : wholeSequences(bytes)
    try {
      const text = VALID_UTF8.decode(bytes.subarray(0, whole))
      if (whole < bytes.length) this.carry = bytes.slice(whole)
      return text
    } catch {
      // Not valid UTF-8: read it the reader's way.
    }
    const units = new Uint16Array(bytes.length + 1)
    let n = 0
    let i = 0
    while (i < bytes.length) {
      const c = bytes[i]
      const size = c < 128 ? 1 : c > 191 && c < 224 ? 2 : c < 240 ? 3 : 4
      if (i + size > bytes.length && !last) break
      i++
      if (c < 128) {
        units[n++] = c
        continue
      }
      const d = (bytes[i++] ?? 0) & 63
      if (size === 2) {
        units[n++] = ((c & 31) << 6) | d
        continue
      }
      const e = (bytes[i++] ?? 0) & 63
      if (size === 3) {
        units[n++] = ((c & 15) << 12) | (d << 6) | e
        continue
      }
      const w = (((c & 7) << 18) | (d << 12) | (e << 6) | ((bytes[i++] ?? 0) & 63)) - 65536
      units[n++] = 0xd800 + ((w >>> 10) & 1023)
      units[n++] = 0xdc00 + (w & 1023)
    }
    if (i < bytes.length) this.carry = bytes.slice(i)
    const parts: string[] = []
    for (let at = 0; at < n; at += 8192) parts.push(String.fromCharCode(...units.subarray(at, Math.min(n, at + 8192))))
    return parts.join('')
  }
}

const ASCII = new TextDecoder()

const VALID_UTF8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true })

// Where the last sequence the reader's decoding starts goes past the bytes.
function wholeSequences(bytes: Uint8Array): number {
  let i = 0
  while (i < bytes.length) {
    const c = bytes[i]
    const size = c < 128 ? 1 : c > 191 && c < 224 ? 2 : c < 240 ? 3 : 4
    if (i + size > bytes.length) return i
    i += size
  }
  return i
}

function isAscii(bytes: Uint8Array): boolean {
  for (let i = 0; i < bytes.length; i++) if (bytes[i] > 127) return false
  return true
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  if (!a.length) return b
  const joined = new Uint8Array(a.length + b.length)
  joined.set(a)
  joined.set(b, a.length)
  return joined
}

/** The text the reader parses from these bytes: UTF-16 after its mark, else its own UTF-8 decoding. */
export function odsReaderText(bytes: Uint8Array): string {
  return new ReaderDecoder().push(bytes, true)
}

// Comments out, as the text comes; an unclosed one takes the rest with it.
class CommentFilter {
  private carry = ''
  private inComment = false

  push(piece: string, last = false): string {
    const text = this.carry + piece
    this.carry = ''
    const out: string[] = []
    let at = 0
    for (;;) {
      if (this.inComment) {
        const end = text.indexOf('-->', at)
        if (end < 0) {
          if (!last) this.carry = text.slice(Math.max(at, text.length - 2))
          break
        }
        at = end + 3
        this.inComment = false
      } else {
        const start = text.indexOf('<!--', at)
        if (start < 0) {
          const keep = last ? text.length : Math.max(at, text.length - 3)
          out.push(text.slice(at, keep))
          this.carry = text.slice(keep)
          break
        }
        out.push(text.slice(at, start))
        // The end is looked for past the opening: "<!-->" does not close it.
        at = start + 4
        this.inComment = true
      }
    }
    return out.join('')
  }
}

// The reader's tag pattern, followed by hand so that a tag may end in a later
// piece: <, an optional /, an optional prefix and its colon, a name, then
// attributes each written name="value" after white space, and > or />.
// Gives the tag's end, or FAILED, or OPEN when the text ends inside it.
const FAILED = -1
const OPEN = -2

// The pattern's \s.
function isSpace(c: number): boolean {
  if (c <= 32) return c === 32 || (c >= 9 && c <= 13)
  if (c < 160) return false
  return c === 160 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff
}

// Characters a name may hold: not \s ? < > : / ".
const isNameChar = (c: number) => c !== 63 && c !== 60 && c !== 62 && c !== 58 && c !== 47 && c !== 34 && !isSpace(c)
// Characters an attribute's name may hold: not < > = ? " ' \s.
const isAttributeNameChar = (c: number) => c !== 60 && c !== 62 && c !== 61 && c !== 63 && c !== 34 && c !== 39 && !isSpace(c)

interface TagName {
  start: number
  end: number
}

function tagEnd(text: string, at: number, name: TagName): number {
  const n = text.length
  let i = at + 1
  if (i === n) return OPEN
  if (text.charCodeAt(i) === 47) i++
  let start = i
  let bang = false
  while (i < n && isNameChar(text.charCodeAt(i))) {
    if (text.charCodeAt(i) === 33) bang = true
    i++
  }
  if (i === n) return OPEN
  if (text.charCodeAt(i) === 58) {
    // A prefix may not hold "!"; without it the name would end at the colon.
    if (bang) return FAILED
    start = ++i
    while (i < n && isNameChar(text.charCodeAt(i))) i++
    if (i === n) return OPEN
    if (text.charCodeAt(i) === 58) return FAILED
  }
  if (i === start) return FAILED
  name.start = start
  name.end = i
  for (;;) {
    const spaceAt = i
    while (i < n && isSpace(text.charCodeAt(i))) i++
    if (i === n) return OPEN
    const c = text.charCodeAt(i)
    if (c === 62) return i + 1
    if (c === 47) {
      if (i + 1 === n) return OPEN
      if (text.charCodeAt(i + 1) === 62) return i + 2
    }
    if (i === spaceAt) return FAILED
    const nameAt = i
    while (i < n && isAttributeNameChar(text.charCodeAt(i))) i++
    if (i === n) return OPEN
    if (i === nameAt || text.charCodeAt(i) !== 61) return FAILED
    if (++i === n) return OPEN
    if (text.charCodeAt(i) !== 34) return FAILED
    const close = text.indexOf('"', i + 1)
    if (close < 0) return OPEN
    i = close + 1
  }
}

// Attributes by local name ("xmlns" kept as a prefix), also lower-cased; a
// later one wins, but an "…ext:" one does not replace one already there.
function attributes(tag: string): Map<string, string> {
  const found = new Map<string, string>()
  if (!/[ \n\r]/.test(tag)) return found
  for (const match of tag.matchAll(ATTRIBUTE)) {
    const whole = match[0].slice(1)
    let eq = whole.indexOf('=')
    let name = whole.slice(0, eq).trim()
    while (whole.charCodeAt(eq + 1) === 32) eq++
    const quoted = whole[eq + 1] === '"' || whole[eq + 1] === "'" ? 1 : 0
    const value = whole.slice(eq + 1 + quoted, whole.length - quoted)
    const colon = name.indexOf(':')
    if (colon < 0) {
      if (name.indexOf('_') > 0) name = name.slice(0, name.indexOf('_'))
    } else {
      const local = (colon === 5 && name.startsWith('xmlns') ? 'xmlns' : '') + name.slice(colon + 1)
      if (found.get(local) && name.slice(colon - 3, colon) === 'ext') continue
      name = local
    }
    found.set(name, value)
    found.set(name.toLowerCase(), value)
  }
  return found
}

const NO_ATTRIBUTES = new Map<string, string>()

// What the reader makes of the tags, one after another.
class CellTally {
  cells = 0
  private row = -1
  private rowRepeats = 1
  private cell = NO_ATTRIBUTES
  private errorValue = false
  private plainText = false
  private paragraph = false
  private paragraphBeforeNote = false

  constructor(private readonly sheetRows: number) {}

  tag(text: string, at: number, end: number, nameAt: number, nameEnd: number): void {
    const closing = text.charCodeAt(at + 1) === 47
    const selfClosing = text.charCodeAt(end - 2) === 47
    const underscore = text.indexOf('_', nameAt)
    const name = text.slice(nameAt, underscore >= 0 && underscore < nameEnd ? underscore : nameEnd)
    switch (name) {
      case 'table':
      case '工作表':
        if (!closing && !selfClosing) this.row = -1
        break
      case 'table-row':
      case '行': {
        if (closing) {
          this.row += this.rowRepeats
          this.rowRepeats = 1
          break
        }
        const tag = attributes(text.slice(at, end))
        const number = tag.get('行号')
        if (number) this.row = Number(number) - 1
        else if (this.row === -1) this.row = 0
        this.rowRepeats = Number(tag.get('number-rows-repeated')) || 1
        break
      }
      case 'covered-table-cell':
        if (!closing) this.cell = attributes(text.slice(at, end))
        break
      case 'table-cell':
      case '数据':
        if (selfClosing) {
          // Only a string is kept, once, wherever its row stands.
          this.cell = attributes(text.slice(at, end))
          this.plainText = (this.cell.get('数据类型') || this.cell.get('value-type')) === 'string'
          if (this.plainText) this.cells += 1
        } else if (!closing) {
          const tag = text.slice(at, end)
          this.cell = attributes(tag)
          this.errorValue = /\scalcext:value-type\s*=\s*"error"/i.test(tag)
          const type = this.cell.get('数据类型') || this.cell.get('value-type')
          this.plainText = !type || type === 'string' || type === 'text'
          this.paragraph = this.paragraphBeforeNote = false
        } else {
          // Text without a paragraph is an empty cell, which is not kept.
          const empty = this.plainText && !this.paragraph && !this.errorValue
          if (!empty && !(this.sheetRows <= this.row)) {
            const columns = parseInt(this.cell.get('number-columns-repeated') || '1', 10)
            const rows = this.rowRepeats > 0 ? Math.ceil(this.rowRepeats) : 0
            this.cells += rows * (columns > 1 ? columns : 1)
          }
          this.plainText = false
        }
        break
      case 'p':
      case '文本串':
        if (closing && !this.cell.get('string-value')) break
        if (!selfClosing) this.paragraph = true
        break
      case 'annotation':
        if (closing) this.paragraph = this.paragraphBeforeNote
        else if (!selfClosing) {
          this.paragraphBeforeNote = this.paragraph
          this.paragraph = false
        }
        break
      default:
        if (FORGETS_TEXT.has(name)) this.paragraph = false
    }
  }
}

/** Counts an entry's cells as its bytes come; `end` gives the count (past `limit`, it stops counting). */
export class OdsCellCount {
  private readonly decoder = new ReaderDecoder()
  private readonly comments = new CommentFilter()
  private readonly tally: CellTally
  private readonly name: TagName = { start: 0, end: 0 }
  // The start of the text, until it is known whether a doctype is cut from it.
  private head: string | null = ''
  // The text from the first tag not yet finished.
  private open = ''

  constructor(
    sheetRows: number,
    private readonly limit: number,
  ) {
    this.tally = new CellTally(sheetRows)
  }

  push(bytes: Uint8Array): void {
    for (let at = 0; at < bytes.length; at += PIECE) this.pushText(this.decoder.push(bytes.subarray(at, at + PIECE)))
  }

  end(): number {
    this.pushText(this.decoder.push(new Uint8Array(0), true), true)
    return this.tally.cells
  }

  get cells(): number {
    return this.tally.cells
  }

  /** Text already decoded; `last` with the last of it. */
  private pushText(piece: string, last = false): void {
    if (this.tally.cells > this.limit) return
    let text = this.comments.push(piece, last)
    if (this.head !== null) {
      this.head += text
      const cut = withoutDoctype(this.head, last)
      if (cut === null) {
        if (this.head.length > MAX_DOCTYPE_HEAD) throw new Error(TOO_LARGE_CODE)
        return
      }
      this.head = null
      text = cut
    }
    this.scan(this.open + text, last)
  }

  private scan(text: string, last: boolean): void {
    let at = text.indexOf('<')
    while (at >= 0) {
      const end = tagEnd(text, at, this.name)
      if (end === OPEN && !last) {
        if (text.length - at > MAX_OPEN_TAG) throw new Error(TOO_LARGE_CODE)
        this.open = text.slice(at)
        return
      }
      if (end < 0) {
        at = text.indexOf('<', at + 1)
        continue
      }
      this.tally.tag(text, at, end, this.name.start, this.name.end)
      if (this.tally.cells > this.limit) break
      at = text.indexOf('<', end)
    }
    this.open = ''
  }
}

// The start of the text with its doctype cut as the reader cuts it: from the
// doctype (if it begins in the first characters) up to the first element,
// which may stand before it. Null while that element may still come.
function withoutDoctype(head: string, last: boolean): string | null {
  if (head.length < DOCTYPE_SEARCH && !last) return null
  const at = head.slice(0, DOCTYPE_SEARCH).indexOf('<!DOCTYPE')
  if (at < 0) return head
  const element = /<\w/.exec(head)
  if (!element) return last ? head : null
  return head.slice(0, at) + head.slice(element.index)
}
