// An imported style sheet is one more document to read, which in an SVG
// shown as a picture loads only from a data address or from the SVG's own
// address (empty or fragment-only: a data address when the SVG is itself
// one); relative and remote addresses never load there.
import { unescapeCss } from './cssEscapes'

const IMPORTED = /url\(\s*(?:"([^"]*)"|'([^']*)'|([^)"'\s]*))\s*\)|"([^"]*)"|'([^']*)'/iy

// Past white space and comments from `at`; -1 when a comment does not end.
function skipBlank(css: string, at: number): number {
  let p = at
  for (;;) {
    while (p < css.length && /\s/.test(css[p])) p++
    if (!css.startsWith('/*', p)) return p
    const end = css.indexOf('*/', p + 2)
    if (end < 0) return -1
    p = end + 2
  }
}

/** True when the style sheet imports what could load, or an @import this cannot read. */
export function importLoads(sheet: string): boolean {
  const css = unescapeCss(sheet)
  const found = /@import/gi
  for (let match = found.exec(css); match; match = found.exec(css)) {
    const at = skipBlank(css, found.lastIndex)
    if (at < 0) return true
    IMPORTED.lastIndex = at
    const named = IMPORTED.exec(css)
    if (!named) return true
    found.lastIndex = IMPORTED.lastIndex
    const address = named.slice(1).find((part) => part !== undefined) ?? ''
    const trimmed = address.replace(/[\t\n\r]/g, '').replace(/^[\x00-\x20]+|[\x00-\x20]+$/g, '')
    if (trimmed === '' || trimmed.startsWith('#') || /^data:/i.test(trimmed)) return true
  }
  return false
}
