// Pictures inside documents (data addresses in Markdown, the pictures of a
// Word document) are checked like image files before the frame decodes them;
// one that fails the check is shown as a plain placeholder.
import type { PreviewBudget } from '../budget'
import { unescapeCss } from '../cssEscapes'
import { imageVerdict, looksLikeSvg, readImageDimensions } from '../imageHeader'

const PLACEHOLDER_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="160" height="100" viewBox="0 0 160 100">' +
  '<rect x="1" y="1" width="158" height="98" rx="8" fill="#150f26" stroke="#2a2340" stroke-width="2"/>' +
  '<circle cx="100" cy="38" r="7" fill="#3a3158"/><path d="M50 72l20-24 13 15 9-10 18 19z" fill="#3a3158"/></svg>'

/** A neutral picture in place of one that is not shown. */
export const IMAGE_PLACEHOLDER = 'data:image/svg+xml,' + encodeURIComponent(PLACEHOLDER_SVG)

// A data address is read as the engine reads it: parsed by the address
// parser (the page's own, which trims, drops tabs and line breaks, resolves
// dot segments of a path and writes every character past ASCII as its UTF-8
// bytes percent-encoded), its serialisation cut at the fragment; then the
// part after the first comma is percent-decoded to bytes, and those are
// decoded as forgiving base64 when the part before it ends in ";base64".
interface DataAddress {
  mimeType: string
  bytes: Uint8Array
}

const HEX = /^[0-9a-f]{2}$/i

function percentDecode(input: Uint8Array): Uint8Array {
  const out = new Uint8Array(input.length)
  let n = 0
  for (let i = 0; i < input.length; i++) {
    const hex = input[i] === 0x25 ? String.fromCharCode(input[i + 1] ?? 0, input[i + 2] ?? 0) : ''
    if (HEX.test(hex)) {
      out[n++] = parseInt(hex, 16)
      i += 2
    } else {
      out[n++] = input[i]
    }
  }
  return out.subarray(0, n)
}

// Each byte as the character of that code (not windows-1252, which "latin1" names in a decoder).
function isomorphic(b: Uint8Array): string {
  let text = ''
  for (let i = 0; i < b.length; i += 8192) text += String.fromCharCode(...b.subarray(i, i + 8192))
  return text
}

function forgivingBase64(text: string): Uint8Array | null {
  let data = text.replace(/[\t\n\f\r ]/g, '')
  if (data.length % 4 === 0) data = data.replace(/={1,2}$/, '')
  if (data.length % 4 === 1 || /[^A-Za-z0-9+/]/.test(data)) return null
  const binary = atob(data)
  return Uint8Array.from(binary, (c) => c.charCodeAt(0))
}

function readDataAddress(url: string): DataAddress | null {
  let href: string
  try {
    href = new URL(url).href
  } catch {
    return null
  }
  if (!href.startsWith('data:')) return null
  // A "#" in the serialisation can only start the fragment.
  const hash = href.indexOf('#')
  const rest = new TextEncoder().encode(href.slice(5, hash < 0 ? undefined : hash))
  const comma = rest.indexOf(0x2c)
  if (comma < 0) return null
  const mimeType = isomorphic(rest.subarray(0, comma)).replace(/^[\t\n\f\r ]+|[\t\n\f\r ]+$/g, '')
  const body = percentDecode(rest.subarray(comma + 1))
  if (!/;[ ]*base64$/i.test(mimeType)) return { mimeType, bytes: body }
  const bytes = forgivingBase64(isomorphic(body))
  return bytes && { mimeType: mimeType.replace(/;[ ]*base64$/i, ''), bytes }
}

/** The bytes a data address holds, or null for any other address or a broken one. */
export function dataUrlBytes(url: string): Uint8Array | null {
  return readDataAddress(url)?.bytes ?? null
}

/**
 * True for a data address whose picture has a known size within the limit, or
 * is a vector image without pictures. With the preview's budget, a raster
 * picture's decoded pixels are charged to it, and one past it is not shown:
 * the pictures of one document share the budget.
 */
export function embeddedImageAllowed(url: string, budget?: PreviewBudget): boolean {
  const bytes = dataUrlBytes(url)
  if (bytes === null) return false
  const dimensions = readImageDimensions(bytes)
  if (imageVerdict({ dimensions, head: bytes, whole: true }) !== 'allowed') return false
  return !budget || !dimensions || budget.charge('pixel', dimensions.width * dimensions.height)
}

// Style text may also hold data addresses (embedded fonts, list bullets):
// only pictures a decoder would take count against it, by their bytes or by
// the type the address names.
function styleDataRefused(url: string): boolean {
  const address = readDataAddress(url)
  if (address === null) return false
  const { bytes, mimeType } = address
  const dimensions = readImageDimensions(bytes)
  if (imageVerdict({ dimensions, head: bytes, whole: true }) === 'allowed') return false
  return dimensions !== null || looksLikePicture(bytes) || looksLikeSvg(bytes) || /^image\//i.test(mimeType.trim())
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

/** True when the style text holds a data address of a picture that fails the check. */
export function styleHasRefusedImage(css: string): boolean {
  if (!/data:/i.test(css) && !css.includes('\\')) return false
  const text = unescapeCss(css)
  const found = /data:/gi
  // The address ends at its closing quote, or unquoted at ")", a space or a quote.
  const unquotedEnd = /[)\s"']/g
  for (let match = found.exec(text); match; match = found.exec(text)) {
    const before = text[match.index - 1]
    let end: number
    if (before === '"' || before === "'") end = text.indexOf(before, match.index)
    else {
      unquotedEnd.lastIndex = match.index
      end = unquotedEnd.exec(text)?.index ?? -1
    }
    if (styleDataRefused(text.slice(match.index, end < 0 ? undefined : end))) return true
  }
  return false
}
