import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h, reactive, shallowRef } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import HomePage from '../core/pages/HomePage.vue'
import WorkspaceLayout from '../core/pages/WorkspaceLayout.vue'
import { SESSION_KEY } from '../core/session/session'
import { createAppI18n, resetI18nForTests } from '../config/i18n'
import { installFakeShell, type FakeShell } from '../tests/fakeShell'
import { toastManager } from '../core/ui/toast'
import UpdateBanner from './UpdateBanner.vue'
import UpdateCheckButton from './UpdateCheckButton.vue'
import { gateView, resetGateForTests, useHomeUpdateGate, GATE_WINDOW_MS, type GateInputs, type HomeUpdateGate } from './homeUpdateGate'
import {
  appVersion,
  cancelUpdateCheck,
  checkForUpdate,
  defaultUpdateStatus,
  dismissUpdate,
  initUpdater,
  installUpdate,
  openFallbackDownload,
  resetUpdaterForTests,
  skipUpdate,
  updaterState,
  type UpdateStatus,
} from './updater'

const status = (changes: Partial<UpdateStatus>): UpdateStatus => ({ ...defaultUpdateStatus('https://dl/app'), ...changes })
let shell: FakeShell | null = null

function updaterShell(initial: UpdateStatus = status({})): FakeShell {
  let current = initial
  shell = installFakeShell({
    'plugin:app|version': () => '0.4.0',
    update_state: () => current,
    start_update_scheduler: () => null,
    check_update: () => current,
    cancel_check: () => null,
    skip_update: () => null,
    install_pending_update: () => null,
  })
  return Object.assign(shell, {
    publish(next: UpdateStatus) {
      current = next
      shell!.emit('updater-state', next)
    },
  })
}

beforeEach(() => {
  resetI18nForTests()
  resetUpdaterForTests()
  resetGateForTests()
})
afterEach(() => {
  shell?.remove()
  shell = null
  toastManager.clear()
  vi.useRealTimers()
})

describe('updater store', () => {
  it('subscribes before the first read, starts the scheduler once and reads the version on every call', async () => {
    const fake = updaterShell(status({ phase: 'noUpdate' }))
    await initUpdater('https://api/v1', 'cn')
    await initUpdater('https://api/v1', 'cn')
    expect(fake.listening('updater-state')).toBe(true)
    expect(fake.calls.map((c) => c.command)).toEqual([
      'plugin:app|version',
      'update_state',
      'start_update_scheduler',
      'plugin:app|version',
    ])
    expect(fake.called('start_update_scheduler')).toEqual([{ apiBase: 'https://api/v1', edition: 'cn' }])
    expect(appVersion.value).toBe('0.4.0')
    expect(updaterState.phase).toBe('noUpdate')
    fake.emit('updater-state', status({ phase: 'downloading', version: '0.5.0', progress: 40 }))
    expect(updaterState).toMatchObject({ phase: 'downloading', version: '0.5.0', progress: 40 })
  })

  it('outside the shell the status stays idle and the actions do nothing, yet the addresses are kept', async () => {
    await initUpdater('https://api/v1', 'cn')
    updaterState.fallbackUrl = 'https://dl/app'
    await expect(Promise.all([checkForUpdate(), cancelUpdateCheck(), installUpdate(), openFallbackDownload()])).resolves.toEqual([
      undefined,
      undefined,
      undefined,
      undefined,
    ])
    expect(updaterState.phase).toBe('idle')
    expect(appVersion.value).toBe('')
    // The call outside the shell still remembered the service and edition, and
    // did not use up the one-time start: a shell seen later gets both.
    const fake = updaterShell()
    await checkForUpdate()
    expect(fake.called('check_update')).toEqual([{ apiBase: 'https://api/v1', edition: 'cn' }])
    await initUpdater('https://api/v1', 'cn')
    expect(fake.called('start_update_scheduler')).toEqual([{ apiBase: 'https://api/v1', edition: 'cn' }])
    Object.assign(updaterState, status({ phase: 'fallback' }))
    await openFallbackDownload()
    expect(fake.called('plugin:shell|open')).toEqual([{ path: 'https://dl/app' }])
  })

  // [state, dismiss allowed]
  const guards: [Partial<UpdateStatus>, boolean][] = [
    [{ phase: 'readyToInstall', version: '1.0.0' }, true],
    [{ phase: 'readyToInstall', version: '1.0.0', mandatory: true }, false],
    [{ phase: 'downloading', version: '1.0.0' }, false],
    [{ phase: 'installing', version: '1.0.0' }, false],
    [{ phase: 'failed', version: null, mandatory: true }, true],
  ]
  it.each(guards)('dismiss and skip guard for %o → %s', async (state, allowed) => {
    const fake = updaterShell()
    Object.assign(updaterState, status(state))
    dismissUpdate()
    expect(updaterState.phase === 'idle').toBe(allowed)
    Object.assign(updaterState, status(state))
    await skipUpdate()
    expect(updaterState.phase === 'idle').toBe(allowed)
    expect(updaterState.fallbackUrl).toBe('https://dl/app')
    // A version to skip is sent; a failed check without one only resets the mirror.
    expect(fake.called('skip_update')).toEqual(allowed && state.version ? [{ version: state.version }] : [])
  })
})

