import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { checkEditionMismatch, currentEdition, editionLabel, editions, resolveEdition } from './editions'
import { rawEditions, type RawEdition } from './editionData'
import { createAppI18n, resetI18nForTests } from './i18n'
import { toastManager } from '../core/ui/toast'
import { resolveToastDetail, resolveToastMessage } from '../core/ui/toastText'

function tableWith(change: Partial<Record<keyof RawEdition, unknown>>): Record<string, RawEdition> {
  const table = rawEditions(false)
  return { ...table, cn: { ...table.cn, ...change } as RawEdition }
}

const fails = (change: Partial<Record<keyof RawEdition, unknown>>) => () => resolveEdition('cn', tableWith(change))

describe('resolveEdition', () => {
  it('resolves both editions of the release and the developer table', () => {
    for (const dev of [false, true]) {
      const table = rawEditions(dev)
      expect(Object.keys(table)).toEqual(['cn', 'global'])
      for (const id of ['cn', 'global']) {
        const edition = resolveEdition(id, table)
        expect(edition.id).toBe(id)
        expect(edition.labelKey).toBe(`edition.${id}`)
        expect(edition.apiBase.endsWith('/v1')).toBe(true)
      }
    }
  })

  it('points the developer build at the local development service', () => {
    const cn = resolveEdition('cn', rawEditions(true))
    expect(cn.apiBase).toBe('https://127.0.0.1/v1')
    expect(cn.ssoIssuer).toBe('https://127.0.0.1')
    expect(new URL(cn.legal.terms).origin).toBe('https://127.0.0.1')
  })

  it('uses only reserved example hosts in the release build', () => {
    const addresses = JSON.stringify(rawEditions(false)).match(/https:\/\/[^/"]+/g) ?? []
    for (const address of addresses) expect(new URL(address).hostname.endsWith('.example')).toBe(true)
  })

  it('fixes the current edition to cn with its own fields in order', () => {
    expect(currentEdition.id).toBe('cn')
    expect(currentEdition.defaultLocale).toBe('zh-CN')
    expect(currentEdition.desktopScheme).toBe('talvenor-harbelle-universal')
    expect(Object.keys(currentEdition)).toEqual([
      'id',
      'defaultLocale',
      'ssoIssuer',
      'ssoDiscoveryPath',
      'downloadUrl',
      'beian',
      'legal',
      'apiBase',
      'shareAssetsOrigin',
      'ssoDesktopClientId',
      'desktopScheme',
      'labelKey',
    ])
    expect(editions.global.ssoDesktopClientId).toBe('harbelle-desktop-global')
  })

  it('refuses an unknown or missing id', () => {
    expect(() => resolveEdition('x')).toThrow('未知发行版本：x，合法值：cn / global')
    expect(() => resolveEdition()).toThrow('未知发行版本：，合法值：cn / global')
    expect(() => resolveEdition('toString')).toThrow('未知发行版本：toString')
  })

  it('checks every field with its own message, in order', () => {
    expect(fails({ defaultLocale: 'fr' })).toThrow('发行版本 cn 的 defaultLocale 非法：fr')
    expect(fails({ defaultLocale: 3 })).toThrow('发行版本 cn 的 defaultLocale 非法：3')
    expect(fails({ ssoIssuer: 'http://a' })).toThrow('发行版本 cn 的 ssoIssuer 非法')
    expect(fails({ ssoDiscoveryPath: 'api/sso' })).toThrow('发行版本 cn 的 ssoDiscoveryPath 非法')
    expect(fails({ downloadUrl: null })).toThrow('发行版本 cn 的 downloadUrl 非法')
    expect(fails({ beian: 'x' })).toThrow('发行版本 cn 的 beian 非法')
    expect(fails({ legal: { terms: 'https://a', privacy: 'https://a' } })).toThrow('发行版本 cn 的 legal 非法')
    expect(fails({ apiBase: 'http://api/v1' })).toThrow('发行版本 cn 的 apiBase 非法')
    expect(fails({ ssoDesktopClientId: '' })).toThrow('发行版本 cn 的 ssoDesktopClientId 非法')
    expect(fails({ desktopScheme: 'x_y' })).toThrow('发行版本 cn 的 desktopScheme 非法')
    expect(fails({ shareAssetsOrigin: 'http://assets' })).toThrow('发行版本 cn 的 shareAssetsOrigin 非法')
    // the first failure wins
    expect(fails({ ssoIssuer: 'x', shareAssetsOrigin: 'x' })).toThrow('发行版本 cn 的 ssoIssuer 非法')
  })

  it('accepts an empty share-asset origin', () => {
    expect(resolveEdition('cn', tableWith({ shareAssetsOrigin: '' })).shareAssetsOrigin).toBe('')
  })

  it('refuses desktop schemes with upper case, a leading digit or an underscore', () => {
    for (const scheme of ['Talvenor', '1harbelle', 'a_b', '']) {
      expect(fails({ desktopScheme: scheme })).toThrow('desktopScheme 非法')
    }
    expect(resolveEdition('cn', tableWith({ desktopScheme: 'a-1' })).desktopScheme).toBe('a-1')
  })

  it('fails the whole filing list on one bad entry', () => {
    const good = { text: 'A', href: 'https://a.example/' }
    expect(fails({ beian: [good, { text: '', href: 'https://b.example/' }] })).toThrow('beian 非法')
    expect(fails({ beian: [good, { text: 'B', href: 'http://b.example/' }] })).toThrow('beian 非法')
  })
})

describe('edition label and mismatch check', () => {
  beforeEach(() => {
    toastManager.clear()
    resetI18nForTests()
  })
  afterEach(() => toastManager.clear())

  it('labels editions in the current language, or by id', () => {
    expect(editionLabel('cn')).toBe('cn') // before the catalogue exists
    createAppI18n('zh-CN')
    expect(editionLabel('cn')).toBe('通用版')
    expect(editionLabel('mars')).toBe('mars')
  })

  it('shows one error toast when the service reports another edition', async () => {
    const i18n = createAppI18n('zh-CN')
    await checkEditionMismatch({ system: { health: async () => ({ edition: 'global' }) } }, currentEdition)
    expect(toastManager.toasts).toHaveLength(1)
    const toast = toastManager.toasts[0]
    expect(toast.status).toBe('error')
    expect(resolveToastMessage(toast.title)).toBe('版本配置不一致')
    expect(resolveToastDetail(toast.description)).toBe('当前客户端为「通用版」，但所连 API 报告为「海外版」，请检查部署配置。')
    i18n.global.locale.value = 'en'
    expect(resolveToastDetail(toast.description)).toBe(
      'This client is “Universal” but the connected API reports “Global”. Please check the deployment configuration.',
    )
  })

  it('shows nothing for the same edition, no edition or a failure', async () => {
    createAppI18n('zh-CN')
    for (const health of [
      async () => ({ edition: 'cn' }),
      async () => ({ edition: null }),
      async () => ({}),
      async () => null,
      async () => {
        throw new Error('down')
      },
    ]) {
      await checkEditionMismatch({ system: { health } }, currentEdition)
    }
    expect(toastManager.toasts).toHaveLength(0)
  })
})
