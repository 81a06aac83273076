import type { AppLocale } from './i18n'

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const
const EM_DASH = '—'

function toNumber(value: unknown): number {
  if (typeof value === 'bigint') return Number(value)
  return Number(value)
}

/** Byte size as text: "1.5 KB", "100 KB", "-2.0 KB", "—" for non-numbers. */
export function formatBytes(value: unknown): string {
  const n = toNumber(value)
  if (!Number.isFinite(n)) return EM_DASH
  const sign = n < 0 ? '-' : ''
  let magnitude = Math.abs(n)
  let unit = 0
  while (magnitude >= 1024 && unit < UNITS.length - 1) {
    magnitude /= 1024
    unit += 1
  }
  const digits = unit === 0 || magnitude >= 100 ? 0 : 1
  return `${sign}${roundHalfUp(magnitude, digits)} ${UNITS[unit]}`
}

function roundHalfUp(value: number, digits: number): string {
  const factor = 10 ** digits
  // A small epsilon keeps exact halves (1.25 stored as 1.2499…) rounding up.
  const rounded = Math.floor(value * factor + 0.5 + 1e-9) / factor
  return rounded.toFixed(digits)
}

// The options `toLocaleString` uses by default; one formatter per locale, since
// building one costs far more than formatting (a list formats 50 dates at once).
const DATE_TIME_OPTIONS: Intl.DateTimeFormatOptions = {
  year: 'numeric',
  month: 'numeric',
  day: 'numeric',
  hour: 'numeric',
  minute: 'numeric',
  second: 'numeric',
}
const dateTimeFormats = new Map<string, Intl.DateTimeFormat>()

/** A date and time in the locale's default format; "—" when it is no date. */
export function formatDateTime(value: unknown, locale: AppLocale | string = 'zh-CN'): string {
  if (typeof value !== 'string' && typeof value !== 'number') return EM_DASH
  const date = new Date(value)
  if (Number.isNaN(date.getTime())) return EM_DASH
  let format = dateTimeFormats.get(locale)
  if (!format) {
    format = new Intl.DateTimeFormat(locale, DATE_TIME_OPTIONS)
    dateTimeFormats.set(locale, format)
  }
  return format.format(date)
}

/** Used share of the total in percent, between 0 and 100, not rounded. */
export function usagePercent(used: unknown, total: unknown): number {
  const u = toNumber(used)
  const t = toNumber(total)
  if (!Number.isFinite(t) || t <= 0) return 0
  if (!Number.isFinite(u) || u <= 0) return 0
  return Math.min(100, (u / t) * 100)
}