describe('update banner', () => {
  const buttons = (wrapper: ReturnType<typeof mount>) =>
    ['skip', 'later', 'retry', 'fresh', 'retry-update', 'restart'].filter((b) => wrapper.find(`[data-hb-update-${b}]`).exists())

  // [state, shown buttons, danger card]
  const phases: [Partial<UpdateStatus>, string[] | null, boolean][] = [
    [{ phase: 'idle' }, null, false],
    [{ phase: 'checking' }, null, false],
    [{ phase: 'noUpdate' }, null, false],
    [{ phase: 'downloading', version: '0.5.0', progress: 42 }, [], false],
    [{ phase: 'readyToInstall', version: '0.5.0' }, ['skip', 'later', 'restart'], false],
    [{ phase: 'readyToInstall', version: '0.5.0', mandatory: true }, ['restart'], true],
    [{ phase: 'installing', version: '0.5.0' }, [], false],
    [{ phase: 'failed', version: '0.5.0', error: 'disk full' }, ['skip', 'later', 'retry', 'fresh'], false],
    [{ phase: 'fallback', version: '0.5.0' }, ['skip', 'fresh', 'retry-update'], false],
  ]
  it.each(phases)('%o shows %o', (state, shown, danger) => {
    Object.assign(updaterState, status(state))
    const wrapper = mount(UpdateBanner, { global: { plugins: [createAppI18n('en')] } })
    if (shown === null) {
      expect(wrapper.find('[data-hb-update-banner]').exists()).toBe(false)
      return
    }
    expect(buttons(wrapper)).toEqual(shown)
    expect(wrapper.get('[role="status"]').classes().includes('border-hb-danger/70')).toBe(danger)
  })

  it('texts: progress while downloading, the error in full-width parentheses', () => {
    Object.assign(updaterState, status({ phase: 'downloading', version: '0.5.0', progress: 42 }))
    const wrapper = mount(UpdateBanner, { global: { plugins: [createAppI18n('en')] } })
    expect(wrapper.text()).toContain('Downloading 0.5.0…')
    expect(wrapper.text()).toContain('42%')
    Object.assign(updaterState, status({ phase: 'failed', version: null, error: 'disk full' }))
    return flushPromises().then(() => {
      expect(wrapper.get('[data-hb-update-text]').text()).toBe('Update failed. Retry or download the full installer.（disk full）')
    })
  })

  it('the check button toasts "latest version" only when the check ends in noUpdate', async () => {
    const fake = updaterShell()
    await initUpdater('https://api/v1', 'cn')
    fake.commands.check_update = () => {
      fake.emit('updater-state', status({ phase: 'noUpdate' }))
      return null
    }
    const wrapper = mount(UpdateCheckButton, { global: { plugins: [createAppI18n('en')] } })
    await wrapper.get('button').trigger('click')
    await flushPromises()
    expect(toastManager.toasts.map((t) => t.title)).toEqual(['updater.noUpdate'])

    toastManager.clear()
    fake.commands.check_update = () => {
      fake.emit('updater-state', status({ phase: 'readyToInstall', version: '0.5.0' }))
      return null
    }
    await wrapper.get('button').trigger('click')
    await flushPromises()
    expect(toastManager.toasts).toEqual([])
  })
})

