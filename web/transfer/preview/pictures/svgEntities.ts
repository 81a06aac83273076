// Illustrator declares the namespaces it writes as entities in the DOCTYPE
// and names them in attribute values. Such a declaration (a short text that
// holds no markup and names no other entity) only repeats plain text, which
// the parser puts where each reference stands. Any other declaration could
// make the parser load a file, build markup the text does not show, or
// repeat text without bound: external, parameter and nested entities, and
// attribute lists (which give elements attributes the text does not show).

// Longer than any namespace address.
export const MAX_ENTITY_TEXT = 256

const NAME = '[A-Za-z_:][A-Za-z0-9_.:-]*'
const SPACE = /[\x20\t\r\n]+/y
const COMMENT = /<!--[\s\S]*?-->/y
const ENTITY = new RegExp(`<!ENTITY[\\x20\\t\\r\\n]+(${NAME})[\\x20\\t\\r\\n]+(?:"([^"]*)"|'([^']*)')[\\x20\\t\\r\\n]*>`, 'y')
const SUBSET_END = /\][\x20\t\r\n]*>/y
const REFERENCE = new RegExp(`&(${NAME});`, 'g')

function matchAt(pattern: RegExp, text: string, at: number): RegExpExecArray | null {
  pattern.lastIndex = at
  return pattern.exec(text)
}

// Where the DOCTYPE's internal subset begins ("[" passed), -1 for a DOCTYPE
// without one, or null when the DOCTYPE does not end.
function subsetStart(text: string, doctype: number): number | null {
  for (let p = doctype + '<!DOCTYPE'.length; p < text.length; p++) {
    const c = text[p]
    if (c === '>') return -1
    if (c === '[') return p + 1
    if (c === '"' || c === "'") {
      p = text.indexOf(c, p + 1)
      if (p < 0) return null
    }
  }
  return null
}

// The entities an internal subset declares (the first declaration of a name
// binds), and where the DOCTYPE ends; null when it declares anything else.
function readSubset(text: string, from: number): { entities: Map<string, string>; end: number } | null {
  const entities = new Map<string, string>()
  let p = from
  for (;;) {
    const found = matchAt(SPACE, text, p) ?? matchAt(COMMENT, text, p) ?? matchAt(ENTITY, text, p) ?? matchAt(SUBSET_END, text, p)
    if (!found) return null
    p += found[0].length
    if (found[0].startsWith(']')) return { entities, end: p }
    if (!found[0].startsWith('<!ENTITY')) continue
    const value = found[2] ?? found[3]
    if (value.length > MAX_ENTITY_TEXT || /[&%<]/.test(value)) return null
    if (!entities.has(found[1])) entities.set(found[1], value)
  }
}

/**
 * The characters that references to the DOCTYPE's entities add to the text
 * (each counted wherever it stands, which only errs high), or null when the
 * SVG declares anything but short plain-text entities.
 */
export function entityExpansion(text: string): number | null {
  const doctype = text.indexOf('<!DOCTYPE')
  const start = doctype < 0 ? -1 : subsetStart(text, doctype)
  if (start === null) return null
  if (start < 0) return /<!(ENTITY|ATTLIST)/i.test(text) ? null : 0
  const subset = readSubset(text, start)
  if (subset === null) return null
  const rest = text.slice(subset.end)
  if (/<!(ENTITY|ATTLIST)/i.test(text.slice(0, doctype) + rest)) return null
  let added = 0
  for (const reference of rest.matchAll(REFERENCE)) added += subset.entities.get(reference[1])?.length ?? 0
  return added
}
