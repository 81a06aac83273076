// The page's mirror of the back end's update status and the actions on it.
import { reactive, ref } from 'vue'
import { appVersion as readAppVersion, invoke, isDesktopShell, listen, openExternal } from '../core/shell'

export type UpdatePhase =
  | 'idle'
  | 'checking'
  | 'noUpdate'
  | 'downloading'
  | 'readyToInstall'
  | 'installing'
  | 'failed'
  | 'fallback'

export interface UpdateStatus {
  phase: UpdatePhase
  version: string | null
  mandatory: boolean
  progress: number | null
  error: string | null
  fallbackUrl: string | null
}

export function defaultUpdateStatus(fallbackUrl: string | null = null): UpdateStatus {
  return { phase: 'idle', version: null, mandatory: false, progress: null, error: null, fallbackUrl }
}

export const updaterState = reactive<UpdateStatus>(defaultUpdateStatus())
/** The program's version; empty until known. */
export const appVersion = ref('')

let initialised = false
let apiBase = ''
let edition = ''

function replaceState(next: Partial<UpdateStatus> | null | undefined): void {
  const base = defaultUpdateStatus()
  Object.assign(updaterState, base, next ?? {})
}

export function isUpdaterBusy(phase: UpdatePhase): boolean {
  return phase === 'checking' || phase === 'downloading' || phase === 'installing'
}

/** Started last by the boot; the subscription stands before the first read so no change is lost. */
export async function initUpdater(base: string, editionId: string): Promise<void> {
  apiBase = base
  edition = editionId
  const inShell = isDesktopShell()
  if (inShell) {
    try {
      appVersion.value = await readAppVersion()
    } catch {
      appVersion.value = ''
    }
  }
  if (initialised || !inShell) return
  initialised = true
  await listen<UpdateStatus>('updater-state', (payload) => replaceState(payload))
  replaceState(await invoke<UpdateStatus>('update_state'))
  void invoke('start_update_scheduler', { apiBase, edition })
}

export async function checkForUpdate(): Promise<void> {
  if (!isDesktopShell()) return
  await invoke('check_update', { apiBase, edition })
}

export async function cancelUpdateCheck(): Promise<void> {
  if (!isDesktopShell()) return
  await invoke('cancel_check')
}

export async function installUpdate(): Promise<void> {
  if (!isDesktopShell()) return
  await invoke('install_pending_update', { apiBase, edition })
}

export async function openFallbackDownload(): Promise<void> {
  if (!isDesktopShell() || updaterState.fallbackUrl === null) return
  await openExternal(updaterState.fallbackUrl)
}

function mayLeave(): boolean {
  if (isUpdaterBusy(updaterState.phase)) return false
  return !(updaterState.mandatory && updaterState.phase === 'readyToInstall')
}

/** Hides the current offer until the next status event; the back end keeps its status. */
export function dismissUpdate(): void {
  if (!mayLeave()) return
  replaceState(defaultUpdateStatus(updaterState.fallbackUrl))
}

/** Like dismissing, and the back end no longer offers this version. */
export async function skipUpdate(): Promise<void> {
  if (!mayLeave()) return
  const version = updaterState.version
  replaceState(defaultUpdateStatus(updaterState.fallbackUrl))
  if (version !== null && isDesktopShell()) await invoke('skip_update', { version })
}

/** For tests: a fresh module state. */
export function resetUpdaterForTests(): void {
  initialised = false
  apiBase = ''
  edition = ''
  appVersion.value = ''
  replaceState(null)
}
