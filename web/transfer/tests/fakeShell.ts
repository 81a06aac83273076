// A stand-in for the desktop shell that answers the transfer commands the way
// the back end does, and records every call in order.
import type { TransferShell } from '../shellPort'

export type CommandHandler = (args: Record<string, unknown>) => unknown

export interface FakeShell extends TransferShell {
  calls: Array<{ command: string; args: Record<string, unknown> }>
  handlers: Map<string, CommandHandler>
  emit(event: string, payload: unknown): void
  dropHandlers: Array<(event: unknown) => void>
}

export function createFakeShell(handlers: Record<string, CommandHandler> = {}): FakeShell {
  const listeners = new Map<string, Set<(payload: unknown) => void>>()
  const shell: FakeShell = {
    calls: [],
    handlers: new Map(Object.entries(handlers)),
    dropHandlers: [],
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      shell.calls.push({ command, args })
      const handler = shell.handlers.get(command)
      return (handler ? await handler(args) : null) as T
    },
    async invokeRaw<T>(command: string): Promise<T> {
      shell.calls.push({ command, args: {} })
      return null as T
    },
    async listen<T>(event: string, handler: (payload: T) => void) {
      const set = listeners.get(event) ?? new Set()
      set.add(handler as (payload: unknown) => void)
      listeners.set(event, set)
      return () => set.delete(handler as (payload: unknown) => void)
    },
    openDialog: async () => null,
    saveDialog: async () => null,
    async onDragDrop(handler) {
      shell.dropHandlers.push(handler as (event: unknown) => void)
      return () => {
        shell.dropHandlers = shell.dropHandlers.filter((h) => h !== handler)
      }
    },
    mediaSrc: (path) => `https://media.test/${encodeURIComponent(path)}`,
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload)
    },
  }
  return shell
}

export const commandsOf = (shell: FakeShell, ...names: string[]) =>
  shell.calls.filter((c) => names.includes(c.command)).map((c) => c.command)
