/** One stored asset of a preview record as the service lists it. */
interface PreviewAsset {
  url?: string
  width?: number
  height?: number
  key?: string
}

interface PreviewRecord {
  v?: number
  status?: string
  list?: PreviewAsset
  preview?: PreviewAsset
  video?: { poster?: PreviewAsset; clip?: PreviewAsset; sprite?: PreviewAsset }
}

/** A file or folder as the service's files operations answer it. */
export interface FileNode {
  id: string
  name: string
  type: 'FILE' | 'FOLDER'
  mimeType: string | null
  size: string
  parentId: string | null
  path: string
  protectedRole?: string | null
  preview?: PreviewRecord | null
  updatedAt: string
  createdAt: string
  [key: string]: unknown
}

interface Thumb {
  src: string
  width: number | null
  height: number | null
}

/** What tiles and hover cards show for a node. */
export interface NodeMedia extends Thumb {
  video: boolean
  clip: string | null
}

const asThumb = (asset: PreviewAsset): Thumb => ({ src: asset.url as string, width: asset.width ?? null, height: asset.height ?? null })

export const isFolder = (node: Pick<FileNode, 'type'>): boolean => node.type === 'FOLDER'
export const isProtected = (node: Pick<FileNode, 'protectedRole'>): boolean => Boolean(node.protectedRole)

/** The list thumbnail: the `list` asset, else the video poster. */
export function listThumb(node: Pick<FileNode, 'preview'>): Thumb | null {
  const preview = node.preview
  if (!preview || typeof preview !== 'object') return null
  if (preview.list?.url) return asThumb(preview.list)
  if (preview.video?.poster?.url) return asThumb(preview.video.poster)
  return null
}

/** The media of tiles and hover cards: the poster with its clip, else the preview or list image. */
export function nodeMedia(node: Pick<FileNode, 'preview'>): NodeMedia | null {
  const preview = node.preview
  if (!preview || typeof preview !== 'object') return null
  const clip = preview.video?.clip?.url ?? null
  const poster = preview.video?.poster
  if (poster?.url) return { ...asThumb(poster), video: true, clip }
  const image = preview.preview ?? preview.list
  if (image?.url) return { ...asThumb(image), video: false, clip }
  return null
}
