import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  appVersion,
  currentWindow,
  dialog,
  invoke,
  invokeRaw,
  isDesktopShell,
  listen,
  notification,
  openExternal,
  pageMediaSrc,
  WINDOW_EVENTS,
} from './index'
import { BYTES_LOST, MARKER, STASHED_BYTES_TYPE, type ShellMarker } from './bridge'

interface Call {
  url: string
  method: string
  headers: Record<string, string>
  body: unknown
}

type Answer = { status?: number; type?: string; body?: string | ArrayBuffer }

let calls: Call[]
let answer: (call: Call) => Answer

/** The marker as the shell injects it: frozen, with on/off/dispatch. */
function injectMarker(mediaBase: string | null = null): void {
  const handlers = new Map<string, Map<number, (e: { event: string; payload: unknown }) => void>>()
  let nextId = 1
  const shell: ShellMarker = {
    windowLabel: 'main',
    mediaBase,
    on(name, fn) {
      const id = nextId++
      if (!handlers.has(name)) handlers.set(name, new Map())
      handlers.get(name)!.set(id, fn)
      return id
    },
    off(name, id) {
      handlers.get(name)?.delete(id)
    },
    dispatch(name, payload) {
      const set = handlers.get(name)
      if (!set || set.size === 0) return 0
      for (const fn of [...set.values()]) fn({ event: name, payload })
      return set.size
    },
  }
  ;(globalThis as unknown as Record<string, unknown>)[MARKER] = Object.freeze(shell)
}

function emit(event: string, payload: unknown): number {
  return (globalThis as unknown as Record<string, ShellMarker>)[MARKER].dispatch(event, payload)
}

beforeEach(() => {
  calls = []
  answer = () => ({ body: 'null', type: 'application/json' })
  injectMarker()
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const headers = Object.fromEntries(
      Object.entries((init.headers ?? {}) as Record<string, string>).map(([k, v]) => [k.toLowerCase(), v]),
    )
    const raw = init.body as ArrayBuffer
    expect(raw).toBeInstanceOf(ArrayBuffer)
    const body = headers['content-type'] === 'application/json' ? JSON.parse(new TextDecoder().decode(raw)) : raw
    const call = { url, method: init.method ?? 'GET', headers, body }
    calls.push(call)
    const a = answer(call)
    return new Response(a.body ?? '', {
      status: a.status ?? 200,
      headers: a.type ? { 'Content-Type': a.type } : {},
    })
  })
})

afterEach(() => {
  vi.unstubAllGlobals()
  delete (globalThis as unknown as Record<string, unknown>)[MARKER]
})

describe('marker', () => {
  it('tells the shell from a plain browser', () => {
    expect(isDesktopShell()).toBe(true)
    delete (globalThis as unknown as Record<string, unknown>)[MARKER]
    expect(isDesktopShell()).toBe(false)
  })

  it('refuses calls outside the shell without fetching', async () => {
    delete (globalThis as unknown as Record<string, unknown>)[MARKER]
    await expect(invoke('device_id')).rejects.toBe('DESKTOP_SHELL_UNAVAILABLE')
    expect(calls).toHaveLength(0)
  })

  it('loads the page media from the media server when the shell has one', () => {
    expect(pageMediaSrc('/assets/hero.mp4')).toBe('/assets/hero.mp4')
    injectMarker('https://127.0.0.2:4431/abc/')
    expect(pageMediaSrc('/assets/hero.mp4')).toBe('https://127.0.0.2:4431/abc/page/assets/hero.mp4')
    delete (globalThis as unknown as Record<string, unknown>)[MARKER]
    expect(pageMediaSrc('/assets/hero.mp4')).toBe('/assets/hero.mp4')
  })
})

