import { translate } from '../../config/i18n'
import { toastManager } from '../ui'
import type { MoveResult } from './moveNodes'

const MAX_FAILURE_LINES = 3

/** At most three failure lines, then one line counting the rest. */
export function shortenedLines(lines: readonly string[]): string {
  const shown = lines.slice(0, MAX_FAILURE_LINES)
  if (lines.length > MAX_FAILURE_LINES) shown.push(translate('files.toast.moreFailures', { count: lines.length - MAX_FAILURE_LINES }))
  return shown.join('\n')
}

const failureText = (error: unknown): string => (typeof error === 'string' ? error : JSON.stringify(error) ?? '')

/** The toasts after a move: success, or the partial result with one line per failure. */
export function showMoveToasts(result: MoveResult): void {
  if (result.failures.length === 0) {
    if (result.total > 1) toastManager.add({ title: { key: 'files.toast.movedCount', params: { count: result.moved } }, status: 'success' })
    else toastManager.add({ title: 'files.toast.moved', description: result.movedNames[0] ?? '', status: 'success' })
    return
  }
  const lines = result.failures.map((failure) => `${failure.name}：${failureText(failure.error)}`)
  toastManager.add({
    title: { key: 'files.toast.movedPartial', params: { moved: result.moved, failed: result.failures.length } },
    description: () => shortenedLines(lines),
    status: result.moved > 0 ? 'info' : 'error',
  })
}
