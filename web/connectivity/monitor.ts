// The page's model of link quality: passive samples from the REST client and
// the transfers, probe rounds every minute and on demand, a level per channel.
import { computed, reactive, shallowRef, type ComputedRef } from 'vue'
import type { ConnectivityTargets } from '../core/api/api'
import { readGate, writeGate } from './gate'
import { installMonitor } from './hooks'
import { connectionLevel, windowStats, worseLevel, type ConnectionLevel, type RttSample } from './level'

export const MONITOR_TIMING = {
  roundTripSamples: 60,
  speedSamples: 20,
  roundPeriodMs: 60_000,
  firstRoundMs: 50,
  manualCooldownMs: 180_000,
  rttLimitMs: 8_000,
  speedLimitMs: 30_000,
  speedBytes: 262_144,
  speedAdapterLimitMs: 15_000,
  targetsMaxAgeMs: 1_800_000,
} as const

export interface ProbePhases {
  dnsMs: number | null
  tcpMs: number | null
  tlsMs: number | null
  ttfbMs: number | null
}

export interface RttAnswer {
  ok: boolean
  latencyMs: number
  phases: ProbePhases | null
}

export interface TransferAnswer {
  ok: boolean
  bytes: number
  ms: number
}

export interface ProbeAdapter {
  rtt(url: string): Promise<RttAnswer>
  download(url: string, maxBytes: number, limitMs?: number): Promise<TransferAnswer>
  upload(url: string, bytes: number): Promise<TransferAnswer>
}

type Target = ConnectivityTargets['targets'][number]
export type TargetsSource = () => Promise<Partial<ConnectivityTargets> & { targets: Target[] }>

export interface SpeedSample {
  at: number
  ok: boolean
  bytesPerSec: number | null
}

interface LastProbe {
  at: number
  ok: boolean
  latencyMs: number
  phases: ProbePhases | null
}

export interface ChannelReport {
  level: ConnectionLevel
  samples: number
  failRate: number
  medianMs: number | null
  lastProbe: LastProbe | null
  lastDownload: SpeedSample | null
  lastUpload: SpeedSample | null
}

interface TargetReport extends ChannelReport {
  id: string
}

interface Channel {
  samples: RttSample[]
  level: ConnectionLevel
  lastProbe: LastProbe | null
}

interface Speeds {
  download: SpeedSample[]
  upload: SpeedSample[]
}

interface TargetState {
  channel: Channel
  speeds: Speeds
}

interface MonitorClock {
  now(): number
}

const newChannel = (): Channel => ({ samples: [], level: 'unknown', lastProbe: null })
const newSpeeds = (): Speeds => ({ download: [], upload: [] })

function originOf(url: string | null | undefined): string | null {
  if (!url) return null
  try {
    return new URL(url).origin
  } catch {
    return null
  }
}

function newest(lists: SpeedSample[][]): SpeedSample | null {
  let best: SpeedSample | null = null
  for (const list of lists) {
    for (const sample of list) if (best === null || sample.at > best.at) best = sample
  }
  return best
}

/** Resolves to the answer, or rejects when the limit passes first; the timer never outlives the race. */
function withLimit<T>(work: Promise<T>, ms: number, message: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms)
  })
  return Promise.race([work, limit]).finally(() => clearTimeout(timer))
}

