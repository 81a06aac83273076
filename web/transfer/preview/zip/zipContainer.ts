// Word documents and workbooks are zip containers: their compressed size says
// little about what unpacking them costs. The directory's sizes are a first,
// cheap check; what the entries really inflate to decides.
import { TOO_LARGE_CODE } from '../kinds'
import { unpackedSize } from './unpackedSize'
import { readZipDirectory } from './zipReader'

const MAX_UNPACKED_BYTES = 256 * 1024 * 1024
const MAX_PACKING_RATIO = 100

/**
 * Refuses ("PREVIEW_TOO_LARGE") a container that declares or really unpacks
 * to more than the limits allow, before any reader sees it; bytes that are no
 * zip pass (the reader turns them down).
 */
export async function checkZipContainer(bytes: Uint8Array): Promise<void> {
  const ZIP_MAGIC = bytes.byteLength >= 4 && bytes[0] === 0x50 && bytes[1] === 0x4b && bytes[2] === 3 && bytes[3] === 4
  if (!ZIP_MAGIC) return
  const { entries } = await readZipDirectory(bytes.byteLength, async (start, end) => bytes.subarray(start, end + 1))
  const limit = Math.min(MAX_UNPACKED_BYTES, MAX_PACKING_RATIO * Math.max(1, bytes.byteLength))
  let declared = 0
  for (const entry of entries) declared += entry.size
  if (declared > limit) throw new Error(TOO_LARGE_CODE)
  if ((await unpackedSize(bytes, limit)) > limit) throw new Error(TOO_LARGE_CODE)
}
