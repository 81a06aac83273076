import type { Api } from '../api/api'

export type PurgeMode = 'single' | 'batch' | 'all'

export interface TrashRow {
  id: string
  name: string
  type: string
  mimeType?: string | null
  size?: string | number | null
  deletedAt?: string | null
}

export interface PurgeRequest {
  mode: PurgeMode
  /** The row of a "single" purge. */
  target: TrashRow | null
  /** The selected ids of a "batch" purge. */
  selection: string[]
}

interface PurgeAnswer {
  affected: number
  freedBytes: string | number
}

/** The confirmation's description (key and parameters) for a purge. */
export function purgeDescription(request: PurgeRequest): { key: string; params: Record<string, unknown> } {
  switch (request.mode) {
    case 'single':
      return { key: 'trash.dialog.purgeOne.desc', params: { name: request.target?.name ?? '' } }
    case 'batch':
      return { key: 'trash.dialog.purgeBatch.desc', params: { count: request.selection.length } }
    case 'all':
      return { key: 'trash.dialog.purgeAll.desc', params: {} }
  }
}

/** Runs a purge: one item, the selection, or the whole recycle bin (not only the page shown). */
export function runPurge(api: Pick<Api, 'files'>, request: PurgeRequest): Promise<PurgeAnswer> {
  switch (request.mode) {
    case 'single':
      if (!request.target) return Promise.reject(new Error('no item to delete'))
      return api.files.purgeTrash(request.target.id)
    case 'batch':
      return api.files.purgeTrashBatch([...request.selection])
    case 'all':
      return api.files.purgeTrashAll()
  }
}

/** The selection after an answer: only ids still among the rows shown. */
export function trimSelection(selection: ReadonlySet<string>, rows: readonly { id: string }[]): Set<string> {
  const shown = new Set(rows.map((row) => row.id))
  return new Set([...selection].filter((id) => shown.has(id)))
}

/** The header checkbox: all rows selected empties the selection, else selects exactly the page. */
export function toggleAll(selection: ReadonlySet<string>, rows: readonly { id: string }[]): Set<string> {
  const all = rows.length > 0 && rows.every((row) => selection.has(row.id))
  return all ? new Set() : new Set(rows.map((row) => row.id))
}
