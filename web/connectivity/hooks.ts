// Hooks through which the REST client and the transfers feed the link-quality
// monitor. No-ops until the monitor is installed.

export interface ApiSample {
  ok: boolean
  ms: number
}

type SampleSink = (sample: ApiSample) => void

let apiSampleSink: SampleSink | null = null

/** Records one REST request: ok when the status is below 500, with its duration. */
export function recordApiSample(ok: boolean, ms: number): void {
  try {
    apiSampleSink?.({ ok, ms })
  } catch {
    // the monitor never fails a request
  }
}

/** Installs (or removes, with null) the receiver of API samples. */
export function setApiSampleSink(sink: SampleSink | null): void {
  apiSampleSink = sink
}

let apiProbeUrl: string | null = null

/** The address the link-quality monitor probes for the REST service (set by the session). */
export function setApiProbeUrl(url: string): void {
  apiProbeUrl = url
}

export function currentApiProbeUrl(): string | null {
  return apiProbeUrl
}

export interface TransferSample {
  kind: 'upload' | 'download'
  bytes: number
  ms: number
  url: string
}

export interface TransferSink {
  adjustCount(delta: number): void
  recordSpeed(sample: TransferSample): void
}

let transferSink: TransferSink | null = null

/** Installs (or removes, with null) the receiver of transfer counts and speed samples. */
export function setTransferSink(sink: TransferSink | null): void {
  transferSink = sink
}

/** A transfer started (+1) or ended (-1). */
export function adjustTransferCount(delta: number): void {
  try {
    transferSink?.adjustCount(delta)
  } catch {
    // the monitor never fails a transfer
  }
}

/** One throughput sample of a finished part or download. */
export function recordTransferSpeed(kind: 'upload' | 'download', bytes: number, ms: number, url: string): void {
  try {
    transferSink?.recordSpeed({ kind, bytes, ms, url })
  } catch {
    // the monitor never fails a transfer
  }
}
