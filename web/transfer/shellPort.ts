// What the transfer code needs of the desktop shell, gathered in one record so
// that tests can hand in a fake shell that speaks the same commands.
import { dialog, invoke, invokeRaw, listen, localMediaSrc, currentWindow } from '../core/shell'
import type { DragDropEvent, OpenDialogOptions, SaveDialogOptions } from '../core/shell'

export interface TransferShell {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>
  invokeRaw<T = unknown>(command: string, bytes: ArrayBuffer | Uint8Array, headers?: Record<string, string>): Promise<T>
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void>
  openDialog(options: OpenDialogOptions): Promise<string | string[] | null>
  saveDialog(options: SaveDialogOptions): Promise<string | null>
  onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void>
  mediaSrc(path: string): string
}

export function desktopShell(): TransferShell {
  return {
    invoke,
    invokeRaw,
    listen,
    openDialog: (options) => dialog.open(options),
    saveDialog: (options) => dialog.save(options),
    onDragDrop: (handler) => currentWindow().onDragDropEvent(handler),
    mediaSrc: localMediaSrc,
  }
}
