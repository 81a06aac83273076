import { shallowRef } from 'vue'

/**
 * Every store a list makes (its slots, keys, count tree and key map) passes
 * through `wrap` as it is made: the tests wrap them to count each visit, so a
 * walk over the whole list shows however it is written.
 */
export const rowListStores = { wrap: <S extends object>(store: S): S => store }

/**
 * An ordered list of rows for the transfer panel whose every change costs the
 * same however many rows it holds (an image sequence brings tens of thousands).
 *
 * Rows sit in slots in the order they were added and a removed row leaves its
 * slot empty; a map finds a row's slot by key and a tree of counts over the
 * slots (a Fenwick tree) finds the n-th row still listed, so the panel can read
 * the rows in view without the rest. The slots are packed again only once the
 * empty ones outnumber the listed ones, which costs each removal a constant
 * share; no read ever packs or copies the list, except `rows`, which builds
 * the whole list for the readers that want all of it.
 */
export function createRowList<T extends object>(keyOf: (row: T) => string) {
  const { wrap } = rowListStores
  let slots = wrap<(T | undefined)[]>([])
  let keys = wrap<string[]>([])
  // tree[i] (from 1) counts the listed rows of slots i - lowbit(i) + 1 .. i
  let tree = wrap<number[]>([0])
  const slotOf = wrap(new Map<string, number>())
  // bumped on every change; the reads below depend on it
  const version = shallowRef(0)
  const count = shallowRef(0)
  let whole: { version: number; rows: readonly T[] } | null = null

  const lowbit = (i: number): number => i & -i

  function append(row: T, key: string): void {
    slots.push(row)
    keys.push(key)
    const i = slots.length
    // the new node covers itself and the nodes it spans below it
    let sum = 1
    for (let step = 1; step < lowbit(i); step *= 2) sum += tree[i - step]
    tree.push(sum)
    slotOf.set(key, i - 1)
  }

  function pack(): void {
    const oldSlots = slots
    const oldKeys = keys
    slots = wrap([])
    keys = wrap([])
    tree = wrap([0])
    slotOf.clear()
    for (let i = 0; i < oldSlots.length; i += 1) {
      const row = oldSlots[i]
      if (row === undefined) continue
      slotOf.set(oldKeys[i], slots.length)
      slots.push(row)
      keys.push(oldKeys[i])
      tree.push(1)
    }
    // each node hands its count on to the one that covers it
    for (let i = 1; i < tree.length; i += 1) {
      const up = i + lowbit(i)
      if (up < tree.length) tree[up] += tree[i]
    }
  }

  /** The slot of the index-th listed row (index below the count). */
  function slotAt(index: number): number {
    let slot = 0
    let rest = index + 1
    let step = 1
    while (step * 2 < tree.length) step *= 2
    for (; step > 0; step = Math.floor(step / 2)) {
      const next = slot + step
      if (next < tree.length && tree[next] < rest) {
        slot = next
        rest -= tree[next]
      }
    }
    return slot
  }

  return {
    /** How many rows are listed. */
    get size(): number {
      return count.value
    },
    /** The listed rows from position `first` up to `last` (excluded), oldest first. */
    slice(first: number, last: number): T[] {
      void version.value
      const end = Math.min(last, count.value)
      const out: T[] = []
      for (let index = Math.max(0, first); index < end; index += 1) out.push(slots[slotAt(index)] as T)
      return out
    },
    /** Every row, oldest first: costs the whole list once per change, so only for readers that want all of it. */
    get rows(): readonly T[] {
      const now = version.value
      if (whole?.version !== now) whole = { version: now, rows: slots.filter((row) => row !== undefined) }
      return whole.rows
    },
    /** Appends rows one by one: a spread of a huge list would overflow the call. */
    add(added: readonly T[]): void {
      if (added.length === 0) return
      for (const row of added) append(row, keyOf(row))
      count.value += added.length
      version.value += 1
    },
    /** Keys are unique among the listed rows: the queue never lists one twice. */
    remove(key: string): void {
      const slot = slotOf.get(key)
      if (slot === undefined) return
      slotOf.delete(key)
      slots[slot] = undefined
      for (let i = slot + 1; i < tree.length; i += lowbit(i)) tree[i] -= 1
      count.value -= 1
      if (slots.length - count.value > count.value) pack()
      version.value += 1
    },
  }
}
