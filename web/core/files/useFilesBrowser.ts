import { computed, onBeforeUnmount, ref, watch, type Ref } from 'vue'
import type { Api } from '../api/api'
import { isApiError } from '../api/errors'
import { usePagedList } from '../list/usePagedList'
import { toastManager, useErrorText } from '../ui'
import type { FileNode } from './fileNode'
import { trailAfterOpening, type TrailEntry } from './trail'
import { useCursorPagedList } from './useCursorPagedList'
import { useFilesSort } from './viewPrefs'

export type MatchMode = 'contains' | 'prefix' | 'suffix'
export type Category = 'all' | 'folder' | 'image' | 'video' | 'audio' | 'document' | 'archive' | 'other'

export const MATCH_MODES: readonly MatchMode[] = ['contains', 'prefix', 'suffix']
export const CATEGORIES: readonly Category[] = ['all', 'folder', 'image', 'video', 'audio', 'document', 'archive', 'other']
const SEARCH_DEBOUNCE_MS = 300

/**
 * The listing state of the files page: the folder shown and its trail, search,
 * sort, both pagers and the reload rules. `leaveBatch` is called whenever the
 * page must leave batch mode (a search starts, the sort changes, a folder opens).
 */
export function useFilesBrowser(api: { files: Pick<Api['files'], 'list'> }, leaveBatch: () => void) {
  const errorText = useErrorText()
  const currentFolderId = ref<string | null>(null)
  const trail = ref<TrailEntry[]>([])
  const searchText = ref('')
  const matchMode = ref<MatchMode>('contains')
  const category = ref<Category>('all')
  const searching = computed(() => searchText.value.trim() !== '' || category.value !== 'all')
  const sort = useFilesSort(searching)
  // A new search shows the loading line, not the results of an earlier search,
  // until its own first answer (or failure) comes.
  const searchStarting = ref(false)
  let searchTimer: ReturnType<typeof setTimeout> | null = null

  function onListError(error: unknown): void {
    if (!searching.value && currentFolderId.value !== null && isApiError(error) && error.status === 404) {
      toastManager.add({ title: 'files.toast.folderGone', status: 'info' })
      goRoot()
      return
    }
    toastManager.add({ title: 'files.toast.loadFailed', description: errorText(error), status: 'error' })
  }

  const browse = usePagedList<FileNode>({
    fetchPage: async (skip, take) => {
      const answer = await api.files.list(currentFolderId.value, skip, take, {
        sort: sort.sortKey.value,
        order: sort.sortOrder.value,
        foldersFirst: true,
      })
      return { items: answer.items as unknown as FileNode[], total: answer.total }
    },
    onError: onListError,
  })

  const search = useCursorPagedList<FileNode>(async (cursor, take) => {
    const answer = await api.files.list(null, 0, take, {
      q: searchText.value,
      match: matchMode.value,
      category: category.value,
      cursor,
      sort: sort.effectiveSort.value,
      order: sort.sortOrder.value,
    })
    return { items: answer.items as unknown as FileNode[], total: answer.total, nextCursor: answer.nextCursor }
  }, onListError)

  const rows = computed(() => (searching.value ? search.items.value : browse.items.value)) as Readonly<Ref<readonly FileNode[]>>
  const total = computed(() => (searching.value ? search.total.value : browse.total.value))
  const loading = computed(() => (searching.value ? search.loading.value || searchStarting.value : browse.loading.value))

  function cancelSearchTimer(): void {
    if (searchTimer !== null) clearTimeout(searchTimer)
    searchTimer = null
  }

  function showFirstPage(): Promise<boolean> {
    if (!searching.value) return browse.goToPage(1)
    return search.reset().finally(() => {
      searchStarting.value = false
    })
  }

  // Each change restarts one timer, also a change that ends the search.
  watch(
    [searchText, matchMode, category],
    () => {
      cancelSearchTimer()
      searchTimer = setTimeout(() => {
        searchTimer = null
        void showFirstPage()
      }, SEARCH_DEBOUNCE_MS)
    },
    { flush: 'sync' },
  )
  watch(
    searching,
    (now) => {
      searchStarting.value = now
      if (now) leaveBatch()
    },
    { flush: 'sync' },
  )
  // A new order while searching starts again at the first page: the cursors
  // shown and remembered belong to the old order.
  watch([sort.sortKey, sort.sortOrder], () => {
    leaveBatch()
    void showFirstPage()
  })

  function clearSearch(): void {
    searchText.value = ''
    matchMode.value = 'contains'
    category.value = 'all'
  }

  function reload(silent = false): Promise<boolean> {
    return searching.value ? search.refresh(silent) : browse.load({ silent })
  }

  function openFolder(folder: TrailEntry): void {
    const wasSearching = searching.value
    leaveBatch()
    clearSearch()
    cancelSearchTimer()
    trail.value = trailAfterOpening(trail.value, { id: folder.id, name: folder.name }, wasSearching)
    currentFolderId.value = folder.id
    void browse.goToPage(1)
  }

  /** Shows a folder reached from elsewhere with its whole path below the root. */
  function showFolder(path: TrailEntry[]): void {
    leaveBatch()
    clearSearch()
    cancelSearchTimer()
    trail.value = path.map((entry) => ({ id: entry.id, name: entry.name }))
    currentFolderId.value = path.length > 0 ? path[path.length - 1].id : null
    void browse.goToPage(1)
  }

  function goRoot(): void {
    showFolder([])
  }

  onBeforeUnmount(cancelSearchTimer)

  return {
    currentFolderId,
    trail,
    searchText,
    matchMode,
    category,
    searching,
    ...sort,
    browse,
    search,
    rows,
    total,
    loading,
    reload,
    openFolder,
    showFolder,
    goRoot,
    clearSearch,
  }
}
