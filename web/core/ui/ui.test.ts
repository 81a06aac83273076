import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests, type AppI18n } from '../../config/i18n'
import { ApiError } from '../api/errors'
import { errorText } from './useErrorText'
import { toastDuration, toastManager } from './toast'
import HbDialog from './HbDialog.vue'
import HbInput from './HbInput.vue'
import HbLegalLinks from './HbLegalLinks.vue'
import HbEditionBadge from './HbEditionBadge.vue'
import HbLocaleSwitcher from './HbLocaleSwitcher.vue'
import HbToaster from './HbToaster.vue'
import HbButton from './HbButton.vue'
import HbBrandLogo from './HbBrandLogo.vue'

let i18n: AppI18n

beforeEach(() => {
  localStorage.clear()
  document.body.innerHTML = ''
  resetI18nForTests()
  i18n = createAppI18n('zh-CN')
})

afterEach(() => {
  toastManager.clear()
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('useErrorText', () => {
  it('maps errors to user texts', () => {
    expect(errorText('本地文件不存在')).toBe('本地文件不存在')
    expect(errorText(new ApiError(502, 'x', 'UPLOAD_PART_FAILED', { status: 503 }))).toBe('分片上传失败（HTTP 503）')
    expect(errorText(new ApiError(0, 'Load failed', 'NETWORK'))).toBe('Load failed')
    expect(errorText({ code: 'SSO_CANCELLED' })).toBe('你已取消 Talvenor 授权，未登录 Harbelle。')
    expect(errorText('')).toBe('操作失败')
    expect(errorText(new ApiError(500, ''))).toBe('操作失败')
    expect(errorText(null)).toBe('操作失败')
    expect(errorText(42)).toBe('操作失败')
    i18n.global.locale.value = 'en'
    expect(errorText({ code: 'AUTH_TEMP_UNAVAILABLE', message: 'm' })).toBe(
      'Your sign-in status could not be verified. Check your connection and try again.',
    )
  })
})

describe('toasts', () => {
  it('stay 8 s for errors, 5 s for others and until closed while loading', () => {
    vi.useFakeTimers()
    expect([toastDuration('error'), toastDuration('success'), toastDuration('info'), toastDuration(undefined)]).toEqual([
      8000, 5000, 5000, 5000,
    ])
    const error = toastManager.add({ title: 'common.error', status: 'error' })
    const success = toastManager.add({ title: 'common.confirm', status: 'success' })
    const loading = toastManager.add({ title: 'common.loading', status: 'loading' })
    expect(toastManager.toasts.map((t) => t.id)).toEqual([loading, success, error]) // newest first
    vi.advanceTimersByTime(5000)
    expect(toastManager.toasts.map((t) => t.id)).toEqual([loading, error])
    vi.advanceTimersByTime(3000)
    expect(toastManager.toasts.map((t) => t.id)).toEqual([loading])
    vi.advanceTimersByTime(600_000)
    expect(toastManager.toasts.map((t) => t.id)).toEqual([loading])
    toastManager.update(loading, { status: 'success' })
    vi.advanceTimersByTime(5000)
    expect(toastManager.toasts).toHaveLength(0)
  })

  it('follows a pending operation', async () => {
    const done = toastManager.promise(Promise.resolve(3), {
      loading: { title: 'common.loading', status: 'loading' },
      success: (n) => ({ title: `ok ${n}`, status: 'success' }),
      error: { title: 'common.error', status: 'error' },
    })
    expect(toastManager.toasts[0].status).toBe('loading')
    await done
    await Promise.resolve()
    expect(toastManager.toasts[0]).toMatchObject({ title: 'ok 3', status: 'success' })
  })

  it('render, close, and follow a language switch at once', async () => {
    document.body.innerHTML = '<div id="app"></div>'
    const wrapper = mount(HbToaster, { global: { plugins: [i18n] }, attachTo: '#app' })
    toastManager.add({ title: 'files.toast.moveFailed', description: '网络错误', status: 'error' })
    toastManager.add({ title: { key: 'files.toast.uploaded', params: { count: 3 } }, status: 'success' })
    await nextTick()
    expect(document.querySelector('[data-hb-toast="success"] [data-hb-toast-title]')!.textContent).toBe('已上传 3 个文件')
    const toast = document.querySelector('[data-hb-toast="error"]')!
    expect(toast.querySelector('[data-hb-toast-title]')!.textContent).toBe('移动失败')
    expect(toast.querySelector('[data-hb-toast-description]')!.textContent!.trim()).toBe('网络错误')
    expect(document.querySelector('[data-hb-toaster]')!.getAttribute('aria-label')).toBe('通知')
    i18n.global.locale.value = 'en'
    await nextTick()
    expect(document.querySelector('[data-hb-toast="error"] [data-hb-toast-title]')!.textContent).toBe('Could not move')
    expect(document.querySelector('[data-hb-toast="success"] [data-hb-toast-title]')!.textContent).toBe('Uploaded 3 file(s)')
    expect(document.querySelector('[data-hb-toast-close]')!.getAttribute('aria-label')).toBe('Close notification')
    for (const button of document.querySelectorAll<HTMLButtonElement>('[data-hb-toast-close]')) button.click()
    expect(toastManager.toasts).toHaveLength(0)
    wrapper.unmount()
  })
})

describe('HbDialog', () => {
  function mountDialog(props: Record<string, unknown>) {
    document.body.innerHTML = '<div id="app"></div>'
    const open = ref(true)
    const events: string[] = []
    const Host = defineComponent(() => () =>
      h(
        HbDialog,
        {
          ...props,
          open: open.value,
          'onUpdate:open': (v: boolean) => (open.value = v),
          onConfirm: () => events.push('confirm'),
          onCancel: () => events.push('cancel'),
        },
        { default: () => h('p', { id: 'content' }, 'body') },
      ),
    )
    const wrapper = mount(Host, { global: { plugins: [i18n] }, attachTo: '#app' })
    return { wrapper, open, events }
  }

  it('exposes the title as its description when it has none, and confirm does not close', async () => {
    const { wrapper, open, events } = mountDialog({ title: 'files.dialog.delete.title' })
    await flushPromises()
    const dialog = document.querySelector('[role="dialog"]')!
    expect(dialog).not.toBeNull()
    const describedBy = dialog.getAttribute('aria-describedby')!
    expect(document.getElementById(describedBy)!.textContent).toBe('删除')
    ;(document.querySelector('[data-hb-dialog-confirm]') as HTMLButtonElement).click()
    await flushPromises()
    expect(events).toEqual(['confirm'])
    expect(open.value).toBe(true)
    ;(document.querySelector('[data-hb-dialog-cancel]') as HTMLButtonElement).click()
    await flushPromises()
    expect(events).toEqual(['confirm', 'cancel'])
    expect(open.value).toBe(false)
    wrapper.unmount()
  })

  it('re-renders its texts on a language switch and hides cancel on request', async () => {
    const { wrapper } = mountDialog({ title: 'trash.dialog.purge.title', description: 'trash.dialog.purgeAll.desc', hideCancel: true, danger: true })
    await flushPromises()
    expect(document.querySelector('[data-hb-dialog-cancel]')).toBeNull()
    expect(document.querySelector('[data-hb-dialog-confirm]')!.textContent!.trim()).toBe('确定')
    i18n.global.locale.value = 'en'
    await flushPromises()
    expect(document.querySelector('[role="dialog"]')!.textContent).toContain('Empty the entire recycle bin?')
    expect(document.querySelector('[data-hb-dialog-confirm]')!.textContent!.trim()).toBe('OK')
    wrapper.unmount()
  })
})

describe('HbInput', () => {
  it('never shows the clear button for passwords, and reveals on request', async () => {
    const wrapper = mount(HbInput, {
      props: { modelValue: 'secret', type: 'password', clearable: true },
      global: { plugins: [i18n] },
    })
    expect(wrapper.find('[data-hb-clear]').exists()).toBe(false)
    const reveal = wrapper.find('[data-hb-reveal]')
    expect(reveal.attributes('aria-label')).toBe('显示密码')
    await reveal.trigger('click')
    expect(wrapper.find('input').attributes('type')).toBe('text')
    expect(wrapper.find('[data-hb-reveal]').attributes('aria-pressed')).toBe('true')
  })

  it('clears a non-empty value', async () => {
    const wrapper = mount(HbInput, {
      props: { modelValue: 'abc', clearable: true, placeholder: 'p', 'onUpdate:modelValue': (v: string) => wrapper.setProps({ modelValue: v }) },
      global: { plugins: [i18n] },
    })
    expect(wrapper.find('input').attributes('placeholder')).toBe('p')
    await wrapper.find('[data-hb-clear]').trigger('click')
    expect(wrapper.props('modelValue')).toBe('')
    expect(wrapper.find('[data-hb-clear]').exists()).toBe(false)
  })
})

describe('brand pieces', () => {
  it('shows exactly the three agreements without filing entries', () => {
    const links = mount(HbLegalLinks, { props: { edition: 'cn' }, global: { plugins: [i18n] } })
    expect(links.findAll('a').map((a) => a.text())).toEqual(['用户协议', '隐私协议', '消费协议'])
    expect(links.findAll('a').every((a) => a.attributes('rel')?.includes('noopener'))).toBe(true)
    const withFiling = mount(HbLegalLinks, { props: { edition: 'cn', filing: true }, global: { plugins: [i18n] } })
    expect(withFiling.findAll('a')).toHaveLength(5)
  })

  it('labels the edition badge, or shows an unknown id', async () => {
    const badge = mount(HbEditionBadge, { props: { edition: 'cn' }, global: { plugins: [i18n] } })
    expect(badge.find('[data-hb-edition-label]').text()).toBe('通用版')
    await badge.setProps({ edition: 'mars' })
    expect(badge.find('[data-hb-edition-label]').text()).toBe('mars')
  })

  it('switches and stores the language', async () => {
    const switcher = mount(HbLocaleSwitcher, { global: { plugins: [i18n] } })
    const buttons = switcher.findAll('button')
    expect(buttons.map((b) => [b.text(), b.attributes('aria-pressed')])).toEqual([
      ['中文', 'true'],
      ['English', 'false'],
    ])
    await buttons[1].trigger('click')
    expect(i18n.global.locale.value).toBe('en')
    expect(localStorage.getItem('hb.locale')).toBe('en')
    expect(switcher.attributes('aria-label')).toBe('Language')
  })

  it('renders buttons and the compact logo', () => {
    const button = mount(HbButton, { props: { variant: 'danger', size: 'sm' }, slots: { default: 'Go' } })
    expect(button.element.tagName).toBe('BUTTON')
    expect(button.attributes('type')).toBe('button')
    const logo = mount(HbBrandLogo, { props: { compact: true } })
    expect(logo.find('[data-hb-wordmark]').text()).toBe('Talvenor.Harbelle')
    expect(logo.find('svg').attributes('aria-hidden')).toBe('true')
  })
})
