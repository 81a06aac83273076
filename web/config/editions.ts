import { hasMessage, supportedLocales, translate } from './i18n'
import { BUILD_EDITION_ID, rawEditions, type FilingEntry, type LegalLinks, type RawEdition } from './editionData'
import { toastManager } from '../core/ui/toast'

export type { FilingEntry, LegalLinks, RawEdition }

/** A resolved edition: its id, its settings, and the message key of its name. */
export type Edition = { id: string } & RawEdition & { labelKey: string }

/** The edition table of this build ("cn", then "global"). */
export const editions: Readonly<Record<string, RawEdition>> = rawEditions(__HARBELLE_DEV_BUILD__)

const isText = (v: unknown): v is string => typeof v === 'string'
const startsWith = (v: unknown, prefix: string): boolean => isText(v) && v.startsWith(prefix)
const isHttps = (v: unknown): boolean => startsWith(v, 'https://')
const SCHEME_RULE = /^[a-z][a-z0-9-]*$/

function validFiling(entry: unknown): boolean {
  if (entry === null || typeof entry !== 'object') return false
  const { text, href } = entry as Record<string, unknown>
  return isText(text) && text !== '' && isHttps(href)
}

function validLegal(legal: unknown): boolean {
  if (legal === null || typeof legal !== 'object') return false
  const { terms, privacy, consumer } = legal as Record<string, unknown>
  return isHttps(terms) && isHttps(privacy) && isHttps(consumer)
}

/**
 * Resolves and checks one edition of a table; throws an Error with the
 * first failing rule's message.
 */
export function resolveEdition(id?: string | null, table: Readonly<Record<string, RawEdition>> = editions): Edition {
  const key = id ?? ''
  const raw = Object.prototype.hasOwnProperty.call(table, key)
    ? (table[key] as unknown as Record<string, unknown>)
    : undefined
  if (!raw) throw new Error(`未知发行版本：${key}，合法值：${Object.keys(table).join(' / ')}`)
  const fail = (field: string): never => {
    throw new Error(`发行版本 ${key} 的 ${field} 非法`)
  }
  if (!(supportedLocales as readonly unknown[]).includes(raw.defaultLocale)) {
    throw new Error(`发行版本 ${key} 的 defaultLocale 非法：${String(raw.defaultLocale)}`)
  }
  if (!isHttps(raw.ssoIssuer)) fail('ssoIssuer')
  if (!startsWith(raw.ssoDiscoveryPath, '/')) fail('ssoDiscoveryPath')
  if (!isHttps(raw.downloadUrl)) fail('downloadUrl')
  if (!Array.isArray(raw.beian) || !raw.beian.every(validFiling)) fail('beian')
  if (!validLegal(raw.legal)) fail('legal')
  if (!isHttps(raw.apiBase)) fail('apiBase')
  if (!isText(raw.ssoDesktopClientId) || raw.ssoDesktopClientId === '') fail('ssoDesktopClientId')
  if (!isText(raw.desktopScheme) || !SCHEME_RULE.test(raw.desktopScheme)) fail('desktopScheme')
  if (!isText(raw.shareAssetsOrigin) || (raw.shareAssetsOrigin !== '' && !isHttps(raw.shareAssetsOrigin))) {
    fail('shareAssetsOrigin')
  }
  const r = raw as unknown as RawEdition
  return {
    id: key,
    defaultLocale: r.defaultLocale,
    ssoIssuer: r.ssoIssuer,
    ssoDiscoveryPath: r.ssoDiscoveryPath,
    downloadUrl: r.downloadUrl,
    beian: r.beian.map((e) => ({ text: e.text, href: e.href })),
    legal: { terms: r.legal.terms, privacy: r.legal.privacy, consumer: r.legal.consumer },
    apiBase: r.apiBase,
    shareAssetsOrigin: r.shareAssetsOrigin,
    ssoDesktopClientId: r.ssoDesktopClientId,
    desktopScheme: r.desktopScheme,
    labelKey: `edition.${key}`,
  }
}

/** The edition this build is fixed to, resolved when this module loads. */
export const currentEdition: Edition = resolveEdition(__HARBELLE_EDITION__ || BUILD_EDITION_ID)

/** The edition's display name in the current language, or the id itself. */
export function editionLabel(id: string): string {
  const key = `edition.${id}`
  return hasMessage(key) ? translate(key) : id
}

interface HealthApi {
  system: { health(): Promise<unknown> }
}

/**
 * Asks the service which edition it serves; shows one error toast when it
 * names another edition. Never fails its caller.
 */
export async function checkEditionMismatch(api: HealthApi, edition: Edition): Promise<void> {
  try {
    const answer = await api.system.health()
    const reported =
      answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>).edition : undefined
    if (typeof reported !== 'string' || reported === '' || reported === edition.id) return
    toastManager.add({
      title: 'edition.mismatchTitle',
      // Rendered at display time, so a language switch re-renders it at once.
      description: () =>
        translate('edition.mismatchDesc', { client: editionLabel(edition.id), server: editionLabel(reported) }),
      status: 'error',
    })
  } catch {
    // a failed or malformed health answer is ignored
  }
}