describe('invoke', () => {
  it('posts the JSON arguments to the command address', async () => {
    answer = () => ({ body: '"abc"', type: 'application/json' })
    await expect(invoke('hash_file', { path: '/tmp/a', taskId: 't1' })).resolves.toBe('abc')
    expect(calls).toEqual([
      {
        url: 'ipc://localhost/hash_file',
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: { path: '/tmp/a', taskId: 't1' },
      },
    ])
  })

  it('sends an empty object when no arguments are given and reads null', async () => {
    await expect(invoke('close_preference')).resolves.toBeNull()
    expect(calls[0].body).toEqual({})
  })

  it('percent-encodes platform command names', async () => {
    answer = () => ({ body: '"0.4.0"', type: 'application/json' })
    await expect(appVersion()).resolves.toBe('0.4.0')
    expect(calls[0].url).toBe('ipc://localhost/plugin%3Aapp%7Cversion')
  })

  it('rejects with the error string of a failed command', async () => {
    answer = () => ({ status: 400, body: '"DESKTOP_SCHEME_INVALID"', type: 'application/json' })
    await expect(invoke('register_desktop_scheme', { scheme: 'X' })).rejects.toBe('DESKTOP_SCHEME_INVALID')
  })

  it('rejects with the plain body when the error is not JSON', async () => {
    answer = () => ({ status: 500, body: 'boom' })
    await expect(invoke('device_id')).rejects.toBe('boom')
  })

  it('hands raw byte answers over as an ArrayBuffer', async () => {
    const bytes = new Uint8Array([1, 2, 3]).buffer
    answer = () => ({ body: bytes, type: 'application/octet-stream' })
    const got = await invoke<ArrayBuffer>('read_remote_range', { url: 'https://x', start: 0, end: 2 })
    expect(got).toBeInstanceOf(ArrayBuffer)
    expect([...new Uint8Array(got)]).toEqual([1, 2, 3])
  })

  it('collects large byte answers handed to the page process, once', async () => {
    const kept = new Map<number, ArrayBuffer>([[7, new Uint8Array([4, 5]).buffer]])
    const host = globalThis as { __HARBELLE_TAKE_BYTES__?: (ticket: number) => ArrayBuffer | null }
    host.__HARBELLE_TAKE_BYTES__ = (ticket) => {
      const bytes = kept.get(ticket) ?? null
      kept.delete(ticket)
      return bytes
    }
    try {
      answer = () => ({ body: '7', type: STASHED_BYTES_TYPE })
      const got = await invoke<ArrayBuffer>('read_file_bytes', { path: '/a', maxBytes: 9 })
      expect([...new Uint8Array(got)]).toEqual([4, 5])
      await expect(invoke('read_file_bytes', { path: '/a', maxBytes: 9 })).rejects.toBe(BYTES_LOST)
    } finally {
      delete host.__HARBELLE_TAKE_BYTES__
    }
  })
})

describe('invokeRaw', () => {
  it('posts raw bytes with the given headers', async () => {
    await invokeRaw('put_object_bytes', new Uint8Array([9, 8, 7]), {
      'x-put-url': 'https://store/o?sig=1',
      'x-content-type': 'image/webp',
    })
    const call = calls[0]
    expect(call.url).toBe('ipc://localhost/put_object_bytes')
    expect(call.headers).toEqual({
      'content-type': 'application/octet-stream',
      'x-put-url': 'https://store/o?sig=1',
      'x-content-type': 'image/webp',
    })
    expect([...new Uint8Array(call.body as ArrayBuffer)]).toEqual([9, 8, 7])
  })
})

describe('events', () => {
  it('delivers payloads through the marker and stops on unlisten', async () => {
    const got: unknown[] = []
    const stop = await listen('download-progress', (p) => got.push(p))
    expect(emit('download-progress', { taskId: 't', downloaded: 1, total: 2 })).toBe(1)
    expect(emit('updater-state', { phase: 'idle' })).toBe(0)
    stop()
    expect(emit('download-progress', { taskId: 't', downloaded: 2, total: 2 })).toBe(0)
    expect(got).toEqual([{ taskId: 't', downloaded: 1, total: 2 }])
    expect(calls).toHaveLength(0)
  })

  it('refuses to listen outside the shell', async () => {
    delete (globalThis as unknown as Record<string, unknown>)[MARKER]
    await expect(listen('x', () => {})).rejects.toBe('DESKTOP_SHELL_UNAVAILABLE')
  })
})

