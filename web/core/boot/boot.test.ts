import { describe, expect, it, vi } from 'vitest'
import { shallowRef } from 'vue'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter } from '../router'
import { readAppIdentity } from './appIdentity'
import { installExternalLinkHandler } from './externalLinks'
import { installInputGuards, isBlockedShortcut, isEditableTarget, type ShortcutKeys } from './inputGuards'

describe('input guards', () => {
  const ctrl = (key: string, extra: Partial<ShortcutKeys> = {}): ShortcutKeys => ({ key, ctrlKey: true, ...extra })

  it.each<[string, ShortcutKeys, boolean]>([
    ['F5', { key: 'F5' }, true],
    ['F12', { key: 'F12' }, true],
    ['F3', { key: 'F3' }, true],
    ['F7', { key: 'F7' }, true],
    ['Ctrl+R', ctrl('r'), true],
    ['Ctrl+F', ctrl('f'), true],
    ['Ctrl+P', ctrl('P'), true],
    ['Meta+S', { key: 's', metaKey: true }, true],
    ['Ctrl+=', ctrl('='), true],
    ['Ctrl++', ctrl('+', { shiftKey: true }), true],
    ['Ctrl+-', ctrl('-'), true],
    ['Ctrl+0', ctrl('0'), true],
    ['Ctrl+Shift+I', ctrl('I', { shiftKey: true }), true],
    ['Ctrl+Shift+J', ctrl('J', { shiftKey: true }), true],
    ['Ctrl+Shift+C', ctrl('C', { shiftKey: true }), true],
    ['Ctrl+C', ctrl('c'), false],
    ['Ctrl+V', ctrl('v'), false],
    ['Ctrl+X', ctrl('x'), false],
    ['Ctrl+A', ctrl('a'), false],
    ['Ctrl+Z', ctrl('z'), false],
    ['Ctrl+Shift+Z', ctrl('Z', { shiftKey: true }), false],
    ['Ctrl+Y', ctrl('y'), false],
    ['plain f', { key: 'f' }, false],
    ['Tab', { key: 'Tab' }, false],
    ['Escape', { key: 'Escape' }, false],
    ['ArrowDown', { key: 'ArrowDown' }, false],
  ])('%s blocked: %s', (_name, keys, blocked) => {
    expect(isBlockedShortcut(keys)).toBe(blocked)
  })

  const el = (html: string): Element => {
    const host = document.createElement('div')
    host.innerHTML = html
    return host.firstElementChild!
  }

  it.each<[string, boolean]>([
    ['<input>', true],
    ['<input type="text">', true],
    ['<input type="password">', true],
    ['<input type="number">', true],
    ['<input type="search">', true],
    ['<input type="checkbox">', false],
    ['<input type="file">', false],
    ['<input readonly>', false],
    ['<input disabled>', false],
    ['<textarea></textarea>', true],
    ['<textarea readonly></textarea>', false],
    ['<button>x</button>', false],
    ['<div>x</div>', false],
  ])('%s keeps the native menu: %s', (html, editable) => {
    expect(isEditableTarget(el(html))).toBe(editable)
  })

  it('the installed listeners cancel only what they guard', () => {
    installInputGuards()
    const button = document.body.appendChild(document.createElement('button'))
    const input = document.body.appendChild(document.createElement('input'))
    const fire = (target: EventTarget, event: Event): boolean => (target.dispatchEvent(event), event.defaultPrevented)
    expect(fire(button, new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))).toBe(true)
    expect(fire(input, new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))).toBe(false)
    expect(fire(input, new KeyboardEvent('keydown', { key: 'F5', bubbles: true, cancelable: true }))).toBe(true)
    expect(fire(input, new KeyboardEvent('keydown', { key: 'v', ctrlKey: true, bubbles: true, cancelable: true }))).toBe(false)
    // happy-dom's WheelEvent drops the modifier keys of its init record
    const wheel = (ctrlKey: boolean): Event =>
      Object.defineProperty(new WheelEvent('wheel', { bubbles: true, cancelable: true }), 'ctrlKey', { value: ctrlKey })
    expect(fire(button, wheel(true))).toBe(true)
    expect(fire(button, wheel(false))).toBe(false)
  })
})

