// What the boot starts once the page is up, loaded after the first paint: the
// link-quality monitor's probes and the updater.
import { setProbeAdapter, setTargetsProvider, type TargetsSource } from '../../connectivity/monitor'
import { createDesktopNetprobe } from '../../connectivity/netprobe'
import { initUpdater } from '../../updater/updater'

interface BackgroundServices {
  inShell: boolean
  apiBase: string
  edition: string
  fetchTargets: TargetsSource
}

export function startBackgroundServices({ inShell, apiBase, edition, fetchTargets }: BackgroundServices): Promise<void> {
  if (inShell) setProbeAdapter(createDesktopNetprobe())
  setTargetsProvider(fetchTargets)
  // The updater starts last; its failures surface as unhandled rejections, which telemetry reports.
  return initUpdater(apiBase, edition)
}
