import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createAppI18n, resetI18nForTests } from '../config/i18n'
import { cooldownLabel, latencyText, phaseText, speedText } from './barText'
import { GATE_KEY } from './gate'
import { connectionLevel, type RttSample } from './level'
import { createConnectivityMonitor, MONITOR_TIMING, type ChannelReport, type ProbeAdapter } from './monitor'
import { createDesktopNetprobe } from './netprobe'

const NOW = Date.UTC(2026, 11, 14, 12, 0, 0)
const samples = (list: [boolean, number][], at = NOW): RttSample[] => list.map(([ok, latencyMs]) => ({ at, ok, latencyMs }))

describe('channel level', () => {
  // [case, samples, level]
  const cases: [string, RttSample[], string][] = [
    ['no samples', [], 'unknown'],
    ['two of five failed', samples([[false, 0], [false, 0], [true, 10], [true, 10], [true, 10]]), 'poor'],
    ['one of ten failed at 100 ms', samples([[false, 0], ...Array.from({ length: 9 }, (): [boolean, number] => [true, 100])]), 'good'],
    ['median is the upper middle: 200, 400', samples([[true, 200], [true, 400]]), 'fair'],
    ['median exactly 800 ms is fair', samples([[true, 800]]), 'fair'],
    ['median above 800 ms is poor', samples([[true, 801]]), 'poor'],
    ['exactly 30% failed is fair', samples([[false, 0], [false, 0], [false, 0], ...Array.from({ length: 7 }, (): [boolean, number] => [true, 50])]), 'fair'],
    ['only failures', samples([[false, 0]]), 'poor'],
    ['all older than ten minutes', samples([[false, 0]], NOW - 600_001), 'unknown'],
  ]
  it.each(cases)('%s → %s', (_name, list, level) => {
    expect(connectionLevel(list, NOW)).toBe(level)
  })
})

describe('bar texts', () => {
  const t = (key: string, params?: Record<string, unknown>) => (params ? `${key}${JSON.stringify(params)}` : key)
  const report = (changes: Partial<ChannelReport>): ChannelReport => ({
    level: 'good', samples: 1, failRate: 0, medianMs: null, lastProbe: null, lastDownload: null, lastUpload: null, ...changes,
  })
  const probe = (ok: boolean, latencyMs: number) => ({ at: NOW, ok, latencyMs, phases: null })

  it.each([
    [report({}), '—'],
    [report({ medianMs: 87.4 }), '87 ms'],
    [report({ medianMs: 999.6 }), '1000 ms'],
    [report({ lastProbe: probe(true, 1000), medianMs: 5 }), '1.0 s'],
    [report({ lastProbe: probe(true, 1234) }), '1.2 s'],
    [report({ lastProbe: probe(false, 0), medianMs: 40 }), 'connection.probeFail'],
  ])('latency %#', (r, text) => expect(latencyText(r, t)).toBe(text))

  it.each([
    [null, 'connection.speedEmpty'],
    [{ at: NOW, ok: false, bytesPerSec: null }, 'connection.speedEmpty'],
    [{ at: NOW, ok: true, bytesPerSec: 1048576 }, '1.0 MB/s'],
    [{ at: NOW, ok: true, bytesPerSec: 1048575 }, '1024 KB/s'],
  ])('speed %#', (sample, text) => expect(speedText(sample, t)).toBe(text))

  it('phases, cooldown', () => {
    expect(phaseText({ dnsMs: 12.4, tcpMs: null, tlsMs: 30, ttfbMs: 7 }, t)).toBe('connection.phases.dns 12ms · connection.phases.tls 30ms · connection.phases.ttfb 7ms')
    expect(phaseText({ dnsMs: null, tcpMs: null, tlsMs: null, ttfbMs: null }, t)).toBe('connection.speedEmpty')
    expect(cooldownLabel(185, t)).toBe('connection.manualCooldownIn{"m":3,"s":"05"}')
  })
})

