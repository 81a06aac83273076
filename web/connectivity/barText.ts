// Texts of the connection bar, given the catalogue's translate function.
import type { ChannelReport, ProbePhases, SpeedSample } from './monitor'

type Translate = (key: string, params?: Record<string, unknown>) => string

export function latencyText(report: ChannelReport, t: Translate): string {
  const probe = report.lastProbe
  if (probe && !probe.ok) return t('connection.probeFail')
  const ms = probe?.ok ? probe.latencyMs : report.medianMs
  if (ms === null || ms === undefined) return '—'
  if (ms >= 1000) return `${(ms / 1000).toFixed(1)} s`
  return `${Math.round(ms)} ms`
}

export function speedText(sample: SpeedSample | null, t: Translate): string {
  if (!sample || !sample.ok || sample.bytesPerSec === null) return t('connection.speedEmpty')
  const k = sample.bytesPerSec / 1024
  if (k >= 1024) return `${(k / 1024).toFixed(1)} MB/s`
  return `${Math.round(k)} KB/s`
}

const PHASES: [keyof ProbePhases, string][] = [
  ['dnsMs', 'connection.phases.dns'],
  ['tcpMs', 'connection.phases.tcp'],
  ['tlsMs', 'connection.phases.tls'],
  ['ttfbMs', 'connection.phases.ttfb'],
]

export function phaseText(phases: ProbePhases | null | undefined, t: Translate): string {
  if (!phases) return t('connection.speedEmpty')
  const parts = PHASES.filter(([field]) => typeof phases[field] === 'number').map(
    ([field, key]) => `${t(key)} ${Math.round(phases[field] as number)}ms`,
  )
  return parts.length === 0 ? t('connection.speedEmpty') : parts.join(' · ')
}

export function secondsUntil(at: number | null, now: number): number | null {
  return at === null ? null : Math.max(0, Math.ceil((at - now) / 1000))
}

export function cooldownLabel(seconds: number, t: Translate): string {
  return t('connection.manualCooldownIn', { m: Math.floor(seconds / 60), s: String(seconds % 60).padStart(2, '0') })
}