describe('external links', () => {
  it('sends _blank http(s) links to the opener, falls back to a new window, and leaves other links alone', async () => {
    const opened: string[] = []
    let fail = false
    installExternalLinkHandler(document, async (url) => {
      if (fail) throw 'not allowed'
      opened.push(url)
    })
    const windowOpen = vi.spyOn(window, 'open').mockReturnValue(null)
    document.body.innerHTML = `
      <a id="blank" href="https://example.test/terms" target="_blank"><span id="inner">terms</span></a>
      <a id="same" href="https://example.test/same">same</a>
      <a id="hash" href="#/files" target="_blank">hash</a>`
    // Records whether the handler cancelled the click, then cancels it anyway
    // so the test page never navigates.
    let cancelledByHandler = false
    document.addEventListener('click', (event) => {
      cancelledByHandler = event.defaultPrevented
      event.preventDefault()
    })
    const click = (id: string): boolean => {
      document.getElementById(id)!.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }))
      return cancelledByHandler
    }
    expect(click('inner')).toBe(true)
    expect(opened).toEqual(['https://example.test/terms'])
    expect(click('same')).toBe(false)
    expect(click('hash')).toBe(false)
    fail = true
    click('blank')
    await new Promise((r) => setTimeout(r, 0))
    expect(windowOpen).toHaveBeenCalledWith('https://example.test/terms', '_blank', 'noopener')
  })
})

// The guard is under test, not the pages: stand-ins keep the lazy imports from
// compiling every page, which on a loaded machine takes longer than any limit.
const page = { render: () => null }
vi.mock('../pages/HomePage.vue', () => ({ default: page }))
vi.mock('../pages/WorkspaceLayout.vue', () => ({ default: page }))
vi.mock('../pages/FilesPage.vue', () => ({ default: page }))
vi.mock('../pages/SharesPage.vue', () => ({ default: page }))
vi.mock('../pages/TrashPage.vue', () => ({ default: page }))

describe('router guard', () => {
  function guardSession(signedIn: boolean) {
    const isLoggedIn = shallowRef(false)
    let pending: (() => void) | null = null
    return {
      isLoggedIn,
      restore: vi.fn(async () => {
        if (signedIn) isLoggedIn.value = true
      }),
      requireLogin: vi.fn(async (action: () => void) => {
        pending = action
      }),
      signIn: () => {
        isLoggedIn.value = true
        pending?.()
      },
    }
  }

  it('signed out: a workspace route lands on "/" with the prompt, and the sign-in goes on to it', async () => {
    const session = guardSession(false)
    const router = createAppRouter(session as never, createMemoryHistory())
    await router.push('/files')
    expect(router.currentRoute.value.fullPath).toBe('/')
    expect(session.requireLogin).toHaveBeenCalledTimes(1)
    session.signIn()
    await vi.waitFor(() => expect(router.currentRoute.value.fullPath).toBe('/files'), { timeout: 10_000 })
  })

  it.each([
    ['/files', true, '/files'],
    ['/trash', true, '/trash'],
    ['/my-shares', true, '/my-shares'],
    ['/', false, '/'],
    ['/nothing/here', false, '/'],
  ])('%s (signed in) resolves to %s', async (path, guarded, expected) => {
    const session = guardSession(true)
    const router = createAppRouter(session as never, createMemoryHistory())
    await router.push(path)
    expect(router.currentRoute.value.fullPath).toBe(expected)
    expect(session.restore).toHaveBeenCalledTimes(guarded ? 1 : 0)
    expect(session.requireLogin).not.toHaveBeenCalled()
  })
})

describe('version and device id for the reporter', () => {
  const ok = (value: string) => () => Promise.resolve(value)
  const fails = () => Promise.reject('未找到命令')

  it.each([
    ['in the shell', true, ok('0.4.0'), ok('dev-1'), { version: '0.4.0', deviceId: 'dev-1' }],
    ['device id fails', true, ok('0.4.0'), fails, { version: '0.4.0' }],
    ['version fails', true, fails, ok('dev-1'), { version: 'dev' }],
    ['outside the shell', false, ok('0.4.0'), ok('dev-1'), { version: 'dev' }],
  ])('%s', async (_name, inShell, version, device, expected) => {
    expect(await readAppIdentity(inShell, version, device)).toEqual(expected)
  })
})
