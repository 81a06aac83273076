// The landing page's update gate: holds the user for a short window while the
// automatic check runs, and installs a ready update at once.
import { computed, onMounted, onUnmounted, ref, watch, type ComputedRef } from 'vue'
import { reportError } from '../core/telemetry/reporter'
import {
  cancelUpdateCheck,
  checkForUpdate,
  installUpdate,
  openFallbackDownload,
  updaterState,
  type UpdatePhase,
} from './updater'

export const GATE_WINDOW_MS = 5000

export type GatePanel = 'checking' | 'downloading' | 'installing' | 'failed' | 'fallback'
type GateView = { kind: 'open' } | { kind: 'window' } | { kind: 'panel'; panel: GatePanel }

export interface GateInputs {
  phase: UpdatePhase
  version: string | null
  skipped: boolean
  windowOpen: boolean
  manualCheck: boolean
}

const OPEN: GateView = { kind: 'open' }
const panel = (name: GatePanel): GateView => ({ kind: 'panel', panel: name })

/** First rule that holds wins. */
export function gateView({ phase, version, skipped, windowOpen, manualCheck }: GateInputs): GateView {
  if (skipped) return OPEN
  if (phase === 'downloading') return panel('downloading')
  if (phase === 'installing' || phase === 'readyToInstall') return panel('installing')
  if ((phase === 'failed' || phase === 'fallback') && version !== null) return panel(phase)
  if (phase === 'checking' && manualCheck) return panel('checking')
  if (windowOpen && (phase === 'idle' || phase === 'checking')) return { kind: 'window' }
  return OPEN
}

// Set by the gate's skip button; lasts for the page's life.
const skipped = ref(false)

export function resetGateForTests(): void {
  skipped.value = false
}

export interface HomeUpdateGate {
  view: ComputedRef<GateView>
  locked: ComputedRef<boolean>
  retry(): void
  downloadFresh(): void
  skip(): void
  enter(): void
}

export function useHomeUpdateGate(): HomeUpdateGate {
  const windowOpen = ref(true)
  const manualCheck = ref(false)
  let timer: ReturnType<typeof setTimeout> | null = null

  const view = computed(() =>
    gateView({
      phase: updaterState.phase,
      version: updaterState.version,
      skipped: skipped.value,
      windowOpen: windowOpen.value,
      manualCheck: manualCheck.value,
    }),
  )
  const locked = computed(() => view.value.kind !== 'open')

  async function autoInstall(): Promise<void> {
    if (updaterState.phase !== 'readyToInstall') return
    try {
      await installUpdate()
    } catch (error) {
      reportError(error, { source: 'feature:home-update-gate' })
    }
  }

  watch(
    () => updaterState.phase,
    (phase) => {
      if (phase !== 'checking') manualCheck.value = false
      if (phase === 'readyToInstall' && !skipped.value) void autoInstall()
    },
    { immediate: true },
  )

  onMounted(() => {
    timer = setTimeout(() => {
      timer = null
      windowOpen.value = false
      void cancelUpdateCheck()
    }, GATE_WINDOW_MS)
  })
  onUnmounted(() => {
    if (timer !== null) clearTimeout(timer)
    timer = null
  })

  return {
    view,
    locked,
    retry() {
      manualCheck.value = true
      void checkForUpdate()
    },
    downloadFresh() {
      void openFallbackDownload()
    },
    skip() {
      skipped.value = true
    },
    enter() {
      void cancelUpdateCheck()
    },
  }
}
