// A stand-in for the desktop shell's bridge in unit tests: the marker object
// with its event registry, and command calls answered by a table of handlers.
import { vi } from 'vitest'
import { MARKER } from '../core/shell/bridge'

export type CommandHandler = (args: Record<string, unknown>) => unknown

export interface FakeShell {
  calls: { command: string; args: Record<string, unknown> }[]
  commands: Record<string, CommandHandler>
  emit(event: string, payload: unknown): void
  listening(event: string): boolean
  called(command: string): Record<string, unknown>[]
  remove(): void
}

/** Installs the fake; a handler that throws answers the call with that error text. */
export function installFakeShell(commands: Record<string, CommandHandler> = {}): FakeShell {
  const handlers = new Map<string, Map<number, (e: { event: string; payload: unknown }) => void>>()
  let nextId = 1
  const calls: FakeShell['calls'] = []
  ;(globalThis as Record<string, unknown>)[MARKER] = {
    windowLabel: 'main',
    on: (event: string, fn: (e: { event: string; payload: unknown }) => void) => {
      const id = nextId++
      if (!handlers.has(event)) handlers.set(event, new Map())
      handlers.get(event)!.set(id, fn)
      return id
    },
    off: (event: string, id: number) => handlers.get(event)?.delete(id),
    dispatch: () => 0,
  }
  const shell: FakeShell = {
    calls,
    commands,
    emit: (event, payload) => handlers.get(event)?.forEach((fn) => fn({ event, payload })),
    listening: (event) => (handlers.get(event)?.size ?? 0) > 0,
    called: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
    remove: () => {
      delete (globalThis as Record<string, unknown>)[MARKER]
      vi.unstubAllGlobals()
    },
  }
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    const command = decodeURIComponent(String(url).slice('ipc://localhost/'.length))
    const args = init?.body ? (JSON.parse(new TextDecoder().decode(init.body as ArrayBuffer | Uint8Array) || '{}') as Record<string, unknown>) : {}
    calls.push({ command, args })
    const handler = shell.commands[command]
    try {
      const answer = handler ? await handler(args) : null
      return new Response(JSON.stringify(answer ?? null), { status: 200, headers: { 'Content-Type': 'application/json' } })
    } catch (error) {
      return new Response(JSON.stringify(String(error instanceof Error ? error.message : error)), { status: 500 })
    }
  })
  return shell
}