export function createConnectivityMonitor(clock: MonitorClock = { now: () => Date.now() }) {
  const T = MONITOR_TIMING
  const api = newChannel()
  let apiProbeUrl: string | null = null
  let adapter: ProbeAdapter | null = null
  let targetsSource: TargetsSource | null = null
  let targets: Target[] = []
  const byId = new Map<string, TargetState>()
  let originToId = new Map<string, string>()
  let lastTargetsFetch = 0
  let targetsMaxAge: number = T.targetsMaxAgeMs
  const unattributed = newSpeeds()
  let transferCount = 0
  let firstTimer: ReturnType<typeof setTimeout> | null = null
  let roundTimer: ReturnType<typeof setTimeout> | null = null
  const version = shallowRef(0)
  const changed = (): void => {
    version.value += 1
  }

  // A stored time further ahead than one period means the clock was moved back:
  // trusting it would block rounds (or the manual check) for that long.
  function storedGate(): { lastRoundAt: number; manualCooldownUntil: number } {
    const now = clock.now()
    const gate = readGate()
    return {
      lastRoundAt: gate.lastRoundAt > now + T.roundPeriodMs ? 0 : gate.lastRoundAt,
      manualCooldownUntil: gate.manualCooldownUntil > now + T.manualCooldownMs ? 0 : gate.manualCooldownUntil,
    }
  }

  const initialCooldown = storedGate().manualCooldownUntil
  const state = reactive({
    probing: false,
    nextProbeAt: null as number | null,
    manualCooldownUntil: initialCooldown > clock.now() ? initialCooldown : (null as number | null),
    transferBusy: false,
  })

  function recordRtt(channel: Channel, ok: boolean, latencyMs: number): void {
    channel.samples.push({ at: clock.now(), ok, latencyMs })
    if (channel.samples.length > T.roundTripSamples) channel.samples.shift()
    channel.level = connectionLevel(channel.samples, clock.now())
  }

  function recordSpeed(list: SpeedSample[], sample: SpeedSample): void {
    list.push(sample)
    if (list.length > T.speedSamples) list.shift()
  }

  function channelReport(channel: Channel, speeds: Speeds | null): ChannelReport {
    const stats = windowStats(channel.samples, clock.now())
    return {
      level: connectionLevel(channel.samples, clock.now()),
      ...stats,
      lastProbe: channel.lastProbe,
      lastDownload: speeds ? newest([speeds.download]) : null,
      lastUpload: speeds ? newest([speeds.upload]) : null,
    }
  }

  // --- passive inputs

  function recordApiSample(ok: boolean, ms: number): void {
    recordRtt(api, ok, ms)
    changed()
  }

  function adjustTransferCount(delta: number): void {
    transferCount = Math.max(0, transferCount + delta)
    state.transferBusy = transferCount > 0
    changed()
  }

  function recordTransferSpeed(kind: 'download' | 'upload', bytes: number, ms: number, url?: string | null): void {
    if (!(bytes > 0) || !(ms > 0)) return
    const sample: SpeedSample = { at: clock.now(), ok: true, bytesPerSec: Math.round((bytes / ms) * 1000) }
    let speeds = unattributed
    if (url) {
      const origin = originOf(url)
      if (origin === null) return
      const id = originToId.get(origin)
      const known = id !== undefined ? byId.get(id) : undefined
      if (known) speeds = known.speeds
    }
    recordSpeed(speeds[kind], sample)
    changed()
  }

  // --- targets

  function applyTargets(list: Target[]): void {
    targets = list
    originToId = new Map()
    for (const target of list) {
      for (const url of [target.rttUrl, target.downloadUrl, target.uploadUrl]) {
        const origin = originOf(url)
        if (origin !== null) originToId.set(origin, target.id)
      }
      if (!byId.has(target.id)) byId.set(target.id, { channel: newChannel(), speeds: newSpeeds() })
    }
    const listed = new Set(list.map((t) => t.id))
    for (const id of [...byId.keys()]) if (!listed.has(id)) byId.delete(id)
    changed()
  }

  async function refreshTargets(): Promise<void> {
    if (!targetsSource) return
    if (targets.length > 0 && clock.now() - lastTargetsFetch < targetsMaxAge) return
    try {
      const answer = await targetsSource()
      lastTargetsFetch = clock.now()
      applyTargets(Array.isArray(answer.targets) ? answer.targets : [])
      const expiresIn = typeof answer.presignExpiresIn === 'number' ? answer.presignExpiresIn : 3600
      targetsMaxAge = Math.min(T.targetsMaxAgeMs, Math.max(60_000, expiresIn * 1000 - 300_000))
    } catch {
      // the old list stays
    }
  }

  // --- probes

  async function probeRtt(channel: Channel, url: string): Promise<void> {
    try {
      if (!adapter) throw new Error('no probe adapter')
      const answer = await withLimit(adapter.rtt(url), T.rttLimitMs, 'probe timeout')
      channel.lastProbe = { at: clock.now(), ok: answer.ok, latencyMs: Math.round(answer.latencyMs), phases: answer.phases }
      recordRtt(channel, answer.ok, answer.latencyMs)
    } catch {
      channel.lastProbe = { at: clock.now(), ok: false, latencyMs: 0, phases: null }
      recordRtt(channel, false, 0)
    }
    changed()
  }

  async function probeSpeed(list: SpeedSample[], run: () => Promise<TransferAnswer>): Promise<void> {
    try {
      const answer = await withLimit(run(), T.speedLimitMs, 'speed probe timeout')
      const bytesPerSec = answer.ok ? Math.round((answer.bytes / Math.max(answer.ms, 1)) * 1000) : null
      recordSpeed(list, { at: clock.now(), ok: answer.ok, bytesPerSec })
    } catch {
      recordSpeed(list, { at: clock.now(), ok: false, bytesPerSec: null })
    }
    changed()
  }

  async function probeTargetSpeeds(target: Target, speeds: Speeds): Promise<void> {
    const probe = adapter
    if (!probe) return
    if (target.downloadUrl) {
      await probeSpeed(speeds.download, () => probe.download(target.downloadUrl, T.speedBytes, T.speedAdapterLimitMs))
    }
    if (target.uploadUrl) await probeSpeed(speeds.upload, () => probe.upload(target.uploadUrl, T.speedBytes))
  }

  async function runProbeRound(manual: boolean): Promise<void> {
    if (state.probing) return
    if (!manual && clock.now() - storedGate().lastRoundAt < T.roundPeriodMs) return
    state.probing = true
    writeGate({ lastRoundAt: clock.now() })
    try {
      await refreshTargets()
      if (adapter) {
        const round: Promise<void>[] = []
        if (apiProbeUrl !== null) round.push(probeRtt(api, apiProbeUrl))
        for (const target of targets) {
          const known = byId.get(target.id)
          if (known) round.push(probeRtt(known.channel, target.rttUrl))
        }
        await Promise.all(round)
        if (manual || !state.transferBusy) {
          for (const target of [...targets]) {
            const known = byId.get(target.id)
            if (known) await probeTargetSpeeds(target, known.speeds)
          }
        }
      }
    } finally {
      state.probing = false
      changed()
    }
  }

  // --- scheduling

  function restartRoundTimer(): void {
    if (roundTimer !== null) clearTimeout(roundTimer)
    state.nextProbeAt = clock.now() + T.roundPeriodMs
    roundTimer = setTimeout(() => {
      roundTimer = null
      void runProbeRound(false).finally(restartRoundTimer)
    }, T.roundPeriodMs)
  }

  function armFirstRound(): void {
    if (firstTimer !== null || roundTimer !== null) return
    const last = storedGate().lastRoundAt
    const delay =
      last === 0
        ? T.firstRoundMs
        : Math.min(T.roundPeriodMs, Math.max(T.firstRoundMs, last + T.roundPeriodMs - clock.now()))
    state.nextProbeAt = clock.now() + delay
    firstTimer = setTimeout(() => {
      firstTimer = null
      void runProbeRound(false).finally(restartRoundTimer)
    }, delay)
  }

  async function probeNow(): Promise<void> {
    if (state.probing) return
    const now = clock.now()
    // As with the stored one, a cooldown further ahead than its length is a clock moved back.
    const current = state.manualCooldownUntil ?? 0
    const remembered = current > now + T.manualCooldownMs ? 0 : current
    const cooldownEnd = Math.max(remembered, storedGate().manualCooldownUntil)
    if (now < cooldownEnd) {
      state.manualCooldownUntil = cooldownEnd
      return
    }
    state.manualCooldownUntil = now + T.manualCooldownMs
    writeGate({ manualCooldownUntil: state.manualCooldownUntil })
    if (firstTimer !== null) clearTimeout(firstTimer)
    if (roundTimer !== null) clearTimeout(roundTimer)
    firstTimer = null
    roundTimer = null
    state.nextProbeAt = null
    try {
      await runProbeRound(true)
    } finally {
      restartRoundTimer()
    }
  }

  // --- setters

  function setApiProbeUrl(url: string): void {
    apiProbeUrl = url
    armFirstRound()
  }

  function setProbeAdapter(next: ProbeAdapter): void {
    adapter = next
    armFirstRound()
  }

  function setTargetsProvider(source: TargetsSource): void {
    targetsSource = source
    armFirstRound()
  }

  // --- reports, recomputed on every change

  const apiReport: ComputedRef<ChannelReport> = computed(() => {
    void version.value
    return channelReport(api, null)
  })

  const fileTargets: ComputedRef<TargetReport[]> = computed(() => {
    void version.value
    const reports: TargetReport[] = []
    for (const target of targets) {
      const known = byId.get(target.id)
      if (known) reports.push({ id: target.id, ...channelReport(known.channel, known.speeds) })
    }
    return reports
  })

  const fileReport: ComputedRef<ChannelReport> = computed(() => {
    void version.value
    const reports = fileTargets.value
    let level: ConnectionLevel = 'unknown'
    for (const report of reports) level = worseLevel(level, report.level)
    const all: RttSample[] = []
    for (const target of targets) all.push(...(byId.get(target.id)?.channel.samples ?? []))
    const stats = windowStats(all, clock.now())
    const worst = reports.find((r) => r.level === level) ?? reports[0]
    const speedLists = (kind: keyof Speeds): SpeedSample[][] => [
      unattributed[kind],
      ...targets.map((t) => byId.get(t.id)?.speeds[kind] ?? []),
    ]
    return {
      level,
      ...stats,
      lastProbe: worst?.lastProbe ?? null,
      lastDownload: newest(speedLists('download')),
      lastUpload: newest(speedLists('upload')),
    }
  })

  const monitor = reactive({
    api: apiReport,
    file: fileReport,
    fileTargets,
    probing: computed(() => state.probing),
    nextProbeAt: computed(() => state.nextProbeAt),
    manualCooldownUntil: computed(() => state.manualCooldownUntil),
    transferBusy: computed(() => state.transferBusy),
    probeNow,
  })

  return {
    monitor,
    setApiProbeUrl,
    setProbeAdapter,
    setTargetsProvider,
    recordApiSample,
    adjustTransferCount,
    recordTransferSpeed,
    runProbeRound,
  }
}

const pageMonitor = createConnectivityMonitor()
installMonitor(pageMonitor)

/** The page's one monitor, read by the connection bar. */
export const connectivityMonitor = pageMonitor.monitor
export const { setProbeAdapter, setTargetsProvider } = pageMonitor
