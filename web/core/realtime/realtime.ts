import type { io, Socket } from 'socket.io-client'
import type { ApiClient } from '../api/client'
import { reportError } from '../telemetry/reporter'

export interface RealtimeCallbacks {
  onChanged: () => void
  onAccountChanged: () => void
  onResync: () => void
  onSessionInvalid: () => void
  onConnectionChange?: (connected: boolean) => void
}

export interface RealtimeChannel {
  close(): void
}

const REALTIME = {
  namespace: '/files',
  path: '/api/realtime',
  reconnectDelayMs: 500,
  reconnectDelayMaxMs: 5000,
  unavailableRetryMs: 5000,
} as const

/**
 * The automatic reconnection: 500, 1000, 2000, 4000, then 5000 ms. No jitter:
 * socket.io's default factor of 0.5 takes the first delay down to 250 ms, and
 * once the doubling overflows after a long time offline its jitter yields
 * delays of 0 ms.
 */
export const RECONNECTION = {
  reconnection: true,
  reconnectionDelay: REALTIME.reconnectDelayMs,
  reconnectionDelayMax: REALTIME.reconnectDelayMaxMs,
  randomizationFactor: 0,
} as const

/** The origin of an absolute http(s) address, else "" (the page's own origin). */
export function realtimeOrigin(address: string): string {
  try {
    const url = new URL(address)
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.origin : ''
  } catch {
    return ''
  }
}

type SocketFactory = (url: string, options: Parameters<typeof io>[1]) => Socket

// The socket library is loaded with the first channel, not with the first paint.
const loadSocketFactory = (): Promise<SocketFactory> => import('socket.io-client').then((module) => module.io)

/**
 * Opens the session's live channel at once (the socket follows as soon as its
 * library is loaded); `close` ends it for good.
 */
export function connectRealtime(
  client: ApiClient,
  callbacks: RealtimeCallbacks,
  realtimeUrl?: string,
  createSocket?: SocketFactory,
): RealtimeChannel {
  let closed = false
  let connectedBefore = false
  let socket: Socket | null = null
  const origin = realtimeOrigin(realtimeUrl ?? client.baseUrl)

  function open(factory: SocketFactory): void {
    socket = factory(origin + REALTIME.namespace, {
      path: REALTIME.path,
      transports: ['websocket', 'polling'],
      tryAllTransports: true,
      ...RECONNECTION,
      // Read afresh on every attempt, so a reconnect after a refresh presents the new token.
      auth: (send: (data: object) => void) => send({ token: client.tokens.read()?.accessToken ?? '' }),
    })
    listen(socket)
  }

  function reconnectLater(ms: number): void {
    setTimeout(() => {
      if (!closed && socket !== null && !socket.connected) socket.connect()
    }, ms)
  }

  async function recover(): Promise<void> {
    const outcome = await client.refresh()
    if (closed) return
    if (outcome === 'invalid') {
      callbacks.onSessionInvalid()
      return
    }
    reconnectLater(outcome === 'success' ? 0 : REALTIME.unavailableRetryMs)
  }

  function listen(opened: Socket): void {
    opened.on('connect', () => {
      if (connectedBefore) callbacks.onResync()
      connectedBefore = true
      callbacks.onConnectionChange?.(true)
    })
    opened.on('disconnect', () => callbacks.onConnectionChange?.(false))
    opened.on('files:changed', (payload?: { kind?: unknown }) => {
      if (payload !== null && typeof payload === 'object' && payload.kind === 'account') callbacks.onAccountChanged()
      else callbacks.onChanged()
    })
    opened.on('auth:expired', () => void recover())
    opened.on('connect_error', (error: Error) => {
      if (error?.message === 'unauthorized') void recover()
    })
  }

  if (createSocket) {
    open(createSocket)
  } else {
    // A library that cannot load leaves the session on its 30-second polling.
    loadSocketFactory().then(
      (factory) => {
        if (!closed) open(factory)
      },
      (error: unknown) => reportError(error),
    )
  }

  return {
    close() {
      closed = true
      socket?.disconnect()
    },
  }
}
