import { hasMessage, translate } from '../../config/i18n'
import type { ToastText } from './toast'

/** Renders a toast text: a function is called, a message key translated, any other text kept. */
export function resolveToastText(text: ToastText | undefined): string {
  if (text === undefined) return ''
  if (typeof text === 'function') return text()
  if (typeof text === 'object') return translate(text.key, text.params)
  return hasMessage(text) ? translate(text) : text
}
