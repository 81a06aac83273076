// Tags of an XML part found in one pass: each search starts where the last
// tag ended, so a part full of unclosed elements costs one look at each
// character, not one scan to its end per element.

export interface Tag {
  /** The name without its namespace prefix. */
  name: string
  /** "</name>" */
  closing: boolean
  /** "<name/>" */
  empty: boolean
  /** The text between the name and ">" (or "/>"). */
  attributes: string
  start: number
  /** Just past ">". */
  end: number
}

const NAME_END = /[\s/>]/g

/** The next tag at or after `from` (comments and declarations too, by their "!" or "?" name); null past the last. */
export function nextTag(xml: string, from: number): Tag | null {
  const start = xml.indexOf('<', from)
  if (start < 0) return null
  const end = xml.indexOf('>', start)
  if (end < 0) return null
  const closing = xml.charCodeAt(start + 1) === 0x2f
  const nameStart = closing ? start + 2 : start + 1
  NAME_END.lastIndex = nameStart
  const nameEnd = Math.min(end, NAME_END.exec(xml)?.index ?? end)
  const qualified = xml.slice(nameStart, nameEnd)
  const empty = xml.charCodeAt(end - 1) === 0x2f
  return {
    name: qualified.slice(qualified.indexOf(':') + 1),
    closing,
    empty,
    attributes: xml.slice(nameEnd, empty ? end - 1 : end),
    start,
    end: end + 1,
  }
}

/** The tags named `name` (any prefix, opening or empty ones) in xml[from, to). */
export function* tagsNamed(xml: string, name: string, from = 0, to = xml.length): Generator<Tag> {
  for (let tag = nextTag(xml, from); tag && tag.end <= to; tag = nextTag(xml, tag.end)) {
    if (!tag.closing && tag.name === name) yield tag
  }
}

/** Where the end tag of `name` (any prefix) in xml[from, to) begins and ends; null when there is none. */
export function closeOf(xml: string, name: string, from: number, to = xml.length): { start: number; end: number } | null {
  for (let at = xml.indexOf('</', from); at >= 0 && at < to; ) {
    const end = xml.indexOf('>', at)
    if (end < 0 || end >= to) return null
    const qualified = xml.slice(at + 2, end).trimEnd()
    if (qualified.slice(qualified.indexOf(':') + 1) === name) return { start: at, end: end + 1 }
    at = xml.indexOf('</', end + 1)
  }
  return null
}

/** An element's attributes by local name, the first of a name winning; values as written (not unescaped). */
export function attributesOf(text: string): Map<string, string> {
  const found = new Map<string, string>()
  let i = 0
  while (i < text.length) {
    while (i < text.length && text.charCodeAt(i) <= 0x20) i++
    const eq = text.indexOf('=', i)
    if (eq < 0) break
    // Stray text before a name is passed over.
    const name = text.slice(i, eq).trim().split(/\s+/).pop() ?? ''
    let q = eq + 1
    while (q < text.length && text.charCodeAt(q) <= 0x20) q++
    const quote = text[q]
    if (quote !== '"' && quote !== "'") break
    const close = text.indexOf(quote, q + 1)
    if (close < 0) break
    const local = name.slice(name.indexOf(':') + 1)
    if (local && !found.has(local)) found.set(local, text.slice(q + 1, close))
    i = close + 1
  }
  return found
}
