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

// The reader's tag pattern: a tag whose attributes are not all double-quoted is no tag to it.
const TAG = /<([\/]?)([^\s?><!\/:"]*:|)([^\s?<>:\/"]+)(?:\s+[^<>=?"'\s]+="[^"]*?")*\s*[\/]?>/gm
const ATTRIBUTE = /\s([^"\s?>/]+)\s*=\s*((?:")([^"]*)(?:")|(?:')([^']*)(?:')|([^'">\s]+))/g
// Tags after which the reader forgets the cell's paragraphs.
const FORGETS_TEXT = new Set([
  'meta', '元数据', 'settings', 'config-item-set', 'config-item-map-indexed', 'config-item-map-entry',
  'config-item-map-named', 'shapes', 'frame', 'text-box', 'image', 'data-pilot-tables', 'list-style', 'form',
  'dde-links', 'event-listeners', 'chart',
])

/** The text the reader parses from these bytes: UTF-16 after its mark, else its own UTF-8 decoding. */
export function odsReaderText(bytes: Uint8Array): string {
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder('utf-16le').decode(bytes.subarray(2))
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder('utf-16be').decode(bytes.subarray(2))
  // A byte past ASCII takes as many following bytes as it announces, whatever
  // they are: markup behind a stray byte is hidden from the reader.
  const units = new Uint16Array(bytes.length)
  let n = 0
  for (let i = 0; i < bytes.length; ) {
    const c = bytes[i++]
    if (c < 128) {
      units[n++] = c
      continue
    }
    const d = bytes[i++] & 63
    if (c > 191 && c < 224) {
      units[n++] = ((c & 31) << 6) | d
      continue
    }
    const e = bytes[i++] & 63
    if (c < 240) {
      units[n++] = ((c & 15) << 12) | (d << 6) | e
      continue
    }
    const w = (((c & 7) << 18) | (d << 12) | (e << 6) | (bytes[i++] & 63)) - 65536
    units[n++] = 0xd800 + ((w >>> 10) & 1023)
    units[n++] = 0xdc00 + (w & 1023)
  }
  const parts: string[] = []
  for (let i = 0; i < n; i += 8192) parts.push(String.fromCharCode(...units.subarray(i, Math.min(n, i + 8192))))
  return parts.join('')
}

// Comments out; an unclosed one takes the rest of the text with it.
function withoutComments(text: string): string {
  const parts: string[] = []
  let last = 0
  for (let start = text.indexOf('<!--'); start >= 0; ) {
    parts.push(text.slice(last, start))
    const end = text.indexOf('-->', start + 4)
    if (end < 0) return parts.join('')
    last = end + 3
    start = text.indexOf('<!--', last)
  }
  parts.push(text.slice(last))
  return parts.join('')
}

// A doctype near the start is cut up to the first element (which may stand before it).
function withoutDoctype(text: string): string {
  const at = text.slice(0, 1024).indexOf('<!DOCTYPE')
  if (at < 0) return text
  const element = /<\w/.exec(text)
  return element ? text.slice(0, at) + text.slice(element.index) : text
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

/** Cells the reader creates from `text` (see odsReaderText); stops counting past `limit`. */
export function odsCells(text: string, sheetRows: number, limit: number): number {
  const str = withoutDoctype(withoutComments(text))
  let cells = 0
  let row = -1
  let rowRepeats = 1
  let cell = new Map<string, string>()
  let errorValue = false
  let plainText = false
  let paragraph = false
  let paragraphBeforeNote = false
  TAG.lastIndex = 0
  for (let m = TAG.exec(str); m; m = TAG.exec(str)) {
    const closing = m[1] === '/'
    const selfClosing = m[0].charAt(m[0].length - 2) === '/'
    const name = m[3].replace(/_[\s\S]*$/, '')
    switch (name) {
      case 'table':
      case '工作表':
        if (!closing && !selfClosing) row = -1
        break
      case 'table-row':
      case '行': {
        if (closing) {
          row += rowRepeats
          rowRepeats = 1
          break
        }
        const tag = attributes(m[0])
        const number = tag.get('行号')
        if (number) row = Number(number) - 1
        else if (row === -1) row = 0
        rowRepeats = Number(tag.get('number-rows-repeated')) || 1
        break
      }
      case 'covered-table-cell':
        if (!closing) cell = attributes(m[0])
        break
      case 'table-cell':
      case '数据':
        if (selfClosing) {
          // Only a string is kept, once, wherever its row stands.
          cell = attributes(m[0])
          plainText = (cell.get('数据类型') || cell.get('value-type')) === 'string'
          if (plainText) cells += 1
        } else if (!closing) {
          cell = attributes(m[0])
          errorValue = /\scalcext:value-type\s*=\s*"error"/i.test(m[0])
          const type = cell.get('数据类型') || cell.get('value-type')
          plainText = !type || type === 'string' || type === 'text'
          paragraph = paragraphBeforeNote = false
        } else {
          // Text without a paragraph is an empty cell, which is not kept.
          const empty = plainText && !paragraph && !errorValue
          if (!empty && !(sheetRows <= row)) {
            const columns = parseInt(cell.get('number-columns-repeated') || '1', 10)
            const rows = rowRepeats > 0 ? Math.ceil(rowRepeats) : 0
            cells += rows * (columns > 1 ? columns : 1)
          }
          plainText = false
        }
        break
      case 'p':
      case '文本串':
        if (closing && !cell.get('string-value')) break
        if (!m[0].endsWith('/>')) paragraph = true
        break
      case 'annotation':
        if (closing) paragraph = paragraphBeforeNote
        else if (!selfClosing) {
          paragraphBeforeNote = paragraph
          paragraph = false
        }
        break
      default:
        if (FORGETS_TEXT.has(name)) paragraph = false
    }
    if (cells > limit) return cells
  }
  return cells
}

/** Counts an entry's cells once it is whole: the reader reads it whole. */
export class OdsCellCount {
  private chunks: Uint8Array[] = []

  constructor(
    private readonly sheetRows: number,
    private readonly limit: number,
  ) {}

  push(bytes: Uint8Array): void {
    this.chunks.push(bytes.slice())
  }

  end(): number {
    const whole = new Uint8Array(this.chunks.reduce((sum, chunk) => sum + chunk.length, 0))
    let at = 0
    for (const chunk of this.chunks) {
      whole.set(chunk, at)
      at += chunk.length
    }
    this.chunks = []
    return odsCells(odsReaderText(whole), this.sheetRows, this.limit)
  }
}
