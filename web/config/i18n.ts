import { computed, type WritableComputedRef } from 'vue'
import { createI18n, useI18n } from 'vue-i18n'
import zhCN from './messages/zh-CN'
import en from './messages/en'

export const supportedLocales = ['zh-CN', 'en'] as const
export type AppLocale = (typeof supportedLocales)[number]

const FALLBACK_LOCALE: AppLocale = 'zh-CN'
const LOCALE_STORAGE_KEY = 'hb.locale'
const LOCALE_COOKIE = 'hb_locale'
const COOKIE_ATTRIBUTES = 'path=/;max-age=31536000;samesite=lax'

export const messages = { 'zh-CN': zhCN, en }

export type MessageParams = Record<string, unknown>

function isSupportedLocale(value: unknown): value is AppLocale {
  return typeof value === 'string' && (supportedLocales as readonly string[]).includes(value)
}

function localStorageOrNull(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

/** The locale of the first "hb_locale" cookie in a cookie text, or null. */
export function readCookieLocale(cookieText: string): AppLocale | null {
  for (const rawPart of cookieText.split(';')) {
    const part = rawPart.trim()
    const eq = part.indexOf('=')
    const name = eq < 0 ? part : part.slice(0, eq)
    if (name !== LOCALE_COOKIE) continue
    const value = eq < 0 ? '' : part.slice(eq + 1)
    let decoded: string
    try {
      decoded = decodeURIComponent(value)
    } catch {
      return null // not valid URL encoding: treated as no stored choice
    }
    return isSupportedLocale(decoded) ? decoded : null
  }
  return null
}

/** The locale the user chose earlier, or null. */
export function readStoredLocale(): AppLocale | null {
  const storage = localStorageOrNull()
  if (storage) {
    const stored = storage.getItem(LOCALE_STORAGE_KEY)
    if (isSupportedLocale(stored)) return stored
  }
  if (typeof document !== 'undefined') return readCookieLocale(document.cookie)
  return null
}

export function storeLocale(locale: AppLocale): void {
  localStorageOrNull()?.setItem(LOCALE_STORAGE_KEY, locale)
  if (typeof document !== 'undefined') {
    document.cookie = `${LOCALE_COOKIE}=${encodeURIComponent(locale)};${COOKIE_ATTRIBUTES}`
  }
}

function buildI18n(locale: AppLocale) {
  return createI18n({
    legacy: false,
    locale,
    fallbackLocale: FALLBACK_LOCALE,
    messages,
    missingWarn: false,
    fallbackWarn: false,
  })
}

export type AppI18n = ReturnType<typeof buildI18n>

let instance: AppI18n | null = null

/** Builds the page's one message instance and remembers its global translator. */
export function createAppI18n(locale: AppLocale): AppI18n {
  instance = buildI18n(locale)
  return instance
}

/** The global translator's text; the key itself before the instance exists. */
export function translate(key: string, params?: MessageParams): string {
  if (!instance) return key
  return instance.global.t(key, params ?? {})
}

/** Whether the current locale's table has the key. */
export function hasMessage(key: string): boolean {
  if (!instance) return false
  return instance.global.te(key, instance.global.locale.value)
}

/** For components: translator, existence test, current locale and the switch. */
export function useLocale(): {
  t: (key: string, params?: MessageParams) => string
  te: (key: string) => boolean
  locale: WritableComputedRef<AppLocale>
  setLocale: (locale: AppLocale) => void
} {
  const { t, te, locale } = useI18n({ useScope: 'global' })
  const current = computed<AppLocale>({
    get: () => locale.value as AppLocale,
    set: (value) => {
      locale.value = value
    },
  })
  return {
    t: (key, params) => t(key, params ?? {}),
    te: (key) => te(key, locale.value),
    locale: current,
    setLocale: (next) => {
      if (!isSupportedLocale(next)) return
      locale.value = next
      storeLocale(next)
    },
  }
}

/** Where dialogs and toasts are attached: "#app" when the page has it. */
export const overlayTarget: string =
  typeof document !== 'undefined' && document.getElementById('app') ? '#app' : 'body'

/** For tests: forget the message instance. */
export function resetI18nForTests(): void {
  instance = null
}
