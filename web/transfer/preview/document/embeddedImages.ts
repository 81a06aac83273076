// Pictures inside documents (data addresses in Markdown, the pictures of a
// Word document) are checked like image files before the frame decodes them;
// one that fails the check is shown as a plain placeholder.
import { imageVerdict, readImageDimensions } from '../imageHeader'

const PLACEHOLDER_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="160" height="100" viewBox="0 0 160 100">' +
  '<rect x="1" y="1" width="158" height="98" rx="8" fill="#150f26" stroke="#2a2340" stroke-width="2"/>' +
  '<circle cx="100" cy="38" r="7" fill="#3a3158"/><path d="M50 72l20-24 13 15 9-10 18 19z" fill="#3a3158"/></svg>'

/** A neutral picture in place of one that is not shown. */
export const IMAGE_PLACEHOLDER = 'data:image/svg+xml,' + encodeURIComponent(PLACEHOLDER_SVG)

const DATA_URL = /^data:([^,]*),/i

/** The bytes a data address holds, or null for any other address or a broken one. */
export function dataUrlBytes(url: string): Uint8Array | null {
  const match = DATA_URL.exec(url.trim())
  if (!match) return null
  const payload = url.trim().slice(match[0].length)
  if (/;\s*base64\s*$/i.test(match[1])) {
    let binary: string
    try {
      binary = atob(payload.replace(/[\t\n\f\r ]+/g, ''))
    } catch {
      return null
    }
    const out = new Uint8Array(binary.length)
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i)
    return out
  }
  const out = new Uint8Array(payload.length)
  let n = 0
  for (let i = 0; i < payload.length; i++) {
    const hex = payload[i] === '%' ? payload.slice(i + 1, i + 3) : ''
    if (/^[0-9a-f]{2}$/i.test(hex)) {
      out[n++] = parseInt(hex, 16)
      i += 2
    } else {
      out[n++] = payload.charCodeAt(i) & 0xff
    }
  }
  return out.subarray(0, n)
}

/** True for a data address whose picture has a known size within the limit, or is a vector image. */
export function embeddedImageAllowed(url: string): boolean {
  const bytes = dataUrlBytes(url)
  return bytes !== null && imageVerdict({ dimensions: readImageDimensions(bytes), head: bytes }) === 'allowed'
}

// Style text may also hold data addresses (embedded fonts, list bullets):
// only pictures a decoder would take count against it.
function styleDataRefused(url: string): boolean {
  const bytes = dataUrlBytes(url)
  if (bytes === null || embeddedImageAllowed(url)) return false
  return readImageDimensions(bytes) !== null || looksLikePicture(bytes)
}

// Raster formats a decoder may know even when the size check cannot read them.
function looksLikePicture(b: Uint8Array): boolean {
  const ascii = (at: number, text: string) => [...text].every((c, i) => b[at + i] === c.charCodeAt(0))
  return (
    (b[0] === 0x89 && ascii(1, 'PNG')) ||
    (b[0] === 0xff && b[1] === 0xd8) ||
    ascii(0, 'GIF8') ||
    (ascii(0, 'RIFF') && ascii(8, 'WEBP')) ||
    ascii(0, 'BM') ||
    ascii(4, 'ftyp') ||
    (b[0] === 0 && b[1] === 0 && (b[2] === 1 || b[2] === 2) && b[3] === 0) ||
    (b[0] === 0xff && b[1] === 0x0a) ||
    ascii(4, 'JXL ') ||
    ascii(0, 'II*\0') ||
    ascii(0, 'MM\0*')
  )
}

// CSS escapes could spell a data address in pieces; they are resolved first.
function unescapeCss(css: string): string {
  return css.replace(/\\([0-9a-f]{1,6})[ \t\n\r\f]?|\\([^\n0-9a-f])|\\\n/gi, (_all, hex?: string, char?: string) =>
    hex ? String.fromCodePoint(Math.min(parseInt(hex, 16), 0x10ffff) || 0xfffd) : (char ?? ''),
  )
}

/** True when the style text holds a data address of a picture that fails the check. */
export function styleHasRefusedImage(css: string): boolean {
  if (!/data:/i.test(css) && !css.includes('\\')) return false
  const text = unescapeCss(css)
  const found = /data:/gi
  for (let match = found.exec(text); match; match = found.exec(text)) {
    const before = text[match.index - 1]
    const quoted = before === '"' || before === "'"
    const rest = text.slice(match.index)
    const end = quoted ? rest.indexOf(before) : rest.search(/[)\s"']/)
    if (styleDataRefused(end < 0 ? rest : rest.slice(0, end))) return true
  }
  return false
}