// A probe adapter whose answers the test sets; it counts its calls.
function fakeAdapter() {
  const calls: string[] = []
  const answers = { rttOk: true, latencyMs: 40, hang: false }
  const adapter: ProbeAdapter = {
    rtt: (url) => {
      calls.push(`rtt ${url}`)
      if (answers.hang) return new Promise(() => {})
      return Promise.resolve({ ok: answers.rttOk, latencyMs: answers.latencyMs, phases: null })
    },
    download: (url) => {
      calls.push(`down ${url}`)
      return Promise.resolve({ ok: true, bytes: 262144, ms: 250 })
    },
    upload: (url) => {
      calls.push(`up ${url}`)
      return Promise.resolve({ ok: true, bytes: 262144, ms: 500 })
    },
  }
  return { adapter, calls, answers }
}

const TARGETS = {
  targets: [
    { id: 'upload', rttUrl: 'https://store.test/rtt', uploadUrl: 'https://store.test/up', downloadUrl: '' },
    { id: 'download', rttUrl: 'https://cdn.test/rtt', uploadUrl: '', downloadUrl: 'https://cdn.test/down' },
  ],
  presignExpiresIn: 3600,
}

describe('connectivity monitor', () => {
  beforeEach(() => {
    localStorage.clear()
    vi.useFakeTimers({ now: NOW })
  })
  afterEach(() => vi.useRealTimers())

  function started() {
    const handle = createConnectivityMonitor()
    const fake = fakeAdapter()
    const fetchTargets = vi.fn(async () => TARGETS)
    handle.setApiProbeUrl('https://api.test/v1/__connectivity_probe__')
    handle.setProbeAdapter(fake.adapter)
    handle.setTargetsProvider(fetchTargets)
    return { handle, monitor: handle.monitor, fake, fetchTargets }
  }

  it('the first round 50 ms after the first setter, then every 60 s; levels and reports follow', async () => {
    const { monitor, fake, fetchTargets } = started()
    expect(monitor.nextProbeAt).toBe(NOW + 50)
    expect(monitor.api.level).toBe('unknown')
    await vi.advanceTimersByTimeAsync(50)
    expect(fake.calls).toEqual([
      'rtt https://api.test/v1/__connectivity_probe__',
      'rtt https://store.test/rtt',
      'rtt https://cdn.test/rtt',
      'up https://store.test/up',
      'down https://cdn.test/down',
    ])
    expect(monitor.api).toMatchObject({ level: 'good', samples: 1, medianMs: 40, lastProbe: { ok: true, latencyMs: 40 } })
    expect(monitor.fileTargets.map((r) => [r.id, r.level])).toEqual([['upload', 'good'], ['download', 'good']])
    expect(monitor.file.lastDownload?.bytesPerSec).toBe(1048576)
    expect(monitor.file.lastUpload?.bytesPerSec).toBe(524288)
    expect(monitor.nextProbeAt).toBe(NOW + 50 + 60_000)
    expect(JSON.parse(localStorage.getItem(GATE_KEY)!)).toEqual({ lastRoundAt: NOW + 50, manualCooldownUntil: 0 })

    await vi.advanceTimersByTimeAsync(60_000)
    expect(fake.calls.filter((c) => c.startsWith('rtt')).length).toBe(6)
    // The list (pre-signed for an hour) is fetched again only after 55 minutes.
    expect(fetchTargets).toHaveBeenCalledTimes(1)
  })

  it('a hanging probe times out as a failed sample; a slow one makes the channel fair or poor', async () => {
    const { monitor, fake } = started()
    fake.answers.hang = true
    await vi.advanceTimersByTimeAsync(50 + MONITOR_TIMING.rttLimitMs)
    expect(monitor.api).toMatchObject({ level: 'poor', failRate: 1, lastProbe: { ok: false, latencyMs: 0, phases: null } })
    expect(monitor.probing).toBe(false)
  })

  it('transfers pause the automatic speed tests, not the manual ones', async () => {
    const { handle, monitor, fake } = started()
    handle.adjustTransferCount(1)
    expect(monitor.transferBusy).toBe(true)
    await vi.advanceTimersByTimeAsync(50)
    expect(fake.calls.some((c) => c.startsWith('up') || c.startsWith('down'))).toBe(false)
    fake.calls.length = 0
    await monitor.probeNow()
    expect(fake.calls.filter((c) => c.startsWith('up') || c.startsWith('down'))).toHaveLength(2)
    handle.adjustTransferCount(-1)
    handle.adjustTransferCount(-1)
    expect(monitor.transferBusy).toBe(false)
  })

  it('the manual check keeps its cooldown, also across a restart', async () => {
    const { monitor, fake } = started()
    await vi.advanceTimersByTimeAsync(50)
    await monitor.probeNow()
    expect(monitor.manualCooldownUntil).toBe(NOW + 50 + 180_000)
    expect(monitor.nextProbeAt).toBe(NOW + 50 + 60_000)
    const count = fake.calls.length
    await vi.advanceTimersByTimeAsync(10_000)
    await monitor.probeNow()
    expect(fake.calls.length).toBe(count)

    const restarted = createConnectivityMonitor().monitor
    expect(restarted.manualCooldownUntil).toBe(NOW + 50 + 180_000)
    // Within a minute of the last round, the restarted page's first round waits for the rest of it.
    const later = createConnectivityMonitor()
    later.setApiProbeUrl('https://api.test/v1/__connectivity_probe__')
    expect(later.monitor.nextProbeAt).toBe(NOW + 50 + 60_000)
  })

  it('a clock moved back does not block rounds or the manual check', async () => {
    localStorage.setItem(GATE_KEY, JSON.stringify({ lastRoundAt: NOW + 3_600_000, manualCooldownUntil: NOW + 3_600_000 }))
    const { monitor, fake } = started()
    expect(monitor.manualCooldownUntil).toBe(null)
    expect(monitor.nextProbeAt).toBe(NOW + 50)
    await vi.advanceTimersByTimeAsync(50)
    expect(fake.calls.length).toBeGreaterThan(0)
    localStorage.setItem(GATE_KEY, JSON.stringify({ lastRoundAt: NOW, manualCooldownUntil: NOW + 3_600_000 }))
    fake.calls.length = 0
    await monitor.probeNow()
    expect(fake.calls.length).toBeGreaterThan(0)

    // Moved back an hour while the page runs: neither the page's own cooldown nor the stored one holds.
    vi.setSystemTime(NOW - 3_600_000)
    fake.calls.length = 0
    await monitor.probeNow()
    expect(fake.calls.length).toBeGreaterThan(0)
    expect(monitor.manualCooldownUntil).toBe(NOW - 3_600_000 + 180_000)
  })

  it('targets: refresh age from the pre-signed lifetime; removed targets lose their samples; passive speeds by origin', async () => {
    const handle = createConnectivityMonitor()
    const fake = fakeAdapter()
    let answer: Record<string, unknown> = { ...TARGETS, presignExpiresIn: 600 }
    const fetchTargets = vi.fn(async () => answer as typeof TARGETS)
    handle.setProbeAdapter(fake.adapter)
    handle.setTargetsProvider(fetchTargets)
    await vi.advanceTimersByTimeAsync(51)
    handle.recordTransferSpeed('download', 2048, 1000, 'https://cdn.test/objects/a?sig=1')
    handle.recordTransferSpeed('upload', 4096, 1000, 'https://elsewhere.test/x')
    handle.recordTransferSpeed('upload', 4096, 1000, 'not an address')
    handle.recordTransferSpeed('upload', 0, 1000, 'https://elsewhere.test/x')
    const download = handle.monitor.fileTargets.find((r) => r.id === 'download')!
    expect(download.lastDownload).toMatchObject({ bytesPerSec: 2048 })
    expect(handle.monitor.file.lastUpload).toMatchObject({ bytesPerSec: 4096 })

    // 600 s pre-signed: fetched again 300 s later, at the first round after that.
    await vi.advanceTimersByTimeAsync(240_000)
    expect(fetchTargets).toHaveBeenCalledTimes(1)
    answer = { targets: [TARGETS.targets[1]] }
    await vi.advanceTimersByTimeAsync(60_000)
    expect(fetchTargets).toHaveBeenCalledTimes(2)
    expect(handle.monitor.fileTargets.map((r) => [r.id, r.samples])).toEqual([['download', 6]])
  })
})