describe('landing page update gate', () => {
  const base: GateInputs = { phase: 'idle', version: null, skipped: false, windowOpen: true, manualCheck: false }
  // [inputs, view]
  const views: [Partial<GateInputs>, string][] = [
    [{}, 'window'],
    [{ phase: 'checking' }, 'window'],
    [{ phase: 'checking', windowOpen: false }, 'open'],
    [{ phase: 'checking', windowOpen: false, manualCheck: true }, 'checking'],
    [{ phase: 'noUpdate' }, 'open'],
    [{ phase: 'downloading' }, 'downloading'],
    [{ phase: 'readyToInstall', windowOpen: false }, 'installing'],
    [{ phase: 'installing' }, 'installing'],
    [{ phase: 'failed', version: null }, 'open'],
    [{ phase: 'failed', version: '0.5.0', windowOpen: false }, 'failed'],
    [{ phase: 'fallback', version: '0.5.0' }, 'fallback'],
    [{ phase: 'downloading', skipped: true }, 'open'],
  ]
  it.each(views)('%o → %s', (inputs, expected) => {
    const view = gateView({ ...base, ...inputs })
    expect(view.kind === 'panel' ? view.panel : view.kind).toBe(expected)
  })

  function mountGate(): { gate: HomeUpdateGate; unmount: () => void } {
    let gate!: HomeUpdateGate
    const Host = defineComponent({
      setup() {
        gate = useHomeUpdateGate()
        return () => h('div')
      },
    })
    const wrapper = mount(Host)
    return { gate, unmount: () => wrapper.unmount() }
  }

  it('locks for the window, then cancels the running check and opens', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const fake = updaterShell(status({ phase: 'checking' }))
    await initUpdater('https://api/v1', 'cn')
    const { gate, unmount } = mountGate()
    expect(gate.locked.value).toBe(true)
    gate.enter()
    await flushPromises()
    // Entering cancels the check but the window stays until its timer.
    expect(fake.called('cancel_check')).toHaveLength(1)
    expect(gate.locked.value).toBe(true)
    vi.advanceTimersByTime(GATE_WINDOW_MS - 1)
    expect(gate.locked.value).toBe(true)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(gate.locked.value).toBe(false)
    expect(fake.called('cancel_check')).toHaveLength(2)
    unmount()
  })

  it('installs a ready update only on the first landing; back from the workspace the banner offers the choice', async () => {
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
    const fake = updaterShell(status({ phase: 'readyToInstall', version: '0.5.0' }))
    await initUpdater('https://api/v1', 'cn')
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:any(.*)*', component: { template: '<p />' } }] })
    const session = { isLoggedIn: shallowRef(true), authPrompt: reactive({ open: false }), requireLogin: vi.fn() }
    const global = { plugins: [createAppI18n('en'), router], provide: { [SESSION_KEY as symbol]: session } }
    const land = () => mount(HomePage, { global })

    const first = land()
    await flushPromises()
    expect(fake.called('install_pending_update')).toHaveLength(1)
    first.unmount()

    mount(WorkspaceLayout, { global: { ...global, stubs: { HbWorkspaceShell: true } } }).unmount()
    const later = land()
    await flushPromises()
    expect(fake.called('install_pending_update')).toHaveLength(1)
    expect(later.get('[data-hb-enter]').attributes('disabled')).toBeUndefined()
    expect(later.find('[data-hb-gate-countdown]').exists()).toBe(false)
    await later.get('[data-hb-update-restart]').trigger('click')
    await flushPromises()
    expect(fake.called('install_pending_update')).toHaveLength(2) // the user's own choice
    later.unmount()
  })

  it('a check ending in noUpdate opens at once; a ready update installs at once; skip opens for good', async () => {
    const fake = updaterShell(status({ phase: 'checking' }))
    await initUpdater('https://api/v1', 'cn')
    const { gate, unmount } = mountGate()
    fake.emit('updater-state', status({ phase: 'noUpdate' }))
    await flushPromises()
    expect(gate.locked.value).toBe(false)

    fake.emit('updater-state', status({ phase: 'readyToInstall', version: '0.5.0' }))
    await flushPromises()
    expect(fake.called('install_pending_update')).toEqual([{ apiBase: 'https://api/v1', edition: 'cn' }])
    expect(gate.view.value).toEqual({ kind: 'panel', panel: 'installing' })

    fake.emit('updater-state', status({ phase: 'failed', version: '0.5.0', error: 'x' }))
    await flushPromises()
    expect(gate.view.value).toEqual({ kind: 'panel', panel: 'failed' })
    gate.retry()
    fake.emit('updater-state', status({ phase: 'checking' }))
    await flushPromises()
    expect(gate.view.value).toEqual({ kind: 'panel', panel: 'checking' })
    gate.skip()
    fake.emit('updater-state', status({ phase: 'downloading', version: '0.5.0' }))
    await flushPromises()
    expect(gate.locked.value).toBe(false)
    unmount()
    // The skip lasts for the page's life, and a later ready update is not installed.
    const again = mountGate()
    fake.emit('updater-state', status({ phase: 'readyToInstall', version: '0.5.0' }))
    await flushPromises()
    expect(again.gate.locked.value).toBe(false)
    expect(fake.called('install_pending_update')).toHaveLength(1)
    again.unmount()
  })
})
