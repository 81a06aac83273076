// A data address is read as the engine reads it: parsed by the address
// parser (the page's own, which trims, drops tabs and line breaks, resolves
// dot segments of a path and writes every character past ASCII as its UTF-8
// bytes percent-encoded), its serialisation cut at the fragment; then the
// part after the first comma is percent-decoded to bytes, and those are
// decoded as forgiving base64 when the part before it ends in ";base64".
export interface DataAddress {
  /** The type with its parameters, without ";base64". */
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

/** Each byte as the character of that code (not windows-1252, which "latin1" names in a decoder). */
export function isomorphic(b: Uint8Array): string {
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

/** The type and bytes of a data address, or null for any other address or a broken one. */
export function readDataAddress(url: string): DataAddress | null {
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
