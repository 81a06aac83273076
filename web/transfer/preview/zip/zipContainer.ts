// Word documents and workbooks are zip containers: their compressed size says
// little about what unpacking them costs, so the central directory decides.
import { TOO_LARGE_CODE } from '../kinds'
import { readZipDirectory } from './zipReader'

const MAX_UNPACKED_BYTES = 256 * 1024 * 1024
const MAX_PACKING_RATIO = 100

/** Refuses ("PREVIEW_TOO_LARGE") a container that unpacks above the limits; bytes that are no zip pass. */
export async function checkZipContainer(bytes: Uint8Array): Promise<void> {
  const ZIP_MAGIC = bytes.byteLength >= 4 && bytes[0] === 0x50 && bytes[1] === 0x4b && bytes[2] === 3 && bytes[3] === 4
  if (!ZIP_MAGIC) return
  const { entries } = await readZipDirectory(bytes.byteLength, async (start, end) => bytes.subarray(start, end + 1))
  let unpacked = 0
  for (const entry of entries) unpacked += entry.size
  if (unpacked > MAX_UNPACKED_BYTES || unpacked > MAX_PACKING_RATIO * Math.max(1, bytes.byteLength)) {
    throw new Error(TOO_LARGE_CODE)
  }
}
