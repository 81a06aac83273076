// The only front-end code that touches the desktop shell's bridge.
import { invoke } from './bridge'

export { isDesktopShell, invoke, invokeRaw, listen, localMediaSrc, NOT_IN_SHELL, pageMediaSrc } from './bridge'
export { currentWindow, WINDOW_EVENTS } from './window'
export type { ShellWindow, CloseRequestedEvent, DragDropEvent, PhysicalSize } from './window'

/** The program's version ("0.4.0"). */
export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version')
}

interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenDialogOptions {
  title?: string
  multiple?: boolean
  directory?: boolean
  defaultPath?: string
  filters?: DialogFilter[]
}

export interface SaveDialogOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
}

export const dialog = {
  /** The chosen path(s), or null when the user cancelled. */
  open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
    return invoke('plugin:dialog|open', { options })
  },
  /** The chosen destination, or null when the user cancelled. */
  save(options: SaveDialogOptions = {}): Promise<string | null> {
    return invoke('plugin:dialog|save', { options })
  },
}

interface NotificationOptions {
  title: string
  body?: string
}

export const notification = {
  async isPermissionGranted(): Promise<boolean> {
    return (await invoke<boolean | null>('plugin:notification|is_permission_granted')) === true
  },
  /** "granted", "denied" or "default". */
  requestPermission(): Promise<string> {
    return invoke<string>('plugin:notification|request_permission')
  },
  notify(options: NotificationOptions | string): Promise<void> {
    const record = typeof options === 'string' ? { title: options } : options
    return invoke('plugin:notification|notify', { options: record })
  },
}

/** Opens an address in the system browser (the shell checks the address). */
export function openExternal(url: string): Promise<void> {
  return invoke('plugin:shell|open', { path: url })
}
