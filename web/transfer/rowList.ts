import { computed, shallowRef } from 'vue'

/**
 * An ordered list of rows for the transfer panel that stays cheap with many
 * thousands of rows: adding costs the rows added, removing one row costs
 * nothing until the list is next read, and a read after any number of changes
 * builds the list once.
 */
export function createRowList<T>(keyOf: (row: T) => string) {
  const rows: T[] = []
  const removed = new Set<string>()
  const version = shallowRef(0)

  function compact(): void {
    if (removed.size === 0) return
    let kept = 0
    for (const row of rows) if (!removed.has(keyOf(row))) rows[kept++] = row
    rows.length = kept
    removed.clear()
  }

  const view = computed<readonly T[]>(() => {
    void version.value
    compact()
    return rows.slice()
  })

  return {
    /** The rows in the order they were added. */
    get rows(): readonly T[] {
      return view.value
    },
    /** Appends rows one by one: a spread of a huge list would overflow the call. */
    add(added: readonly T[]): void {
      if (added.length === 0) return
      for (const row of added) {
        // a row back under the key of one still waiting to go: that one goes first
        if (removed.size > 0 && removed.has(keyOf(row))) compact()
        rows.push(row)
      }
      version.value += 1
    },
    remove(key: string): void {
      removed.add(key)
      version.value += 1
    },
  }
}
