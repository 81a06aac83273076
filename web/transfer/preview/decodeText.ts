// Text files and zip names come as UTF-8 or, from older Chinese tools, GB18030.

const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: false })
let gb18030: TextDecoder | null = null

/** Strict UTF-8 (a leading byte order mark dropped); bytes that are not UTF-8 as GB18030. */
export function decodeText(bytes: ArrayBuffer | Uint8Array): string {
  try {
    return utf8.decode(bytes)
  } catch {
    gb18030 ??= new TextDecoder('gb18030')
    return gb18030.decode(bytes)
  }
}
