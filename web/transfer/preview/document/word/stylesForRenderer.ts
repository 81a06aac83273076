// The renderer reads every style of a styles part into its own objects and
// writes a rule of style text for each, used or not; office programs keep
// thousands no page names (2.5 MB of them in an ordinary 100-page report).
// A style only changes what is shown when an element names it, so the
// renderer is given the styles the page parts and numbering name, the ones
// those are based on or linked to, and the defaults: the same pages, without
// parsing and writing what matches nothing.
import { nextTask } from '../../nextTask'

// An element naming a style by its id (paragraphs, runs, tables, numbering levels and their links).
const STYLE_REFERENCE = /<(?:[\w.-]+:)?(?:pStyle|rStyle|tblStyle|numStyleLink|styleLink)\b[^>]*?\s(?:[\w.-]+:)?val\s*=\s*(?:"([^"]*)"|'([^']*)')/g
// A style element (not the styles root): its start tag, and its end.
const STYLE_START = /<([\w.-]+:)?style(?=[\s/>])[^>]*>/g
const ATTRIBUTE = (name: string) => new RegExp(`\\s(?:[\\w.-]+:)?${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`)
const STYLE_ID = ATTRIBUTE('styleId')
const DEFAULT = ATTRIBUTE('default')
const LINKED = /<(?:[\w.-]+:)?(?:basedOn|link)\b[^>]*?\s(?:[\w.-]+:)?val\s*=\s*(?:"([^"]*)"|'([^']*)')/g
// Page parts are read this much at a time, the page's thread let go between.
const SCAN_CHUNK = 1024 * 1024

function decodeEntities(value: string): string {
  return value.replace(/&(amp|lt|gt|quot|apos);/g, (_, name: string) => ({ amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" })[name] ?? '')
}

function referencesIn(text: string, into: Set<string>): void {
  for (const [, double, single] of text.matchAll(STYLE_REFERENCE)) into.add(decodeEntities(double ?? single))
}

/** The ids of the styles these parts' elements name, each part read a chunk at a time. */
export async function namedStyles(parts: Iterable<Uint8Array>): Promise<Set<string>> {
  const named = new Set<string>()
  for (const bytes of parts) {
    const decoder = new TextDecoder()
    // The text from the last tag's start on is read with the next chunk.
    let carry = ''
    for (let at = 0; at < bytes.length; at += SCAN_CHUNK) {
      const text = carry + decoder.decode(bytes.subarray(at, at + SCAN_CHUNK), { stream: true })
      const cut = Math.max(0, text.lastIndexOf('<'))
      referencesIn(text.substring(0, cut), named)
      carry = text.substring(cut)
      if (at + SCAN_CHUNK < bytes.length) await nextTask()
    }
    referencesIn(carry + decoder.decode(), named)
  }
  return named
}

interface StyleElement {
  start: number
  end: number
  id: string | null
  isDefault: boolean
  linked: string[]
}

function styleElements(text: string): StyleElement[] {
  const found: StyleElement[] = []
  STYLE_START.lastIndex = 0
  for (let match = STYLE_START.exec(text); match !== null; match = STYLE_START.exec(text)) {
    const tag = match[0]
    const start = match.index
    let end = start + tag.length
    if (!tag.endsWith('/>')) {
      const close = text.indexOf(`</${match[1] ?? ''}style>`, end)
      if (close < 0) return [] // not as expected: the part is given whole
      end = close + `</${match[1] ?? ''}style>`.length
    }
    const id = STYLE_ID.exec(tag)
    const isDefault = DEFAULT.exec(tag)
    const linked = [...text.substring(start, end).matchAll(LINKED)].map(([, double, single]) => decodeEntities(double ?? single))
    found.push({ start, end, id: id ? decodeEntities(id[1] ?? id[2]) : null, isDefault: isDefault !== null && /^(1|true|on)$/i.test(isDefault[1] ?? isDefault[2]), linked })
    STYLE_START.lastIndex = end
  }
  return found
}

/**
 * The styles part as the renderer is given it: the styles named (by the
 * page parts or by each other) and the defaults, everything else in it as
 * it stands. Null when it would drop nothing.
 */
export function stylesForRenderer(bytes: Uint8Array, named: Set<string>): Uint8Array | null {
  const text = new TextDecoder().decode(bytes)
  const styles = styleElements(text)
  const byId = new Map<string, StyleElement[]>()
  for (const style of styles) if (style.id !== null) byId.set(style.id, [...(byId.get(style.id) ?? []), style])
  const kept = new Set<StyleElement>(styles.filter((style) => style.isDefault || style.id === null))
  const pending = [...named, ...[...kept].flatMap((style) => style.linked)]
  const seen = new Set<string>()
  for (let id = pending.pop(); id !== undefined; id = pending.pop()) {
    if (seen.has(id)) continue
    seen.add(id)
    for (const style of byId.get(id) ?? []) {
      kept.add(style)
      pending.push(...style.linked)
    }
  }
  if (kept.size === styles.length) return null
  let out = ''
  let at = 0
  for (const style of styles) {
    if (kept.has(style)) continue
    out += text.substring(at, style.start)
    at = style.end
  }
  return new TextEncoder().encode(out + text.substring(at))
}
