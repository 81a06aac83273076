// Hooks through which the REST client, the session and the transfers feed the
// link-quality monitor. They hold what arrives before the monitor is installed
// (the probe address and the number of running transfers; samples of that
// time are dropped) and never throw into their callers.

interface MonitorInputs {
  recordApiSample(ok: boolean, ms: number): void
  setApiProbeUrl(url: string): void
  adjustTransferCount(delta: number): void
  recordTransferSpeed(kind: 'download' | 'upload', bytes: number, ms: number, url?: string | null): void
}

let monitor: MonitorInputs | null = null
let apiProbeUrl: string | null = null
// Counted from the page's start: a transfer that began before the monitor's
// chunk loaded must still hold the speed tests back until it ends.
let transferCount = 0

function quietly(action: () => void): void {
  try {
    action()
  } catch {
    // the monitor never fails its callers
  }
}

/** Records one REST request: ok when the status is below 500, with its duration. */
export function recordApiSample(ok: boolean, ms: number): void {
  quietly(() => monitor?.recordApiSample(ok, ms))
}

/** The address the link-quality monitor probes for the REST service (set by the session). */
export function setApiProbeUrl(url: string): void {
  apiProbeUrl = url
  quietly(() => monitor?.setApiProbeUrl(url))
}

/** +1 when an upload or download starts, -1 when it ends. */
export function adjustTransferCount(delta: number): void {
  transferCount += delta
  quietly(() => monitor?.adjustTransferCount(delta))
}

/** One throughput sample of a finished part upload or download, with the address it went to. */
export function recordTransferSpeed(kind: 'download' | 'upload', bytes: number, ms: number, url?: string | null): void {
  quietly(() => monitor?.recordTransferSpeed(kind, bytes, ms, url))
}

/** Installs (or removes, with null) the monitor; the probe address and the transfers running now reach it. */
export function installMonitor(next: MonitorInputs | null): void {
  monitor = next
  if (next && apiProbeUrl !== null) quietly(() => next.setApiProbeUrl(apiProbeUrl as string))
  if (next && transferCount > 0) quietly(() => next.adjustTransferCount(transferCount))
}
