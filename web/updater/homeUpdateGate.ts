// The landing page's update gate: on the first landing of the page's life it
// holds the user for a short window while the automatic check runs, and
// installs a ready update at once. Once the user has been in the workspace,
// a later landing (the sidebar's logo leads there) holds nothing and installs
// nothing: downloads and uploads may be running, so only the user's own choice
// in the update banner restarts the program.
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
// Set when the workspace first shows; lasts for the page's life.
let workspaceEntered = false

/** The workspace layout calls this when it shows: later landings no longer gate. */
export function noteWorkspaceEntered(): void {
  workspaceEntered = true
}

export function resetGateForTests(): void {
  skipped.value = false
  workspaceEntered = false
}

export interface HomeUpdateGate {
  /** Whether this landing gates the start (the first one, before the workspace showed). */
  holdsStart: boolean
  view: ComputedRef<GateView>
  locked: ComputedRef<boolean>
  retry(): void
  downloadFresh(): void
  skip(): void
  enter(): void
}

export function useHomeUpdateGate(): HomeUpdateGate {
  if (workspaceEntered) return openGate()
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
    holdsStart: true,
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

/** A later landing: never locked, no window, no automatic install; the update banner offers the choices. */
function openGate(): HomeUpdateGate {
  // No gate panel shows, so its actions never run; and with no gate window
  // to end, entering leaves a running automatic check alone.
  const nothing = (): void => {}
  return {
    holdsStart: false,
    view: computed<GateView>(() => OPEN),
    locked: computed(() => false),
    retry: nothing,
    downloadFresh: nothing,
    skip: nothing,
    enter: nothing,
  }
}
