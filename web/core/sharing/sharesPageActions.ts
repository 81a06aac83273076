import { translate } from '../../config/i18n'
import type { Api } from '../api/api'
import { buildShareLink, type ShareRecord, type SharedNode } from './shareModel'

export type ShareCopyKind = 'link' | 'password' | 'combined'

/** The text a copy of this kind produces; a password is fetched from the service. */
export function shareCopyProducer(
  api: Pick<Api, 'shares'>,
  baseUrl: string,
  share: Pick<ShareRecord, 'id' | 'token'>,
  kind: ShareCopyKind,
): () => Promise<string> {
  const link = buildShareLink(baseUrl, share.token)
  if (kind === 'link') return async () => link
  return async () => {
    const answer = await api.shares.copyCredentials(share.id)
    const password = answer?.password
    if (typeof password !== 'string' || password === '') throw new Error(translate('shares.dialog.legacyPassword'))
    return kind === 'password' ? password : translate('shares.dialog.combinedText', { link, password })
  }
}

export function isPreviewableShare(share: ShareRecord): boolean {
  return share.rootType === 'FILE' && share.status !== 'SOURCE_MISSING' && !!share.file
}

/** The distinct files of the previewable rows, in row order: the preview dialog's list. */
export function previewableFiles(shares: readonly ShareRecord[]): SharedNode[] {
  const seen = new Set<string>()
  const files: SharedNode[] = []
  for (const share of shares) {
    if (!isPreviewableShare(share) || seen.has(share.file!.id)) continue
    seen.add(share.file!.id)
    files.push(share.file!)
  }
  return files
}
