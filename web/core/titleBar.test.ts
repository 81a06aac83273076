import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../config/i18n'
import { MARKER } from './shell/bridge'
import TitleBar from './TitleBar.vue'
import HbDialog from './ui/HbDialog.vue'

// A shell stand-in: records commands and delivers window events.
function fakeShell() {
  const handlers = new Map<string, ((e: { event: string; payload: unknown }) => void)[]>()
  const calls: string[] = []
  const state = { maximized: false }
  ;(globalThis as Record<string, unknown>)[MARKER] = {
    on: (event: string, fn: (e: { event: string; payload: unknown }) => void) => {
      handlers.set(event, [...(handlers.get(event) ?? []), fn])
      return handlers.get(event)!.length
    },
    off: (event: string) => handlers.delete(event),
    dispatch: () => 0,
  }
  vi.stubGlobal('fetch', async (url: string) => {
    const command = decodeURIComponent(url.slice('ipc://localhost/'.length))
    calls.push(command)
    if (command === 'plugin:window|toggle_maximize') state.maximized = !state.maximized
    const answer = command === 'plugin:window|is_maximized' ? state.maximized : command === 'plugin:window|is_decorated' ? false : null
    return new Response(JSON.stringify(answer), { status: 200, headers: { 'Content-Type': 'application/json' } })
  })
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((fn) => fn({ event, payload }))
  return { calls, state, emit, listening: (event: string) => (handlers.get(event)?.length ?? 0) > 0 }
}

beforeEach(() => resetI18nForTests())
afterEach(() => {
  delete (globalThis as Record<string, unknown>)[MARKER]
  vi.unstubAllGlobals()
  document.documentElement.classList.remove('hb-has-window-controls')
})

describe('TitleBar', () => {
  it('shows the frameless window controls and follows the maximized state however it changes', async () => {
    const shell = fakeShell()
    const wrapper = mount(TitleBar, { global: { plugins: [createAppI18n('en')] } })
    await flushPromises()
    expect(wrapper.get('.hb-window-controls').attributes('data-visible')).toBe('true')
    expect(document.documentElement.classList.contains('hb-has-window-controls')).toBe(true)
    const middle = () => wrapper.get('.hb-win-btn:nth-child(2)')
    expect(middle().attributes('aria-label')).toBe('Maximize')

    await middle().trigger('click')
    await flushPromises()
    expect(middle().attributes('aria-label')).toBe('Restore down')

    // Restored by other means (a system shortcut): the next resize event tells.
    shell.state.maximized = false
    shell.emit('window://resized', { width: 1280, height: 720 })
    await flushPromises()
    expect(middle().attributes('aria-label')).toBe('Maximize')

    await wrapper.get('[data-hb-win="minimize"]').trigger('click')
    await wrapper.get('[data-hb-win="close"]').trigger('click')
    // A double click inside the controls does not reach the header.
    await wrapper.get('.hb-window-controls').trigger('dblclick')
    await flushPromises()
    expect(shell.calls.filter((c) => c === 'plugin:window|toggle_maximize')).toHaveLength(1)
    await wrapper.get('[data-hb-titlebar]').trigger('dblclick')
    await flushPromises()
    expect(shell.calls).toContain('plugin:window|minimize')
    // Nobody is signed in: the close button quits at once (through the close flow, loaded on demand).
    await vi.waitFor(() => expect(shell.calls).toContain('exit_application'))
    expect(shell.calls.filter((c) => c === 'plugin:window|toggle_maximize')).toHaveLength(2)

    wrapper.unmount()
    expect(shell.listening('window://resized')).toBe(false)
  })

  it('stays usable above a modal dialog: a press on it is not a press outside the dialog', async () => {
    const shell = fakeShell()
    document.body.innerHTML = '<div id="app"></div>'
    const open = ref(true)
    const Host = defineComponent(() => () => [
      h(TitleBar),
      h(HbDialog, { title: 'common.confirm', open: open.value, 'onUpdate:open': (v: boolean) => (open.value = v) }),
    ])
    const wrapper = mount(Host, { global: { plugins: [createAppI18n('en')] }, attachTo: '#app' })
    await flushPromises()
    await new Promise((r) => setTimeout(r, 10)) // the dialog listens for outside presses a moment after opening
    const press = (target: Element) => {
      target.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' }))
      const down = new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0, detail: 1 })
      target.dispatchEvent(down)
      target.dispatchEvent(new MouseEvent('click', { bubbles: true, button: 0 }))
      return down
    }
    const maximize = document.querySelector('[data-hb-win="maximize"]')!
    // A window button takes no focus from the press, so the dialog keeps it.
    expect(press(maximize).defaultPrevented).toBe(true)
    expect(press(document.querySelector('[data-hb-titlebar]')!).defaultPrevented).toBe(true)
    await flushPromises()
    await new Promise((r) => setTimeout(r, 10))
    expect(open.value).toBe(true)
    expect(shell.calls).toContain('plugin:window|toggle_maximize')
    expect(shell.calls).toContain('plugin:window|start_dragging')
    // A press anywhere else still closes it.
    press(document.body)
    await flushPromises()
    await vi.waitFor(() => expect(open.value).toBe(false))
    wrapper.unmount()
  })
})
