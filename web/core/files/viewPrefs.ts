import { computed, ref, watch, type Ref } from 'vue'

export type ViewMode = 'list' | 'grid'
export type SortKey = 'createdAt' | 'name' | 'size' | 'updatedAt'
export type SortOrder = 'asc' | 'desc'
interface SortChoice {
  key: SortKey
  order: SortOrder
}

const VIEW_MODE_KEY = 'hb-files-view-mode'
const SORT_KEY = 'hb-files-sort'
export const SORT_KEYS: readonly SortKey[] = ['createdAt', 'name', 'size', 'updatedAt']
/** The keys the service can sort search results by. */
export const SEARCH_SORT_KEYS: readonly SortKey[] = ['name', 'createdAt']

const defaultOrder = (key: SortKey): SortOrder => (key === 'name' ? 'asc' : 'desc')

function readStored(key: string): string | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage.getItem(key)
  } catch {
    return null
  }
}

function writeStored(key: string, value: string): void {
  try {
    if (typeof localStorage !== 'undefined') localStorage.setItem(key, value)
  } catch {
    // Storage full or denied: the defaults apply next time.
  }
}

export function parseViewMode(stored: string | null): ViewMode {
  return stored === 'grid' ? 'grid' : 'list'
}

export function parseSort(stored: string | null): SortChoice {
  if (stored === null) return { key: 'createdAt', order: 'desc' }
  try {
    const value = JSON.parse(stored) as { key?: unknown; order?: unknown } | null
    const key = SORT_KEYS.includes(value?.key as SortKey) ? (value?.key as SortKey) : 'createdAt'
    const order = value?.order === 'asc' || value?.order === 'desc' ? value.order : defaultOrder(key)
    return { key, order }
  } catch {
    return { key: 'createdAt', order: 'desc' }
  }
}

/** The sort key sent while searching: the service sorts search results by name or creation only. */
export function effectiveSortOf(key: SortKey, searching: boolean): SortKey {
  return searching && !SEARCH_SORT_KEYS.includes(key) ? 'name' : key
}

/** The view mode, stored on every change. */
export function useFilesViewMode(): Ref<ViewMode> {
  const mode = ref<ViewMode>(parseViewMode(readStored(VIEW_MODE_KEY)))
  watch(mode, (value) => writeStored(VIEW_MODE_KEY, value))
  return mode
}

/** The sort of the files page, stored whenever the key or the order changes. */
export function useFilesSort(searching: Ref<boolean>) {
  const initial = parseSort(readStored(SORT_KEY))
  const sortKey = ref<SortKey>(initial.key)
  const sortOrder = ref<SortOrder>(initial.order)
  const effectiveSort = computed(() => effectiveSortOf(sortKey.value, searching.value))

  function toggle(key: SortKey): void {
    if (key === sortKey.value) {
      sortOrder.value = sortOrder.value === 'asc' ? 'desc' : 'asc'
      return
    }
    sortKey.value = key
    sortOrder.value = defaultOrder(key)
  }

  watch([sortKey, sortOrder], ([key, order]) => writeStored(SORT_KEY, JSON.stringify({ key, order })))
  return { sortKey, sortOrder, effectiveSort, toggle }
}
