// Text files and zip names come as UTF-8 or, from older Chinese tools, GB18030;
// spreadsheet programs' "Unicode text" exports are UTF-16 with a byte order mark.

const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: false })
let others: { gb18030: TextDecoder; utf16le: TextDecoder; utf16be: TextDecoder; windows1252: TextDecoder } | null = null

function decoders() {
  others ??= {
    gb18030: new TextDecoder('gb18030', { fatal: true }),
    // Each drops the byte order mark it is named by.
    utf16le: new TextDecoder('utf-16le', { ignoreBOM: false }),
    utf16be: new TextDecoder('utf-16be', { ignoreBOM: false }),
    windows1252: new TextDecoder('windows-1252'),
  }
  return others
}

/**
 * A UTF-16 byte order mark decides first (neither FF FE nor FE FF can begin
 * UTF-8 or GB18030); then strict UTF-8 (a leading mark dropped), strict
 * GB18030, and last Windows-1252, the older Western tools' default, which
 * takes any bytes.
 */
export function decodeText(bytes: ArrayBuffer | Uint8Array): string {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes)
  if (b[0] === 0xff && b[1] === 0xfe) return decoders().utf16le.decode(b)
  if (b[0] === 0xfe && b[1] === 0xff) return decoders().utf16be.decode(b)
  try {
    return utf8.decode(b)
  } catch {
    // fall through to the older encodings
  }
  try {
    return decoders().gb18030.decode(b)
  } catch {
    return decoders().windows1252.decode(b)
  }
}
