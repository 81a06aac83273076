import { io, type Socket } from 'socket.io-client'
import type { ApiClient } from '../api/client'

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

export const REALTIME = {
  namespace: '/files',
  path: '/api/realtime',
  reconnectDelayMs: 500,
  reconnectDelayMaxMs: 5000,
  unavailableRetryMs: 5000,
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

/** Opens the session's live channel at once; `close` ends it for good. */
export function connectRealtime(
  client: ApiClient,
  callbacks: RealtimeCallbacks,
  realtimeUrl?: string,
  createSocket: SocketFactory = io,
): RealtimeChannel {
  let closed = false
  let connectedBefore = false
  const origin = realtimeOrigin(realtimeUrl ?? client.baseUrl)

  const socket = createSocket(origin + REALTIME.namespace, {
    path: REALTIME.path,
    transports: ['websocket', 'polling'],
    tryAllTransports: true,
    reconnection: true,
    reconnectionDelay: REALTIME.reconnectDelayMs,
    reconnectionDelayMax: REALTIME.reconnectDelayMaxMs,
    // Read afresh on every attempt, so a reconnect after a refresh presents the new token.
    auth: (send: (data: object) => void) => send({ token: client.tokens.read()?.accessToken ?? '' }),
  })

  function reconnectLater(ms: number): void {
    setTimeout(() => {
      if (!closed && !socket.connected) socket.connect()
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

  socket.on('connect', () => {
    if (connectedBefore) callbacks.onResync()
    connectedBefore = true
    callbacks.onConnectionChange?.(true)
  })
  socket.on('disconnect', () => callbacks.onConnectionChange?.(false))
  socket.on('files:changed', (payload?: { kind?: unknown }) => {
    if (payload !== null && typeof payload === 'object' && payload.kind === 'account') callbacks.onAccountChanged()
    else callbacks.onChanged()
  })
  socket.on('auth:expired', () => void recover())
  socket.on('connect_error', (error: Error) => {
    if (error?.message === 'unauthorized') void recover()
  })

  return {
    close() {
      closed = true
      socket.disconnect()
    },
  }
}
