// Delimited text cut to what the sheet view shows before the reader parses it:
// its cost grows with every field and character it is given.

export interface TextWindow {
  maxRows: number
  maxCols: number
  /** Characters kept of one field. */
  maxFieldChars: number
}

const QUOTE = 0x22
const SEPARATORS: Record<number, number> = { 0x2c: 3, 0x09: 2, 0x3b: 1, 0x7c: 0 }

/**
 * The separator the spreadsheet reader would guess from the first 1,024
 * characters: the most frequent of , tab ; | outside quotes (ties and none to
 * the first of that order).
 */
export function guessSeparator(text: string): string {
  const counts = new Map<number, number>()
  let quoted = false
  for (let i = 0; i < Math.min(text.length, 1024); i++) {
    const c = text.charCodeAt(i)
    if (c === QUOTE) quoted = !quoted
    else if (!quoted && c in SEPARATORS) counts.set(c, (counts.get(c) ?? 0) + 1)
  }
  let best = 0x2c
  let bestCount = 0
  for (const [c, count] of counts) {
    if (count > bestCount || (count === bestCount && SEPARATORS[c] > SEPARATORS[best])) {
      best = c
      bestCount = count
    }
  }
  return String.fromCharCode(best)
}

export interface ShownText {
  text: string
  /** Where fields were cut short: row and field, counted from 0 as the reader counts its cells. */
  cuts: { r: number; c: number }[]
  /** Characters kept past the first `ordinaryChars` of each field. */
  longChars: number
}

/**
 * The first `maxRows` rows, each with its first `maxCols` fields, each of at
 * most `maxFieldChars` characters. Fields are found as the reader finds them:
 * a field that starts with a quote keeps separators and line ends up to its
 * closing quote; a line ends at LF, CR or CR LF.
 */
export function shownText(text: string, separator: string, window: TextWindow, ordinaryChars = 256): ShownText {
  const sep = separator.charCodeAt(0)
  const out: string[] = []
  const cuts: { r: number; c: number }[] = []
  let longChars = 0
  let rows = 0
  let fields = 0
  let fieldStart = 0
  let quoted = false
  const endField = (end: number) => {
    if (fields >= window.maxCols) return
    let field = text.slice(fieldStart, Math.min(end, fieldStart + window.maxFieldChars))
    if (end - fieldStart > window.maxFieldChars) {
      cuts.push({ r: rows, c: fields })
      // A quoted field cut short is closed again, or it would swallow the rest.
      if (field.charCodeAt(0) === QUOTE && (field.split('"').length - 1) % 2 === 1) field += '"'
    }
    longChars += Math.max(0, field.length - ordinaryChars)
    out.push(field)
  }
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i)
    if (c === QUOTE) {
      if (text.charCodeAt(fieldStart) === QUOTE) quoted = !quoted
    } else if (quoted) {
      continue
    } else if (c === sep) {
      endField(i)
      fields += 1
      if (fields < window.maxCols) out.push(separator)
      fieldStart = i + 1
    } else if (c === 0x0a || c === 0x0d) {
      endField(i)
      if (c === 0x0d && text.charCodeAt(i + 1) === 0x0a) i += 1
      rows += 1
      if (rows === window.maxRows) return { text: out.join(''), cuts, longChars }
      out.push('\n')
      fields = 0
      fieldStart = i + 1
    }
  }
  endField(text.length)
  return { text: out.join(''), cuts, longChars }
}
