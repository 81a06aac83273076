// Pictures held in data addresses (inside an SVG, a Markdown note or a Word
// document) are decoded in full by the engine, and an SVG among them builds
// elements of its own: each is checked as the picture file itself would be.
import { unescapeCss } from './cssEscapes'
import { readDataAddress, type DataAddress } from './dataAddress'
import { ALLOWED_NOTHING, combine, rasterCheck, REFUSED, type ImageCheck, type SvgCheck } from './imageCheck'
import { looksLikeSvg, readImageDimensions } from './imageHeader'

// A charset parameter makes the engine decode an SVG with it, whatever the
// file declares: only printable ASCII reads the same in every other one.
function decodedAsChecked(address: DataAddress): boolean {
  const charset = /;\s*charset\s*=\s*"?([^";\s]+)/i.exec(address.mimeType)?.[1]
  if (!charset) return true
  try {
    if (new TextDecoder(charset).encoding === 'utf-8') return true
  } catch {
    return false
  }
  return address.bytes.every((b) => b === 0x09 || b === 0x0a || b === 0x0d || (b >= 0x20 && b < 0x7f))
}

interface AddressedPicture {
  check: ImageCheck
  /** The pixels a raster picture decodes to; 0 for an SVG, drawn at the size it is shown. */
  pixels: number
}

function checkAddressed(address: DataAddress, elementRoom: number, checkSvg: SvgCheck): AddressedPicture {
  const { bytes } = address
  const svg = looksLikeSvg(bytes)
  if (svg && !decodedAsChecked(address)) return { check: REFUSED, pixels: 0 }
  const dimensions = readImageDimensions(bytes)
  const check = dimensions ? rasterCheck(dimensions) : svg ? checkSvg(bytes, elementRoom) : REFUSED
  return { check, pixels: svg || !dimensions ? 0 : dimensions.width * dimensions.height }
}

/** The check of the picture a data address holds (refused when it holds none), with its pixels; null for any other address. */
export function addressPicture(url: string, elementRoom: number, checkSvg: SvgCheck): AddressedPicture | null {
  const address = readDataAddress(url)
  return address && checkAddressed(address, elementRoom, checkSvg)
}

// Raster formats a decoder may know even when the size check cannot read them:
// looser than the size reader's own sniffing, and taking every format it reads.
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

// Style text may also hold data addresses (embedded fonts, list bullets):
// only pictures a decoder would take count, by their bytes or by the type
// the address names.
function styleAddressCheck(url: string, elementRoom: number, checkSvg: SvgCheck): ImageCheck {
  const address = readDataAddress(url)
  if (address === null) return ALLOWED_NOTHING
  const { check } = checkAddressed(address, elementRoom, checkSvg)
  if (check.verdict === 'allowed') return check
  const { bytes, mimeType } = address
  const picture = looksLikePicture(bytes) || looksLikeSvg(bytes) || /^image\//i.test(mimeType.trim())
  return picture ? check : ALLOWED_NOTHING
}

/**
 * The pictures that style text (a style attribute, a style sheet, an SVG
 * presentation attribute) holds in data addresses, checked; other text
 * passes. Read with CSS escapes resolved and without the tabs and line
 * breaks the address parser drops.
 */
export function cssPictures(css: string, elementRoom: number, checkSvg: SvgCheck): ImageCheck {
  if (!/data:/i.test(css) && !/[\\\t\n\r]/.test(css)) return ALLOWED_NOTHING
  const text = unescapeCss(css).replace(/[\t\n\r]/g, '')
  const found = /data:/gi
  // The address ends at its closing quote, or unquoted at ")", a space or a quote.
  const unquotedEnd = /[)\s"']/g
  let result = ALLOWED_NOTHING
  for (let match = found.exec(text); match; match = found.exec(text)) {
    let at = match.index - 1
    while (text[at] === ' ' || text[at] === '\f') at--
    const before = text[at]
    let end: number
    if (before === '"' || before === "'") end = text.indexOf(before, match.index)
    else {
      unquotedEnd.lastIndex = match.index
      end = unquotedEnd.exec(text)?.index ?? -1
    }
    const check = styleAddressCheck(text.slice(match.index, end < 0 ? undefined : end), elementRoom - result.elements, checkSvg)
    result = combine(result, check)
    if (result.verdict !== 'allowed') return result
  }
  return result
}
