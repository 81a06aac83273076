import { translate } from '../../config/i18n'
import type { ToastDetail, ToastMessage } from './toast'

/** Renders a title or button label: a function is called, anything else is a message key. */
export function resolveToastMessage(text: ToastMessage | undefined): string {
  if (text === undefined) return ''
  if (typeof text === 'function') return text()
  if (typeof text === 'object') return translate(text.key, text.params)
  return translate(text)
}

/** Renders a description: a plain string as it stands (a name is never a key), else like a title. */
export function resolveToastDetail(text: ToastDetail | undefined): string {
  return typeof text === 'string' ? text : resolveToastMessage(text)
}
