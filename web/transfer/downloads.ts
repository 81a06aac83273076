import { shallowRef, type ShallowRef } from 'vue'

type DownloadStatus = 'active' | 'done' | 'failed'

export interface DownloadRow {
  id: string
  name: string
  size: number | null
  cancel: () => void
  downloaded: number
  status: DownloadStatus
  speed: number
  eta: number | null
  startedAt: number
  error?: string
}

const DOWNLOAD_ROW_LINGER_MS = { done: 3000, other: 8000 } as const
const MAX_SAMPLES = 6
const MIN_SPAN_S = 0.2

interface Sample {
  at: number
  bytes: number
}

function createDownloadTasks() {
  // Replaced as a whole on every change, so views render consistent snapshots.
  const tasks: ShallowRef<readonly DownloadRow[]> = shallowRef([])
  const samples = new Map<string, Sample[]>()

  function add(row: { id: string; name: string; size: number | null; cancel: () => void }): void {
    tasks.value = [
      ...tasks.value,
      { ...row, downloaded: 0, status: 'active', speed: 0, eta: null, startedAt: Date.now() },
    ]
  }

  function patch(id: string, fields: Partial<DownloadRow>): void {
    tasks.value = tasks.value.map((row) => (row.id === id ? { ...row, ...fields } : row))
  }

  function remove(id: string): void {
    samples.delete(id)
    if (tasks.value.some((row) => row.id === id)) tasks.value = tasks.value.filter((row) => row.id !== id)
  }

  function pushProgress(id: string, downloaded: number, total: number | null): void {
    const row = tasks.value.find((r) => r.id === id)
    if (!row) return
    const size = row.size ?? total
    const list = samples.get(id) ?? []
    list.push({ at: Date.now(), bytes: downloaded })
    if (list.length > MAX_SAMPLES) list.shift()
    samples.set(id, list)
    let { speed, eta } = row
    const first = list[0]
    const last = list[list.length - 1]
    const span = (last.at - first.at) / 1000
    if (span > MIN_SPAN_S) {
      speed = (last.bytes - first.bytes) / span
      eta = speed > 0 && size !== null ? Math.max(0, (size - last.bytes) / speed) : null
    }
    patch(id, { downloaded, size, speed, eta })
  }

  function settle(id: string, status: DownloadStatus, error?: string): void {
    patch(id, { status, error, eta: null })
    setTimeout(() => remove(id), status === 'done' ? DOWNLOAD_ROW_LINGER_MS.done : DOWNLOAD_ROW_LINGER_MS.other)
  }

  return { tasks, add, patch, remove, pushProgress, settle }
}

/** The page's one list of running and recently finished downloads. */
export const downloadTasks = createDownloadTasks()

/** 100 when done; else the share of the known size, whole percents. */
export function downloadPercent(row: Pick<DownloadRow, 'status' | 'downloaded' | 'size'>): number {
  if (row.status === 'done') return 100
  if (typeof row.size === 'number' && row.size !== 0) return Math.min(100, Math.floor((row.downloaded / row.size) * 100))
  return 0
}
