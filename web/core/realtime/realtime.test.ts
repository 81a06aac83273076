import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { io, Manager } from 'socket.io-client'
import type { ApiClient, RefreshOutcome } from '../api/client'
import { connectRealtime, RECONNECTION, realtimeOrigin } from './realtime'

// The library's own socket is replaced (its back-off stays real); most tests
// hand their fake socket in directly.
vi.mock('socket.io-client', async (importOriginal) => {
  const real = await importOriginal<typeof import('socket.io-client')>()
  const socket = () => ({ connected: false, on() { return this }, connect() { return this }, disconnect() { return this } })
  return { ...real, io: vi.fn(socket) }
})

class FakeSocket {
  connected = false
  connectCalls = 0
  handlers = new Map<string, ((...args: unknown[]) => void)[]>()
  constructor(
    readonly url: string,
    readonly options: Record<string, unknown>,
  ) {}
  on(event: string, handler: (...args: unknown[]) => void): this {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), handler])
    return this
  }
  emit(event: string, ...args: unknown[]): void {
    for (const handler of this.handlers.get(event) ?? []) handler(...args)
  }
  connect(): this {
    this.connectCalls += 1
    return this
  }
  disconnect(): this {
    if (this.connected) {
      this.connected = false
      this.emit('disconnect', 'io client disconnect')
    }
    return this
  }
  serverConnect(): void {
    this.connected = true
    this.emit('connect')
  }
  /** The handshake payload the socket would send now. */
  handshake(): unknown {
    let sent: unknown
    ;(this.options.auth as (cb: (data: unknown) => void) => void)((data) => (sent = data))
    return sent
  }
}

function setup(refreshOutcomes: RefreshOutcome[] = ['success'], baseUrl = 'https://api.example/v1') {
  let access: string | null = 'a1'
  let refreshResolve: ((o: RefreshOutcome) => void) | null = null
  const client: ApiClient = {
    baseUrl,
    tokens: { read: () => (access ? { accessToken: access, refreshToken: 'r', expiresIn: 0 } : null), write: () => {} },
    request: vi.fn(),
    refresh: vi.fn(
      () =>
        new Promise<RefreshOutcome>((resolve) => {
          refreshResolve = (o) => resolve(o)
          const next = refreshOutcomes.shift()
          if (next !== undefined) {
            if (next === 'success') access = 'a2'
            resolve(next)
          }
        }),
    ),
  }
  const calls: string[] = []
  const callbacks = {
    onChanged: () => calls.push('changed'),
    onAccountChanged: () => calls.push('account'),
    onResync: () => calls.push('resync'),
    onSessionInvalid: () => calls.push('invalid'),
    onConnectionChange: (c: boolean) => calls.push(`connection:${c}`),
  }
  let socket!: FakeSocket
  const channel = connectRealtime(client, callbacks, undefined, (url, options) => {
    socket = new FakeSocket(url, options as Record<string, unknown>)
    return socket as never
  })
  return { client, calls, channel, socket: () => socket, releaseRefresh: (o: RefreshOutcome) => refreshResolve?.(o) }
}

const flush = async (): Promise<void> => {
  for (let i = 0; i < 5; i++) await Promise.resolve()
}