describe('monitor hooks', () => {
  it('transfers that start before the monitor loads still count; their samples of that time are dropped', async () => {
    vi.resetModules()
    const hooks = await import('./hooks')
    // A restored upload starts while the monitor's chunk is still loading.
    hooks.adjustTransferCount(1)
    hooks.adjustTransferCount(1)
    hooks.adjustTransferCount(-1)
    hooks.recordApiSample(false, 5)
    const { connectivityMonitor } = await import('./monitor')
    expect(connectivityMonitor.transferBusy).toBe(true)
    expect(connectivityMonitor.api.samples).toBe(0)
    hooks.adjustTransferCount(-1)
    expect(connectivityMonitor.transferBusy).toBe(false)
  })
})

describe('desktop probe adapter', () => {
  it('phases only for an ok answer; a failed command is a failed probe', async () => {
    const answers: Record<string, unknown> = {
      netprobe_rtt: { ok: false, latencyMs: 9, dnsMs: 1, tcpMs: 2, tlsMs: 3, ttfbMs: 4 },
    }
    const call = async <T>(command: string): Promise<T> => {
      if (!(command in answers)) throw 'url 需要文本'
      return answers[command] as T
    }
    const probe = createDesktopNetprobe(call)
    expect(await probe.rtt('https://x.test')).toEqual({ ok: false, latencyMs: 9, phases: null })
    answers.netprobe_rtt = { ok: true, latencyMs: 9, dnsMs: 1, tcpMs: 2, tlsMs: 3, ttfbMs: 4 }
    expect(await probe.rtt('https://x.test')).toEqual({ ok: true, latencyMs: 9, phases: { dnsMs: 1, tcpMs: 2, tlsMs: 3, ttfbMs: 4 } })
    expect(await probe.download('https://x.test', 10)).toEqual({ ok: false, bytes: 0, ms: 0 })
  })
})

