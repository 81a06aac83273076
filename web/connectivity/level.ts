// Link quality of one channel from its recent samples.

export type ConnectionLevel = 'unknown' | 'good' | 'fair' | 'poor'

export interface RttSample {
  at: number
  ok: boolean
  latencyMs: number
}

const LEVEL_WINDOW_MS = 600_000

interface WindowStats {
  samples: number
  failRate: number
  /** The upper middle of the ok latencies; null when none succeeded. */
  medianMs: number | null
}

export function windowStats(samples: readonly RttSample[], now: number): WindowStats {
  const kept = samples.filter((s) => now - s.at <= LEVEL_WINDOW_MS)
  if (kept.length === 0) return { samples: 0, failRate: 0, medianMs: null }
  const failed = kept.filter((s) => !s.ok).length
  const latencies = kept
    .filter((s) => s.ok)
    .map((s) => s.latencyMs)
    .sort((a, b) => a - b)
  const medianMs = latencies.length === 0 ? null : latencies[Math.floor(latencies.length / 2)]
  return { samples: kept.length, failRate: failed / kept.length, medianMs }
}

export function connectionLevel(samples: readonly RttSample[], now: number): ConnectionLevel {
  const stats = windowStats(samples, now)
  if (stats.samples === 0) return 'unknown'
  const median = stats.medianMs ?? Number.POSITIVE_INFINITY
  if (stats.failRate > 0.3 || median > 800) return 'poor'
  if (stats.failRate > 0.1 || median > 300) return 'fair'
  return 'good'
}

const RANK: Record<ConnectionLevel, number> = { unknown: 0, good: 1, fair: 2, poor: 3 }

export function worseLevel(a: ConnectionLevel, b: ConnectionLevel): ConnectionLevel {
  return RANK[b] > RANK[a] ? b : a
}