describe('realtime channel', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('opens the files namespace on the API origin with the realtime path and the current token', () => {
    const { socket } = setup()
    expect(socket().url).toBe('https://api.example/files')
    expect(socket().options).toMatchObject({ path: '/api/realtime', transports: ['websocket', 'polling'], reconnection: true })
    expect(socket().options).toMatchObject(RECONNECTION)
    expect(socket().handshake()).toEqual({ token: 'a1' })
  })

  it('keeps every automatic reconnection delay within 500-5000 ms, also after hours offline', () => {
    // The socket library's own back-off, fed with the channel's settings.
    const manager = new Manager('https://api.example', { autoConnect: false, ...RECONNECTION })
    const backoff = (manager as unknown as { backoff: { duration(): number } }).backoff
    const randoms = [0, 0.05, 0.49, 0.5, 0.95, 0.999]
    let i = 0
    vi.spyOn(Math, 'random').mockImplementation(() => randoms[i++ % randoms.length])
    const delays = Array.from({ length: 1200 }, () => backoff.duration())
    expect(delays.slice(0, 6)).toEqual([500, 1000, 2000, 4000, 5000, 5000])
    expect(delays.filter((ms) => ms < 500 || ms > 5000)).toEqual([])
  })

  it.each([
    ['https://x.example:8443/v1', 'https://x.example:8443'],
    ['http://127.0.0.1:3201/v1/', 'http://127.0.0.1:3201'],
    ['/v1', ''],
    ['ftp://x.example/v1', ''],
  ])('origin of %s is "%s"', (address, origin) => {
    expect(realtimeOrigin(address)).toBe(origin)
  })

  it('resyncs before reporting every connect after the first', () => {
    const { socket, calls } = setup()
    socket().serverConnect()
    socket().disconnect()
    socket().serverConnect()
    expect(calls).toEqual(['connection:true', 'connection:false', 'resync', 'connection:true'])
  })

  it.each([
    [{ kind: 'account' }, ['account']],
    [{ kind: 'files' }, ['changed']],
    [{ kind: 'shares' }, ['changed']],
    [undefined, ['changed']],
  ])('files:changed %j calls %j', (payload, expected) => {
    const { socket, calls } = setup()
    socket().emit('files:changed', payload)
    expect(calls).toEqual(expected)
  })

  it('a refused handshake refreshes, then reconnects at once with the new token', async () => {
    const { socket, client } = setup(['success'])
    socket().emit('connect_error', new Error('unauthorized'))
    await flush()
    expect(client.refresh).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(0)
    expect(socket().connectCalls).toBe(1)
    expect(socket().handshake()).toEqual({ token: 'a2' })
  })

  it('a refused refresh hands over to onSessionInvalid once and never reconnects', async () => {
    const { socket, calls } = setup(['invalid'])
    socket().emit('connect_error', new Error('unauthorized'))
    await flush()
    vi.advanceTimersByTime(10_000)
    expect(calls).toEqual(['invalid'])
    expect(socket().connectCalls).toBe(0)
  })

  it('an unavailable refresh reconnects after 5000 ms', async () => {
    const { socket } = setup(['unavailable'])
    socket().emit('auth:expired')
    await flush()
    vi.advanceTimersByTime(4999)
    expect(socket().connectCalls).toBe(0)
    vi.advanceTimersByTime(1)
    expect(socket().connectCalls).toBe(1)
  })

  it('other connect errors leave recovery to the automatic reconnection', async () => {
    const { socket, client } = setup()
    socket().emit('connect_error', new Error('xhr poll error'))
    await flush()
    expect(client.refresh).not.toHaveBeenCalled()
  })

  it('auth:expired on a socket that stays connected refreshes without reconnecting', async () => {
    const { socket, client } = setup(['success'])
    socket().serverConnect()
    socket().emit('auth:expired')
    await flush()
    vi.advanceTimersByTime(1000)
    expect(client.refresh).toHaveBeenCalledTimes(1)
    expect(socket().connectCalls).toBe(0)
  })

  it('closing during a recovery stops it: no session loss, no reconnect', async () => {
    const { socket, channel, calls, releaseRefresh } = setup([])
    socket().emit('auth:expired')
    channel.close()
    releaseRefresh('invalid')
    await flush()
    vi.advanceTimersByTime(10_000)
    expect(calls).toEqual([])
    expect(socket().connectCalls).toBe(0)
  })
})

describe('realtime channel without a socket handed in', () => {
  const callbacks = { onChanged() {}, onAccountChanged() {}, onResync() {}, onSessionInvalid() {} }
  const client = { baseUrl: 'https://api.example/v1', tokens: { read: () => null, write() {} } } as unknown as ApiClient
  beforeEach(() => vi.mocked(io).mockClear())

  it('loads the socket library with the first channel and opens the namespace with it', async () => {
    connectRealtime(client, callbacks)
    await vi.waitFor(() => expect(io).toHaveBeenCalledTimes(1))
    expect(vi.mocked(io).mock.calls[0][0]).toBe('https://api.example/files')
    expect(vi.mocked(io).mock.calls[0][1]).toMatchObject({ path: '/api/realtime', ...RECONNECTION })
  })

  it('a channel closed before the library arrived never opens a socket', async () => {
    connectRealtime(client, callbacks).close()
    await import('socket.io-client')
    for (let i = 0; i < 20; i++) await Promise.resolve()
    await new Promise((r) => setTimeout(r, 10))
    expect(io).not.toHaveBeenCalled()
  })
})
