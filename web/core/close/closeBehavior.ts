// What closing the main window does: quit, or keep running in the tray, from
// the remembered choice or by asking once.
import { reactive, watch, type Ref } from 'vue'
import { translate } from '../../config/i18n'
import { currentWindow, invoke, isDesktopShell, notification } from '../shell'
import { reportError } from '../telemetry/reporter'
import { toastManager } from '../ui/toast'

export type CloseAction = 'exit' | 'tray'

export const HIDE_GUARD_MS = 250

export const closeState = reactive({ dialogOpen: false, remember: true, busy: false })

interface CloseContext {
  isLoggedIn: Readonly<Ref<boolean>>
  activeUploadCount: () => number
}

let initialised = false
let context: CloseContext | null = null
let hiding = false
let stopListening: (() => void) | null = null

export function isCloseAction(value: unknown): value is CloseAction {
  return value === 'exit' || value === 'tray'
}

function reportCloseFailure(error: unknown, source: string): void {
  reportError(error, { source })
  toastManager.add({ title: 'windowBehavior.failed', status: 'error' })
}

interface CloseBehaviorOptions {
  isLoggedIn: Readonly<Ref<boolean>>
  /** The upload queue's active count; 0 when there is none. */
  activeUploadCount?: () => number
}

export async function initCloseBehavior(options: CloseBehaviorOptions): Promise<void> {
  if (initialised || !isDesktopShell()) return
  initialised = true
  context = { isLoggedIn: options.isLoggedIn, activeUploadCount: options.activeUploadCount ?? (() => 0) }
  watch(options.isLoggedIn, (signedIn) => {
    if (!signedIn) closeState.dialogOpen = false
  })
  stopListening = await currentWindow().onCloseRequested(async (event) => {
    event.preventDefault()
    await requestWindowClose()
  })
  window.addEventListener('pagehide', () => {
    stopListening?.()
    stopListening = null
  })
}

function openDialog(): void {
  closeState.remember = true
  closeState.dialogOpen = true
}

export async function requestWindowClose(): Promise<void> {
  if (closeState.busy || hiding) return
  if (!context || !context.isLoggedIn.value) {
    try {
      await applyCloseAction('exit')
    } catch (error) {
      reportCloseFailure(error, 'feature:window-close-exit')
    }
    return
  }
  try {
    const stored = await invoke<unknown>('close_preference')
    if (isCloseAction(stored)) await applyCloseAction(stored)
    else openDialog()
  } catch (error) {
    reportCloseFailure(error, 'feature:window-close-preference')
  }
}

async function applyCloseAction(action: unknown): Promise<void> {
  if (!isCloseAction(action)) {
    openDialog()
    return
  }
  if (action === 'tray') hiding = true
  try {
    await invoke(action === 'tray' ? 'hide_to_tray' : 'exit_application')
    if (action === 'tray') void showTrayNotice()
  } finally {
    // Close requests right after a hide (a double click on the close button)
    // must not reopen the question or quit.
    setTimeout(() => {
      hiding = false
    }, HIDE_GUARD_MS)
  }
}

export async function chooseCloseAction(action: CloseAction): Promise<void> {
  if (closeState.busy) return
  closeState.busy = true
  try {
    if (closeState.remember) await invoke('set_close_preference', { action })
    closeState.dialogOpen = false
    await applyCloseAction(action)
  } catch (error) {
    reportCloseFailure(error, 'feature:window-close-action')
  } finally {
    closeState.busy = false
  }
}

async function showTrayNotice(): Promise<void> {
  try {
    const count = context?.activeUploadCount() ?? 0
    if (!(count > 0)) return
    if (!(await notification.isPermissionGranted()) && (await notification.requestPermission()) !== 'granted') return
    await notification.notify({
      title: translate('windowBehavior.trayNoticeTitle'),
      body: translate('windowBehavior.trayNoticeBody', { count }),
    })
  } catch (error) {
    reportError(error, { source: 'feature:tray-notice' })
  }
}

/** For tests: a fresh module state. */
export function resetCloseBehaviorForTests(): void {
  initialised = false
  context = null
  hiding = false
  stopListening = null
  Object.assign(closeState, { dialogOpen: false, remember: true, busy: false })
}
