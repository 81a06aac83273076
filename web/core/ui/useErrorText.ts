import { hasMessage, translate, type MessageParams } from '../../config/i18n'

/** The user text of any error value. */
export function errorText(error: unknown): string {
  if (typeof error === 'string' && error !== '') return error
  if (error !== null && typeof error === 'object') {
    const { code, params, message } = error as { code?: unknown; params?: unknown; message?: unknown }
    if (typeof code === 'string' && hasMessage(`apiError.${code}`)) {
      const values = params !== null && typeof params === 'object' ? (params as MessageParams) : undefined
      return translate(`apiError.${code}`, values)
    }
    if (typeof message === 'string' && message !== '') return message
  }
  return translate('common.error')
}

/** Returns the mapping of any error value to a user text. */
export function useErrorText(): (error: unknown) => string {
  return errorText
}
