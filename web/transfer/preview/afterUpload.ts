// Called by the upload queue after each finished upload: images and videos get
// their preview assets from the local file. Failures are the generation's own
// business (logged, recorded as "none"): the upload itself succeeded.
import { generateImagePreview, generateVideoPreview } from './generate/generatePreview'
import type { GenerationContext, GenerationNode, PreviewApi } from './generate/types'
import type { TransferAdapter, UploadSource } from '../adapter'
import type { UploadedNode } from '../engine/upload'

interface LocalPreviewSource {
  /** The local file's bytes (the adapter's read_file_bytes with the 64 MiB limit). */
  readImage(): Promise<Blob | null>
  /** An address a video element can load (the local file allowed for asset reads). */
  videoUrl(): Promise<string | null>
}

export async function generateAfterUpload(
  context: GenerationContext,
  node: GenerationNode,
  source: LocalPreviewSource,
): Promise<void> {
  const mime = node.mimeType ?? ''
  try {
    if (mime.startsWith('video/')) {
      const url = await source.videoUrl().catch(() => null)
      await generateVideoPreview(context, node, url ? { url } : null)
    } else if (mime.startsWith('image/')) {
      // Types that are never previewed are recorded as "none" all the same.
      await generateImagePreview(context, node, () => source.readImage())
    }
  } catch {
    // already warned, reported and recorded by the generation
  }
}

/** The upload queue's hook: generation from the local file that was just uploaded. */
export async function generatePreviewAfterUpload(
  api: PreviewApi,
  adapter: Pick<TransferAdapter, 'previewImage' | 'previewVideoSource' | 'putPreviewObject'>,
  node: UploadedNode,
  source: UploadSource,
): Promise<void> {
  if (typeof node.id !== 'string') return
  const mimeType = node.mimeType ?? source.mimeType
  await generateAfterUpload(
    { api, put: (url, contentType, blob) => adapter.putPreviewObject(url, contentType, blob) },
    { id: node.id, name: source.name, mimeType, size: source.size },
    {
      readImage: () => adapter.previewImage(source, mimeType ?? 'application/octet-stream'),
      videoUrl: async () => (await adapter.previewVideoSource(source))?.url ?? null,
    },
  )
}
