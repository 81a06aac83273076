import { formatBytes } from '../../config/format'
import type { MessageParams } from '../../config/i18n'
import { downloadPercent, type DownloadRow } from '../downloads'
import type { UploadRow } from '../queue'

type Translate = (key: string, params?: MessageParams) => string

/** Remaining time: seconds below a minute (at least 1), else whole minutes rounded up. */
export function etaText(t: Translate, eta: number): string {
  return eta < 60
    ? t('download.etaSeconds', { n: Math.max(1, Math.ceil(eta)) })
    : t('download.etaMinutes', { n: Math.ceil(eta / 60) })
}

export function downloadStatusText(t: Translate, row: DownloadRow): string {
  if (row.status === 'done') return t('download.done')
  if (row.status === 'failed') return row.error ? `${t('download.failed')}：${row.error}` : t('download.failed')
  const parts: string[] = []
  if (row.speed > 0) parts.push(`${formatBytes(row.speed)}/s`)
  if (row.eta !== null) parts.push(t('download.etaLeft', { eta: etaText(t, row.eta) }))
  parts.push(`${downloadPercent(row)}%`)
  return parts.join(' · ')
}

export function uploadStatusText(t: Translate, row: Pick<UploadRow, 'phase' | 'percent' | 'retryAttempt' | 'retryDelayMs'>): string {
  if (row.phase === 'retrying') {
    return t('upload.phase.retrying', { attempt: row.retryAttempt, delay: Math.max(1, Math.ceil(row.retryDelayMs / 1000)) })
  }
  if (row.phase === 'uploading') return `${row.percent}%`
  return t(`upload.phase.${row.phase}`)
}

/** Which rows of a fixed-height list are on screen, with a few more around them. */
export function visibleWindow(count: number, scrollTop: number, viewport: number, rowHeight: number, overscan = 4) {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan)
  const last = Math.min(count, Math.ceil((scrollTop + viewport) / rowHeight) + overscan)
  return { first, last, before: first * rowHeight, after: Math.max(0, (count - last) * rowHeight) }
}
