// The monitor's probe interface over the back end's probe commands.
import { invoke } from '../core/shell'
import { reportError } from '../core/telemetry/reporter'
import type { ProbeAdapter, ProbePhases, RttAnswer, TransferAnswer } from './monitor'

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>

interface RttCommandAnswer {
  ok: boolean
  latencyMs: number
  dnsMs?: number | null
  tcpMs?: number | null
  tlsMs?: number | null
  ttfbMs?: number | null
  phases?: Partial<ProbePhases> | null
}

const numberOrNull = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null)

function phasesOf(answer: RttCommandAnswer): ProbePhases {
  const source = answer.phases ?? answer
  return {
    dnsMs: numberOrNull(source.dnsMs),
    tcpMs: numberOrNull(source.tcpMs),
    tlsMs: numberOrNull(source.tlsMs),
    ttfbMs: numberOrNull(source.ttfbMs),
  }
}

function reportFailure(error: unknown): void {
  reportError(error instanceof Error ? error : new Error(String(error)), { source: 'feature:connectivity' })
}

export function createDesktopNetprobe(call: Invoke = invoke): ProbeAdapter {
  return {
    async rtt(url): Promise<RttAnswer> {
      try {
        const answer = await call<RttCommandAnswer>('netprobe_rtt', { url })
        return { ok: answer.ok === true, latencyMs: Number(answer.latencyMs) || 0, phases: answer.ok === true ? phasesOf(answer) : null }
      } catch (error) {
        reportFailure(error)
        return { ok: false, latencyMs: 0, phases: null }
      }
    },
    async download(url, maxBytes): Promise<TransferAnswer> {
      try {
        return await call<TransferAnswer>('netprobe_download', { url, maxBytes })
      } catch (error) {
        reportFailure(error)
        return { ok: false, bytes: 0, ms: 0 }
      }
    },
    async upload(url, bytes): Promise<TransferAnswer> {
      try {
        return await call<TransferAnswer>('netprobe_upload', { url, bytes })
      } catch (error) {
        reportFailure(error)
        return { ok: false, bytes: 0, ms: 0 }
      }
    },
  }
}
