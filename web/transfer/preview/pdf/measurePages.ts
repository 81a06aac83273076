export interface PageSize {
  width: number
  height: number
}

/**
 * Pages measured at once: enough to keep the reads coming, few enough that
 * the reads of a page brought into view do not queue behind all the others.
 */
const MEASURE_LANES = 16

/**
 * The sizes of pages `from`..`count - 1` by index, measured a few at a time.
 * A page that cannot be measured is left out; the work stops early once
 * `alive` says no.
 */
export async function measurePages(
  count: number,
  from: number,
  measure: (index: number) => Promise<PageSize>,
  alive: () => boolean,
): Promise<Map<number, PageSize>> {
  const measured = new Map<number, PageSize>()
  let next = from
  const lane = async () => {
    while (next < count && alive()) {
      const index = next++
      try {
        measured.set(index, await measure(index))
      } catch {
        // Shown at the size it was given; its render reports its own fault.
      }
    }
  }
  await Promise.all(Array.from({ length: MEASURE_LANES }, lane))
  return measured
}
