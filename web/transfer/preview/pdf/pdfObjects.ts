// How many objects a PDF says it holds. pdf.js makes an entry for each of
// them when it opens the file, before any page is asked for: a file of a
// hundred thousand small pages grows the page by hundreds of MiB there. The
// count is the cross-reference section's /Size: in the trailer just before
// the last "startxref", or, for a cross-reference stream, in the dictionary
// that "startxref" points at.
type RangeReader = (start: number, end: number) => Promise<Uint8Array>

const TAIL_BYTES = 1024
const DICTIONARY_BYTES = 4096

function lastSize(text: string): number | null {
  const sizes = [...text.matchAll(/\/Size\s+(\d{1,10})\b/g)]
  const size = sizes.length > 0 ? Number(sizes[sizes.length - 1][1]) : Number.NaN
  return Number.isSafeInteger(size) ? size : null
}

/** The object count the file declares; null when it declares none that can be found (pdf.js then rebuilds it). */
export async function declaredObjects(size: number, readRange: RangeReader): Promise<number | null> {
  if (!Number.isFinite(size) || size < 32) return null
  const latin1 = new TextDecoder('latin1')
  const tail = latin1.decode(await readRange(Math.max(0, size - TAIL_BYTES), size - 1))
  const at = tail.lastIndexOf('startxref')
  if (at < 0) return null
  const trailer = tail.lastIndexOf('trailer', at)
  if (trailer >= 0) return lastSize(tail.slice(trailer, at))
  const offset = Number(/^startxref\s+(\d{1,15})/.exec(tail.slice(at))?.[1])
  if (!Number.isSafeInteger(offset) || offset >= size) return null
  const dictionary = latin1.decode(await readRange(offset, Math.min(size, offset + DICTIONARY_BYTES) - 1))
  const end = dictionary.indexOf('stream')
  return lastSize(end < 0 ? dictionary : dictionary.slice(0, end))
}
