// The round spacing and the manual cooldown, shared with restarts and other
// windows through browser storage.

export const GATE_KEY = 'hb-connectivity-gate'

interface ProbeGate {
  lastRoundAt: number
  manualCooldownUntil: number
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

const numberOrZero = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0)

export function readGate(): ProbeGate {
  try {
    const text = storage()?.getItem(GATE_KEY)
    const parsed: unknown = text ? JSON.parse(text) : null
    const record = parsed !== null && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : {}
    return { lastRoundAt: numberOrZero(record.lastRoundAt), manualCooldownUntil: numberOrZero(record.manualCooldownUntil) }
  } catch {
    return { lastRoundAt: 0, manualCooldownUntil: 0 }
  }
}

export function writeGate(changes: Partial<ProbeGate>): void {
  try {
    storage()?.setItem(GATE_KEY, JSON.stringify({ ...readGate(), ...changes }))
  } catch {
    // the gate only spaces rounds out
  }
}
