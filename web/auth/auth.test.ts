import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { resolveEdition, type RawEdition } from '../config/editions'
import { rawEditions } from '../config/editionData'
import { createAppI18n, resetI18nForTests } from '../config/i18n'
import { ApiError } from '../core/api/errors'
import { SESSION_KEY } from '../core/session/session'
import { MARKER } from '../core/shell/bridge'
import { CONSENT_KEY, CONSENT_VERSION, hasConsent } from './consent'
import { createDesktopAuth, signInFailure, signInSettings } from './externalAuth'
import HbAuthDialog from './HbAuthDialog.vue'

beforeEach(() => {
  localStorage.clear()
  document.body.innerHTML = ''
  resetI18nForTests()
})

afterEach(() => {
  delete (globalThis as Record<string, unknown>)[MARKER]
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('sign-in settings and errors', () => {
  it('strips every trailing "/" of the issuer before building the discovery address', () => {
    const table: Record<string, RawEdition> = { cn: { ...rawEditions(false).cn, ssoIssuer: 'https://id.example//' } }
    expect(signInSettings(resolveEdition('cn', table))).toMatchObject({
      issuer: 'https://id.example',
      discoveryUrl: 'https://id.example/api/sso/.well-known/openid-configuration',
      clientId: 'harbelle-desktop-cn',
      desktopScheme: 'talvenor-harbelle-universal',
    })
  })

  it.each([
    ['SSO_CANCELLED', new ApiError(0, 'SSO_CANCELLED', 'SSO_CANCELLED')],
    ['SSO_SOMETHING_NEW', new ApiError(0, 'SSO_SOMETHING_NEW', 'SSO_SOMETHING_NEW')],
    ['ACCOUNT_DISABLED', 'ACCOUNT_DISABLED'],
    ['DESKTOP_SCHEME_INVALID', 'DESKTOP_SCHEME_INVALID'],
    ['网络请求失败', '网络请求失败'],
  ])('the back end text %s becomes %o', (text, expected) => {
    expect(signInFailure(text)).toEqual(expected)
  })

  it('outside the desktop shell the sign-in fails at once and cancel does nothing', async () => {
    const fetchSpy = vi.fn()
    vi.stubGlobal('fetch', fetchSpy)
    const auth = createDesktopAuth(signInSettings(resolveEdition('cn')))
    await expect(auth.start()).rejects.toMatchObject({ status: 0, code: 'SSO_DESKTOP_UNAVAILABLE', message: 'Desktop SSO requires the native app' })
    await auth.cancel?.()
    expect(fetchSpy).not.toHaveBeenCalled()
  })

  it('in the shell it calls sso_login with the settings and maps an SSO_ refusal', async () => {
    ;(globalThis as Record<string, unknown>)[MARKER] = { on: () => 1, off: () => {}, dispatch: () => 0 }
    const bodies: unknown[] = []
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      bodies.push([url, JSON.parse(new TextDecoder().decode(init.body as ArrayBuffer))])
      return new Response(JSON.stringify('SSO_LOOPBACK_TIMEOUT'), { status: 400 })
    })
    const auth = createDesktopAuth(signInSettings(resolveEdition('cn')))
    await expect(auth.start(undefined, true)).rejects.toMatchObject({ code: 'SSO_LOOPBACK_TIMEOUT', status: 0 })
    expect(bodies[0]).toEqual([
      'ipc://localhost/sso_login',
      expect.objectContaining({ clientId: 'harbelle-desktop-cn', reauthorize: true, apiBase: expect.stringMatching(/\/v1$/) }),
    ])
  })
})

describe('consent', () => {
  it.each([
    [null, false],
    ['2025-01-01', false],
    [CONSENT_VERSION + ' ', false],
    [CONSENT_VERSION, true],
  ])('stored %j counts as consent: %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem(CONSENT_KEY, stored)
    expect(hasConsent()).toBe(expected)
  })
})

describe('HbAuthDialog', () => {
  function mountDialog(login: () => Promise<void>) {
    const session = {
      authPrompt: reactive({ open: false, pending: null, returnTo: null }),
      loginWithTalvenor: vi.fn(login),
      dismissPrompt: vi.fn(() => {
        session.authPrompt.open = false
      }),
    }
    const wrapper = mount(HbAuthDialog, {
      props: { edition: 'cn' },
      global: { plugins: [createAppI18n('zh-CN')], provide: { [SESSION_KEY as symbol]: session } },
      attachTo: document.body,
    })
    return { session, wrapper }
  }
  const q = <T extends Element>(selector: string): T | null => document.querySelector<T>(selector)

  it('an older consent leaves the box unticked and the button disabled; ticking and signing in stores the version', async () => {
    localStorage.setItem(CONSENT_KEY, '2020-01-01')
    const { session } = mountDialog(async () => {
      session.authPrompt.open = false
    })
    session.authPrompt.open = true
    await flushPromises()
    const box = q<HTMLInputElement>('[data-hb-consent-box]')!
    const submit = q<HTMLButtonElement>('[data-hb-auth-submit]')!
    expect(box.checked).toBe(false)
    expect(submit.disabled).toBe(true)
    // A submit that still arrives without consent starts nothing.
    q<HTMLFormElement>('[data-hb-auth-dialog] form')!.dispatchEvent(new Event('submit', { cancelable: true }))
    await flushPromises()
    expect(q('[data-hb-auth-error]')?.textContent).toBe('请先勾选同意全部协议后再登录')
    expect(session.loginWithTalvenor).not.toHaveBeenCalled()
    box.click()
    await flushPromises()
    expect(submit.disabled).toBe(false)
    submit.click()
    await flushPromises()
    expect(session.loginWithTalvenor).toHaveBeenCalledTimes(1)
    expect(localStorage.getItem(CONSENT_KEY)).toBe(CONSENT_VERSION)
  })

  it('shows a failure in the alert, keeps the dialog open, and clears it when opened again', async () => {
    localStorage.setItem(CONSENT_KEY, CONSENT_VERSION)
    const { session } = mountDialog(async () => {
      throw new ApiError(0, 'SSO_CANCELLED', 'SSO_CANCELLED')
    })
    session.authPrompt.open = true
    await flushPromises()
    expect(q<HTMLInputElement>('[data-hb-consent-box]')!.checked).toBe(true)
    q<HTMLButtonElement>('[data-hb-auth-submit]')!.click()
    await flushPromises()
    expect(q('[role="alert"]')?.textContent).toBe('你已取消 Talvenor 授权，未登录 Harbelle。')
    expect(q('[data-hb-auth-dialog]')).not.toBeNull()
    expect(q<HTMLButtonElement>('[data-hb-auth-submit]')!.disabled).toBe(false)
    q<HTMLButtonElement>('[data-hb-auth-close]')!.click()
    await flushPromises()
    expect(session.dismissPrompt).toHaveBeenCalled()
    session.authPrompt.open = true
    await flushPromises()
    expect(q('[role="alert"]')).toBeNull()
  })

  it('lists the three agreements in order with the catalogue brackets', async () => {
    const { session } = mountDialog(async () => {})
    session.authPrompt.open = true
    await flushPromises()
    const links = [...document.querySelectorAll<HTMLAnchorElement>('[data-hb-consent] a')]
    expect(links.map((a) => a.textContent)).toEqual(['《用户协议》', '《隐私协议》', '《消费协议》'])
    expect(links.map((a) => new URL(a.href).pathname)).toEqual(['/terms', '/privacy', '/consumer'])
    expect(links.every((a) => a.target === '_blank' && a.rel.includes('noopener'))).toBe(true)
  })
})
