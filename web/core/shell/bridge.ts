// The command bridge between the pages and the desktop shell (src/shell).
//
// - Marker: before any page script runs, the shell defines the frozen object
//   `window.__HARBELLE_SHELL__` in the top frame of its own pages: its
//   `windowLabel` names the window; `on(name, fn)` registers an event handler
//   and returns its id; `off(name, id)` removes it; `dispatch(name, payload)`
//   is what the shell runs to deliver an event: it calls every handler with
//   {event, payload} and returns how many handlers it reached (a close request
//   that reaches none closes the program natively).
// - Call: POST `ipc://localhost/<percent-encoded command name>`; the body is
//   the JSON text of the arguments object ("Content-Type: application/json"),
//   or raw bytes ("Content-Type: application/octet-stream", plus the caller's
//   own request headers) for commands that take a byte body.
// - Answer: 2xx with "Content-Type: application/octet-stream" gives raw bytes
//   (an ArrayBuffer). Large byte answers come as
//   "Content-Type: application/x-harbelle-stashed-bytes" with a ticket as the
//   body: the shell has already handed the bytes to the page's process, and
//   `__HARBELLE_TAKE_BYTES__(ticket)` gives them once as an ArrayBuffer. Any
//   other 2xx is JSON (an empty body is null). A non-2xx answer's body is one
//   JSON string, the error text, and the call rejects with that string.

export const MARKER = '__HARBELLE_SHELL__'
const IPC_ORIGIN = 'ipc://localhost/'
const DEFAULT_WINDOW_LABEL = 'main'

interface ShellEvent<T = unknown> {
  event: string
  payload: T
}

export interface ShellMarker {
  windowLabel?: string
  mediaBase?: string | null
  on(event: string, handler: (event: ShellEvent) => void): number
  off(event: string, id: number): void
  dispatch(event: string, payload: unknown): number
}

type MarkerHost = { [MARKER]?: ShellMarker }

function host(): MarkerHost | undefined {
  return typeof globalThis === 'undefined' ? undefined : (globalThis as unknown as MarkerHost)
}

function shellMarker(): ShellMarker | undefined {
  const marker = host()?.[MARKER]
  return marker !== null && typeof marker === 'object' && typeof marker.on === 'function' ? marker : undefined
}

/** True when the page runs inside the desktop shell. */
export function isDesktopShell(): boolean {
  return shellMarker() !== undefined
}

export function windowLabel(): string {
  const label = shellMarker()?.windowLabel
  return typeof label === 'string' && label !== '' ? label : DEFAULT_WINDOW_LABEL
}

/**
 * Where a media element loads one of the page's own files ("/assets/x.mp4")
 * from: in the shell its loopback media server, as the player cannot read
 * the page scheme; elsewhere the path itself.
 */
export function pageMediaSrc(path: string): string {
  const base = shellMarker()?.mediaBase
  return typeof base === 'string' && base !== '' ? base + 'page' + path : path
}

/**
 * Where a media element (or an image) loads a local file the page was allowed
 * to read (`allow_asset_read`): in the shell its loopback media server; elsewhere
 * the asset scheme's address.
 */
export function localMediaSrc(path: string): string {
  const base = shellMarker()?.mediaBase
  return typeof base === 'string' && base !== ''
    ? base + encodeURIComponent(path)
    : 'asset://localhost/' + encodeURIComponent(path)
}

export const NOT_IN_SHELL = 'DESKTOP_SHELL_UNAVAILABLE'

const utf8 = new TextEncoder()

function commandUrl(command: string): string {
  return IPC_ORIGIN + encodeURIComponent(command)
}

async function errorText(response: Response): Promise<string> {
  const text = await response.text()
  try {
    const value: unknown = JSON.parse(text)
    if (typeof value === 'string') return value
  } catch {
    // not JSON: the text itself is the error
  }
  return text !== '' ? text : `${response.status} ${response.statusText}`.trim()
}

export const STASHED_BYTES_TYPE = 'application/x-harbelle-stashed-bytes'
export const BYTES_LOST = '命令的字节答复未能送达页面'

type TakeBytes = (ticket: number) => unknown

function takeStashedBytes(ticket: string): ArrayBuffer {
  const take = (globalThis as unknown as { __HARBELLE_TAKE_BYTES__?: TakeBytes }).__HARBELLE_TAKE_BYTES__
  const bytes = typeof take === 'function' ? take(Number(ticket)) : null
  if (!(bytes instanceof ArrayBuffer)) throw BYTES_LOST
  return bytes
}

async function settle(response: Response): Promise<unknown> {
  if (!response.ok) throw await errorText(response)
  const type = (response.headers.get('Content-Type') ?? '').toLowerCase()
  if (type.startsWith('application/octet-stream')) return response.arrayBuffer()
  if (type.startsWith(STASHED_BYTES_TYPE)) return takeStashedBytes(await response.text())
  const text = await response.text()
  return text === '' ? null : JSON.parse(text)
}

async function post(command: string, init: RequestInit): Promise<unknown> {
  if (!isDesktopShell()) throw NOT_IN_SHELL
  const response = await fetch(commandUrl(command), { ...init, method: 'POST' })
  return settle(response)
}

/**
 * Calls a command with one JSON object of arguments. Resolves to the JSON
 * answer (or an ArrayBuffer for a byte answer); rejects with the error text.
 */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return post(command, {
    headers: { 'Content-Type': 'application/json' },
    // The body goes as UTF-8 bytes.
    body: utf8.encode(JSON.stringify(args)).buffer as ArrayBuffer,
  }) as Promise<T>
}

/** Calls a command with a raw byte body and request headers. */
export function invokeRaw<T = unknown>(
  command: string,
  bytes: ArrayBuffer | Uint8Array,
  headers: Record<string, string> = {},
): Promise<T> {
  const body =
    bytes instanceof Uint8Array
      ? (bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer)
      : bytes
  return post(command, {
    headers: { ...headers, 'Content-Type': 'application/octet-stream' },
    body,
  }) as Promise<T>
}

// ---- events ----------------------------------------------------------------

/**
 * Listens to an event of the back end or the shell. Resolves to a function
 * that stops listening.
 */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const marker = shellMarker()
  if (!marker) throw NOT_IN_SHELL
  const id = marker.on(event, (e) => handler(e.payload as T))
  let active = true
  return () => {
    if (!active) return
    active = false
    marker.off(event, id)
  }
}