function setVisibility(state: 'visible' | 'hidden'): void {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state })
  document.dispatchEvent(new Event('visibilitychange'))
}

describe('connection bar', () => {
  it('before the first round: observing, no latency, 0% and the countdown', async () => {
    resetI18nForTests()
    vi.useFakeTimers({ now: NOW })
    localStorage.clear()
    const HbConnectionBar = (await import('./HbConnectionBar.vue')).default
    const { setTargetsProvider } = await import('./monitor')
    setTargetsProvider(async () => TARGETS)
    const wrapper = mount(HbConnectionBar, { global: { plugins: [createAppI18n('en')] } })
    expect(wrapper.get('[data-hb-api-level]').text()).toBe('Observing')
    expect(wrapper.get('[data-hb-file-level]').text()).toBe('Observing')
    expect(wrapper.get('[data-hb-api-latency]').text()).toBe('—')
    expect(wrapper.get('[data-hb-api-failrate]').text()).toBe('Failure rate 0%')
    expect(wrapper.get('[data-hb-probe-status]').text()).toBe('Auto-check in 1s')
    await wrapper.get('[data-hb-connection-expand]').trigger('click')
    expect(wrapper.find('[data-hb-connection-details]').exists()).toBe(true)

    // After the first round the countdown runs; it rests while the window is hidden and catches up when it shows.
    await vi.advanceTimersByTimeAsync(1000)
    expect(wrapper.get('[data-hb-probe-status]').text()).toBe('Auto-check in 60s')
    await vi.advanceTimersByTimeAsync(2000)
    expect(wrapper.get('[data-hb-probe-status]').text()).toBe('Auto-check in 58s')
    setVisibility('hidden')
    await vi.advanceTimersByTimeAsync(5000)
    expect(wrapper.get('[data-hb-probe-status]').text()).toBe('Auto-check in 58s')
    setVisibility('visible')
    await nextTick()
    expect(wrapper.get('[data-hb-probe-status]').text()).toBe('Auto-check in 53s')
    wrapper.unmount()
    vi.useRealTimers()
  })
})
