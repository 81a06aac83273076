import { invoke, listen, windowLabel } from './bridge'

// Window events the shell sends to the page of the window.
export const WINDOW_EVENTS = {
  closeRequested: 'window://close-requested',
  focusChanged: 'window://focus',
  resized: 'window://resized',
  dragDrop: 'window://drag-drop',
} as const

export interface CloseRequestedEvent {
  preventDefault(): void
  isDefaultPrevented(): boolean
}

export interface PhysicalSize {
  width: number
  height: number
}

export type DragDropEvent =
  | { type: 'enter'; paths: string[]; position: { x: number; y: number } }
  | { type: 'over'; position: { x: number; y: number } }
  | { type: 'drop'; paths: string[]; position: { x: number; y: number } }
  | { type: 'leave' }

export interface ShellWindow {
  readonly label: string
  setTitle(title: string): Promise<void>
  minimize(): Promise<void>
  toggleMaximize(): Promise<void>
  /** Asks the window to close: the shell turns it into a close request. */
  close(): Promise<void>
  startDragging(): Promise<void>
  isMaximized(): Promise<boolean>
  isDecorated(): Promise<boolean>
  /**
   * Every close request of the window (its close button, the system's close
   * keys, `close()`) comes here. When no handler prevents it, the program
   * quits through `exit_application`.
   */
  onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<() => void>
  onFocusChanged(handler: (focused: boolean) => void): Promise<() => void>
  onResized(handler: (size: PhysicalSize) => void): Promise<() => void>
  onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<() => void>
}

function windowCommand<T = void>(command: string, extra: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(`plugin:window|${command}`, { label: windowLabel(), ...extra })
}

function closeRequestEvent(): CloseRequestedEvent {
  let prevented = false
  return {
    preventDefault: () => {
      prevented = true
    },
    isDefaultPrevented: () => prevented,
  }
}

/** The window this page lives in. */
export function currentWindow(): ShellWindow {
  const label = windowLabel()
  return {
    label,
    setTitle: (title) => windowCommand('set_title', { title }),
    minimize: () => windowCommand('minimize'),
    toggleMaximize: () => windowCommand('toggle_maximize'),
    close: () => windowCommand('close'),
    startDragging: () => windowCommand('start_dragging'),
    isMaximized: () => windowCommand<boolean>('is_maximized'),
    isDecorated: () => windowCommand<boolean>('is_decorated'),
    onCloseRequested: (handler) =>
      listen(WINDOW_EVENTS.closeRequested, async () => {
        const event = closeRequestEvent()
        await handler(event)
        if (!event.isDefaultPrevented()) await invoke('exit_application')
      }),
    onFocusChanged: (handler) => listen<boolean>(WINDOW_EVENTS.focusChanged, (focused) => handler(focused === true)),
    onResized: (handler) => listen<PhysicalSize>(WINDOW_EVENTS.resized, handler),
    onDragDropEvent: (handler) => listen<DragDropEvent>(WINDOW_EVENTS.dragDrop, handler),
  }
}
