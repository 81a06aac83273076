import { isPreviewableImage } from '../../transfer/preview/generate/types'
import { isFolder, listThumb, type FileNode } from './fileNode'

/** Largest sources the page's automatic generation takes on. */
const AUTO_PREVIEW_LIMITS = { video: 2_147_483_648, image: 67_108_864 } as const

type PreviewFacts = Pick<FileNode, 'type' | 'mimeType' | 'preview'>

const isVideo = (node: Pick<FileNode, 'mimeType'>): boolean => (node.mimeType ?? '').startsWith('video/')

/** Byte count of a node; NaN for anything that is not a whole decimal number. */
function byteCount(size: unknown): number {
  if (typeof size === 'number') return Number.isFinite(size) ? size : Number.NaN
  if (typeof size === 'string' && /^\d+$/.test(size.trim())) return Number(size.trim())
  return Number.NaN
}

/** A file without a list thumbnail whose kind the generator handles: the generate button shows. */
export function canGeneratePreview(node: PreviewFacts): boolean {
  if (isFolder(node) || listThumb(node) !== null) return false
  return isVideo(node) || isPreviewableImage(node.mimeType)
}

/** A file that never had a preview record and is small enough for the automatic queue. */
export function isAutoPreviewEligible(node: PreviewFacts & Pick<FileNode, 'size'>): boolean {
  if (isFolder(node) || (node.preview !== undefined && node.preview !== null)) return false
  const size = byteCount(node.size)
  if (Number.isNaN(size)) return false
  if (isVideo(node)) return size <= AUTO_PREVIEW_LIMITS.video
  return isPreviewableImage(node.mimeType) && size <= AUTO_PREVIEW_LIMITS.image
}
