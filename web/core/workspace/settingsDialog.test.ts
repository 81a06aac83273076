import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { computed, shallowRef } from 'vue'
import { createAppI18n, resetI18nForTests } from '../../config/i18n'
import { SESSION_KEY } from '../session/session'
import { toastManager } from '../ui/toast'
import HbSettingsDialog from './HbSettingsDialog.vue'

function fakeSession(switchAccount: () => Promise<void>) {
  const user = shallowRef<{ nickname: string } | null>({ nickname: 'Ada' })
  return {
    user,
    isLoggedIn: computed(() => user.value !== null),
    logout: vi.fn(async () => {
      user.value = null
    }),
    switchAccount: vi.fn(switchAccount),
  }
}

function mountDialog(session: ReturnType<typeof fakeSession>) {
  resetI18nForTests()
  const wrapper = mount(HbSettingsDialog, {
    props: { open: true, 'onUpdate:open': (value: boolean) => void wrapper.setProps({ open: value }) },
    global: { plugins: [createAppI18n('en')], provide: { [SESSION_KEY as symbol]: session } },
    attachTo: document.body,
  })
  return wrapper
}

afterEach(() => {
  document.body.innerHTML = ''
  toastManager.clear()
})

const q = (css: string) => document.querySelector<HTMLElement>(css)

describe('settings dialog', () => {
  it('opens on the general tab every time', async () => {
    const wrapper = mountDialog(fakeSession(async () => {}))
    await flushPromises()
    q('[data-hb-settings-tab="account"]')!.click()
    await flushPromises()
    expect(q('[data-hb-settings]')!.dataset.tab).toBe('account')
    expect(q('[data-hb-settings-nickname]')!.textContent).toBe('Ada')
    await wrapper.setProps({ open: false })
    await wrapper.setProps({ open: true })
    await flushPromises()
    expect(q('[data-hb-settings]')!.dataset.tab).toBe('general')
    wrapper.unmount()
  })

  it('a failed switch that left the user signed out: error toast, dialog closed, "loggedOut"', async () => {
    const session = fakeSession(async () => {
      session.user.value = null
      throw { code: 'AUTH_TEMP_UNAVAILABLE' }
    })
    const wrapper = mountDialog(session)
    await flushPromises()
    q('[data-hb-settings-tab="account"]')!.click()
    await flushPromises()
    q('[data-hb-switch-account]')!.click()
    await flushPromises()
    q('[data-hb-dialog-confirm]')!.click()
    await flushPromises()
    expect(session.switchAccount).toHaveBeenCalledTimes(1)
    expect(toastManager.toasts[0]).toMatchObject({
      title: 'nav.switchFailed',
      status: 'error',
      description: 'Your sign-in status could not be verified. Check your connection and try again.',
    })
    expect(wrapper.emitted('update:open')?.at(-1)).toEqual([false])
    expect(wrapper.emitted('loggedOut')).toHaveLength(1)
    wrapper.unmount()
  })
})