describe('window', () => {
  it('sends window commands with the window label', async () => {
    const win = currentWindow()
    await win.setTitle('Harbelle · 通用版')
    await win.minimize()
    await win.toggleMaximize()
    await win.close()
    await win.startDragging()
    answer = () => ({ body: 'true', type: 'application/json' })
    await expect(win.isMaximized()).resolves.toBe(true)
    await expect(win.isDecorated()).resolves.toBe(true)
    expect(calls.map((c) => decodeURIComponent(c.url.slice('ipc://localhost/'.length)))).toEqual([
      'plugin:window|set_title',
      'plugin:window|minimize',
      'plugin:window|toggle_maximize',
      'plugin:window|close',
      'plugin:window|start_dragging',
      'plugin:window|is_maximized',
      'plugin:window|is_decorated',
    ])
    expect(calls[0].body).toEqual({ label: 'main', title: 'Harbelle · 通用版' })
    expect(calls[1].body).toEqual({ label: 'main' })
  })

  it('quits only when no close handler prevents the request', async () => {
    const win = currentWindow()
    let prevent = true
    await win.onCloseRequested((e) => {
      if (prevent) e.preventDefault()
    })
    calls = []
    // The shell sees one handler, so it leaves the decision to the page.
    expect(emit(WINDOW_EVENTS.closeRequested, null)).toBe(1)
    await new Promise((r) => setTimeout(r, 0))
    expect(calls).toHaveLength(0)
    prevent = false
    emit(WINDOW_EVENTS.closeRequested, null)
    await new Promise((r) => setTimeout(r, 0))
    expect(calls.map((c) => c.url)).toEqual(['ipc://localhost/exit_application'])
  })

  it('delivers focus, resize and drop events', async () => {
    const win = currentWindow()
    const seen: unknown[] = []
    await win.onFocusChanged((f) => seen.push(['focus', f]))
    await win.onResized((s) => seen.push(['size', s]))
    await win.onDragDropEvent((d) => seen.push(['drop', d]))
    emit(WINDOW_EVENTS.focusChanged, true)
    emit(WINDOW_EVENTS.resized, { width: 1280, height: 720 })
    emit(WINDOW_EVENTS.dragDrop, { type: 'drop', paths: ['/a'], position: { x: 1, y: 2 } })
    expect(seen).toEqual([
      ['focus', true],
      ['size', { width: 1280, height: 720 }],
      ['drop', { type: 'drop', paths: ['/a'], position: { x: 1, y: 2 } }],
    ])
  })
})

describe('dialogs, notifications, opener', () => {
  it('uses the platform commands', async () => {
    answer = (c) =>
      c.url.endsWith('is_permission_granted')
        ? { body: 'null', type: 'application/json' }
        : { body: '["/a","/b"]', type: 'application/json' }
    await expect(dialog.open({ multiple: true, title: 'Pick' })).resolves.toEqual(['/a', '/b'])
    await dialog.save({ defaultPath: 'x.mp4' })
    await expect(notification.isPermissionGranted()).resolves.toBe(false)
    await notification.notify({ title: 'T', body: 'B' })
    await openExternal('https://example.org/')
    expect(calls.map((c) => [decodeURIComponent(c.url.slice(16)), c.body])).toEqual([
      ['plugin:dialog|open', { options: { multiple: true, title: 'Pick' } }],
      ['plugin:dialog|save', { options: { defaultPath: 'x.mp4' } }],
      ['plugin:notification|is_permission_granted', {}],
      ['plugin:notification|notify', { options: { title: 'T', body: 'B' } }],
      ['plugin:shell|open', { path: 'https://example.org/' }],
    ])
  })
})
