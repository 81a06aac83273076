// An SVG shown as a picture decodes every picture it holds in full (an
// <image> or <feImage>, a style's url(), HTML inside a <foreignObject>), and
// only data addresses load there. Rather than size each of those, an SVG
// holding any is not shown: this reads its text as the XML parser and the
// address parser would (character references, CSS escapes, tabs and line
// breaks inside addresses) and looks for a picture or a data address.
import { unescapeCss } from './cssEscapes'

const PREDEFINED: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" }

function resolveReferences(text: string): string {
  return text.replace(/&(?:#x([0-9a-f]+)|#([0-9]+)|(amp|lt|gt|quot|apos));/gi, (all, hex?: string, dec?: string, name?: string) => {
    if (name) return PREDEFINED[name] ?? all
    const code = hex ? parseInt(hex, 16) : Number(dec)
    return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : '\uFFFD'
  })
}

// Encodings that keep ASCII as ASCII, so the searches below read the text as the parser does.
const ASCII_ENCODINGS = /^(utf-?8|us-ascii|ascii|iso-8859-1|latin1|windows-1252)$/i

// Elements that show pictures or other documents, in any namespace prefix.
const PICTURE_ELEMENT = /<([\w.-]+:)?(image|feimage|img|picture|video|audio|object|embed|iframe|foreignobject)[\s/>]/i

/** True when the SVG text may hold a picture (or is written so that this cannot be told). */
export function svgHoldsPicture(bytes: Uint8Array): boolean {
  const raw = new TextDecoder('utf-8').decode(bytes)
  const declared = /^\uFEFF?\s*<\?xml[^>]*\bencoding\s*=\s*["']([^"']*)["']/.exec(raw)
  if (declared && !ASCII_ENCODINGS.test(declared[1].trim())) return true
  // Declared entities could spell anything.
  if (/<!ENTITY/i.test(raw)) return true
  if (PICTURE_ELEMENT.test(raw)) return true
  return /data:/i.test(unescapeCss(resolveReferences(raw)).replace(/[\t\n\r]/g, ''))
}
