// What a zip entry really unpacks to. The sizes its headers declare may lie,
// and the document readers inflate each entry's data to the end of its
// deflate stream whatever the headers say; so the data is inflated here, as a
// stream whose output is only counted, up to a limit.
import { BROKEN } from './strictZip'
import { ZipError } from './zipReader'
import { nextTask } from '../nextTask'

// Small input pieces: one piece of a crafted stream can inflate a thousand
// times over before the count is looked at again.
const INPUT_CHUNK = 4 * 1024
// The inflater's reads resolve as microtasks, which never let the page's
// thread go: a large part, and what watches it, would be one long step.
const STEP_MS = 30

/**
 * Bytes the raw deflate stream `data` inflates to; once the count passes
 * `limit` the inflater stops and the count so far (above the limit) is the
 * answer. A stream that is cut short or broken is refused. `watch` sees the
 * unpacked bytes as they come; what it throws ends the inflating.
 */
export async function inflatedLength(
  data: Uint8Array,
  limit: number,
  watch?: (bytes: Uint8Array) => void,
): Promise<number> {
  if (data.byteLength === 0) return 0
  const stream = new DecompressionStream('deflate-raw')
  const writer = stream.writable.getWriter()
  const reader = stream.readable.getReader()
  const feeding = (async () => {
    for (let at = 0; at < data.byteLength; at += INPUT_CHUNK) {
      await writer.write(data.slice(at, Math.min(data.byteLength, at + INPUT_CHUNK)))
    }
    await writer.close()
  })()
  // Its failures reach the reader too; cancelling below also ends it.
  feeding.catch(() => undefined)
  let total = 0
  let stepStart = performance.now()
  for (;;) {
    if (performance.now() - stepStart > STEP_MS) {
      await nextTask()
      stepStart = performance.now()
    }
    let chunk: ReadableStreamReadResult<Uint8Array>
    try {
      chunk = await reader.read()
    } catch {
      throw new ZipError(BROKEN)
    }
    if (chunk.done) return total
    total += chunk.value.byteLength
    if (total > limit) {
      await reader.cancel().catch(() => undefined)
      return total
    }
    try {
      watch?.(chunk.value)
    } catch (error) {
      await reader.cancel().catch(() => undefined)
      throw error
    }
  }
}
