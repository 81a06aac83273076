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

// The value of a hexadecimal digit's byte, or -1.
function hexDigit(b: number): number {
  if (b >= 0x30 && b <= 0x39) return b - 0x30
  const lower = b | 0x20
  return lower >= 0x61 && lower <= 0x66 ? lower - 0x57 : -1
}

// A picture's address runs to megabytes: one look at each byte, and none at
// all where nothing is encoded.
function percentDecode(input: Uint8Array): Uint8Array {
  if (input.indexOf(0x25) < 0) return input
  const out = new Uint8Array(input.length)
  let n = 0
  for (let i = 0; i < input.length; i++) {
    const high = input[i] === 0x25 && i + 2 < input.length ? hexDigit(input[i + 1]) : -1
    const low = high < 0 ? -1 : hexDigit(input[i + 2])
    if (low >= 0) {
      out[n++] = high * 16 + low
      i += 2
    } else {
      out[n++] = input[i]
    }
  }
  return out.subarray(0, n)
}

/** Each byte as the character of that code (not windows-1252, which "latin1" names in a decoder). */
export function isomorphic(b: Uint8Array): string {
  // The decoder is fast and maps ASCII bytes to themselves, as base64 text is.
  let ascii = true
  for (let i = 0; i < b.length && ascii; i++) ascii = b[i] < 0x80
  if (ascii) return new TextDecoder('latin1').decode(b)
  let text = ''
  for (let i = 0; i < b.length; i += 8192) text += String.fromCharCode(...b.subarray(i, i + 8192))
  return text
}

function forgivingBase64(text: string): Uint8Array | null {
  let data = text.replace(/[\t\n\f\r ]/g, '')
  if (data.length % 4 === 0) data = data.replace(/={1,2}$/, '')
  if (data.length % 4 === 1 || /[^A-Za-z0-9+/]/.test(data)) return null
  const binary = atob(data)
  const bytes = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
  return bytes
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
