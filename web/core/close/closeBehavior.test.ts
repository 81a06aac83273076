import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { nextTick, shallowRef } from 'vue'
import { createAppI18n, resetI18nForTests } from '../../config/i18n'
import { installFakeShell, type FakeShell } from '../../tests/fakeShell'
import { toastManager } from '../ui/toast'
import CloseBehaviorSetting from './CloseBehaviorSetting.vue'
import {
  HIDE_GUARD_MS,
  chooseCloseAction,
  closeState,
  initCloseBehavior,
  requestWindowClose,
  resetCloseBehaviorForTests,
} from './closeBehavior'

// The shell side of the close flow: a stored preference and the window commands.
function closeShell(stored: string | null = null, notifications = true): FakeShell {
  let preference = stored
  return installFakeShell({
    close_preference: () => preference,
    set_close_preference: (args) => {
      preference = String(args.action)
      return null
    },
    hide_to_tray: () => null,
    exit_application: () => null,
    'plugin:notification|is_permission_granted': () => notifications,
    'plugin:notification|request_permission': () => (notifications ? 'granted' : 'denied'),
    'plugin:notification|notify': () => null,
  })
}

const windowCommands = (shell: FakeShell) =>
  shell.calls.map((c) => c.command).filter((c) => ['hide_to_tray', 'exit_application', 'close_preference', 'set_close_preference'].includes(c))

let shell: FakeShell
const isLoggedIn = shallowRef(true)
let uploads = 0

async function start(stored: string | null = null, notifications = true): Promise<void> {
  shell = closeShell(stored, notifications)
  await initCloseBehavior({ isLoggedIn, activeUploadCount: () => uploads })
}

beforeEach(() => {
  resetI18nForTests()
  createAppI18n('en')
  resetCloseBehaviorForTests()
  isLoggedIn.value = true
  uploads = 0
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
})
afterEach(() => {
  vi.useRealTimers()
  shell.remove()
  toastManager.clear()
})

describe('close flow', () => {
  it('signed out: quits at once without reading the preference', async () => {
    isLoggedIn.value = false
    await start('tray')
    await requestWindowClose()
    expect(windowCommands(shell)).toEqual(['exit_application'])
    expect(closeState.dialogOpen).toBe(false)
  })

  it('every close request of the window is kept and decided by the flow', async () => {
    await start('exit')
    shell.emit('window://close-requested', null)
    await flushPromises()
    expect(windowCommands(shell)).toEqual(['close_preference', 'exit_application'])
  })

  it('"tray" remembered: stores it, hides with a notice counting the uploads, and later hides at once', async () => {
    await start()
    uploads = 3
    await requestWindowClose()
    expect(closeState).toMatchObject({ dialogOpen: true, remember: true })
    await chooseCloseAction('tray')
    await flushPromises()
    expect(closeState.dialogOpen).toBe(false)
    expect(shell.called('set_close_preference')).toEqual([{ action: 'tray' }])
    expect(shell.called('plugin:notification|notify')).toEqual([
      { options: { title: 'Harbelle is running in the background', body: '3 upload task(s) will continue in the background' } },
    ])

    // A second request inside the guard is ignored; after it, it hides without asking.
    await requestWindowClose()
    expect(shell.called('hide_to_tray')).toHaveLength(1)
    vi.advanceTimersByTime(HIDE_GUARD_MS)
    uploads = 0
    await requestWindowClose()
    await flushPromises()
    expect(closeState.dialogOpen).toBe(false)
    expect(shell.called('hide_to_tray')).toHaveLength(2)
    expect(shell.called('plugin:notification|notify')).toHaveLength(1)
  })

  it('"tray" with the box cleared hides, stores nothing, and asks again next time', async () => {
    await start()
    await requestWindowClose()
    closeState.remember = false
    await chooseCloseAction('tray')
    vi.advanceTimersByTime(HIDE_GUARD_MS)
    expect(shell.called('set_close_preference')).toEqual([])
    expect(shell.called('hide_to_tray')).toHaveLength(1)
    await requestWindowClose()
    expect(closeState).toMatchObject({ dialogOpen: true, remember: true })
  })

  it('no notice without uploads or without permission', async () => {
    await start('tray', false)
    uploads = 2
    await requestWindowClose()
    await flushPromises()
    expect(shell.called('plugin:notification|request_permission')).toHaveLength(1)
    expect(shell.called('plugin:notification|notify')).toEqual([])
  })

  it('signing out closes an open dialog; a failed action shows the error toast and keeps the window', async () => {
    await start()
    await requestWindowClose()
    isLoggedIn.value = false
    await nextTick()
    expect(closeState.dialogOpen).toBe(false)

    isLoggedIn.value = true
    await requestWindowClose()
    shell.commands.set_close_preference = () => {
      throw new Error('disk full')
    }
    await chooseCloseAction('exit')
    expect(shell.called('exit_application')).toEqual([])
    expect(closeState.busy).toBe(false)
    expect(toastManager.toasts.map((t) => [t.title, t.status])).toEqual([['windowBehavior.failed', 'error']])
  })

  it('an unknown stored choice counts as none', async () => {
    await start('minimize')
    await requestWindowClose()
    expect(closeState.dialogOpen).toBe(true)
    expect(windowCommands(shell)).toEqual(['close_preference'])
  })
})

describe('close behaviour setting', () => {
  it('shows "tray" for nothing stored without storing it; the same option sends nothing; a failed save restores', async () => {
    shell = closeShell(null)
    const wrapper = mount(CloseBehaviorSetting, { global: { plugins: [createAppI18n('en')] } })
    await flushPromises()
    const checked = () => wrapper.findAll('[role="radio"]').filter((r) => r.attributes('aria-checked') === 'true').map((r) => r.attributes('data-hb-close-option'))
    expect(checked()).toEqual(['tray'])
    await wrapper.get('[data-hb-close-option="tray"]').trigger('click')
    expect(shell.called('set_close_preference')).toEqual([])

    shell.commands.set_close_preference = () => {
      throw new Error('read-only')
    }
    await wrapper.get('[data-hb-close-option="exit"]').trigger('click')
    await flushPromises()
    expect(checked()).toEqual(['tray'])
    expect(toastManager.toasts[0]).toMatchObject({ title: 'windowBehavior.settingFailed', status: 'error' })

    shell.commands.set_close_preference = () => null
    await wrapper.get('[data-hb-close-option="exit"]').trigger('click')
    await flushPromises()
    expect(checked()).toEqual(['exit'])
    expect(shell.called('set_close_preference').at(-1)).toEqual({ action: 'exit' })
  })
})
