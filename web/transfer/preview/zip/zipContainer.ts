// Word documents and workbooks are zip containers: their compressed size says
// little about what unpacking them costs. The readers get an archive rebuilt
// from the entries checked here, each inflated and counted, so they can only
// find what the check counted.
import type { PreviewBudget } from '../budget'
import { TOO_LARGE_CODE } from '../kinds'
import { rebuildZip, type CheckedEntry } from './rebuildZip'
import { DEFLATED, parseStrictZip } from './strictZip'
import { inflatedLength } from './unpackedSize'
import { XmlCost, type ElementUnit, type XmlPartRule } from './xmlCount'

const MAX_UNPACKED_BYTES = 256 * 1024 * 1024
const MAX_PACKING_RATIO = 100
// The spreadsheet reader copies the rest of the archive for each deflated entry.
const MAX_TAIL_COPIES = 256 * 1024 * 1024

export interface EntryWatcher {
  push(bytes: Uint8Array): void
  end(): void
}

export interface ZipReaderCosts {
  /** The reader copies the archive from each deflated entry's data to its end. */
  copiesTailPerEntry: boolean
  /**
   * Sees an entry's unpacked bytes as the check inflates them (null: not
   * needed), for costs that depend on the content; what it throws refuses.
   */
  watchEntry?: (name: string, declaredSize: number) => EntryWatcher | null
  /**
   * The preview's budget, charged with the bytes and elements of the parts
   * the reader parses as XML (which ones: `parts`; what an element costs it:
   * `elements`) before it gets any.
   */
  xml?: { budget: PreviewBudget; parts: XmlPartRule; elements: ElementUnit }
  /**
   * Most the entries may unpack to, as a multiple of the archive's size
   * (MAX_PACKING_RATIO unless the reader's watcher charges what it unpacks).
   */
  packingRatio?: number
}

function bothWatchers(a: EntryWatcher | null, b: EntryWatcher | null): EntryWatcher | null {
  if (!a || !b) return a ?? b
  return {
    push(bytes) {
      a.push(bytes)
      b.push(bytes)
    },
    end() {
      a.end()
      b.end()
    },
  }
}

/**
 * The archive rebuilt from the container's checked entries. Refuses
 * ("PREVIEW_TOO_LARGE") a container that has too many entries, declares or
 * really unpacks to more than the limits allow, or would cost its reader too
 * much; refuses as unsupported bytes that are no plain zip.
 */
export async function checkZipContainer(bytes: Uint8Array, costs: ZipReaderCosts): Promise<Uint8Array> {
  return (await checkZipEntries(bytes, costs)).archive
}

/**
 * As checkZipContainer, with the checked entries beside the archive, for a
 * reader that rebuilds it with some entries of its own in their place.
 */
export async function checkZipEntries(bytes: Uint8Array, costs: ZipReaderCosts): Promise<{ archive: Uint8Array; entries: CheckedEntry[] }> {
  const entries = parseStrictZip(bytes)
  const limit = Math.min(MAX_UNPACKED_BYTES, (costs.packingRatio ?? MAX_PACKING_RATIO) * Math.max(1, bytes.byteLength))
  let declared = 0
  for (const entry of entries) declared += entry.declaredSize
  if (declared > limit) throw new Error(TOO_LARGE_CODE)

  const names = new TextDecoder('latin1')
  const checked: CheckedEntry[] = []
  const xml = costs.xml ? new XmlCost(costs.xml.budget, costs.xml.parts, costs.xml.elements) : null
  let total = 0
  for (const entry of entries) {
    const name = names.decode(entry.name)
    const watcher = bothWatchers(costs.watchEntry?.(name, entry.declaredSize) ?? null, xml?.part(name) ?? null)
    let size = entry.data.byteLength
    if (entry.method === DEFLATED) size = await inflatedLength(entry.data, limit - total, watcher ? (bytes) => watcher.push(bytes) : undefined)
    else watcher?.push(entry.data)
    total += size
    if (total > limit) throw new Error(TOO_LARGE_CODE)
    watcher?.end()
    checked.push({ ...entry, size })
  }
  const rebuilt = rebuildZip(checked)
  if (costs.copiesTailPerEntry && rebuilt.tailCopies > MAX_TAIL_COPIES) throw new Error(TOO_LARGE_CODE)
  xml?.charge()
  return { archive: rebuilt.bytes, entries: checked }
}
