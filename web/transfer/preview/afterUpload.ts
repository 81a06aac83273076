import type { Api } from '../../core/api/api'
import type { TransferAdapter, UploadSource } from '../adapter'
import type { UploadedNode } from '../engine/upload'

/**
 * Starts preview generation for a file that has just been uploaded (images
 * and videos). Previews are not generated yet: this does nothing.
 */
export async function generatePreviewAfterUpload(
  _api: Api,
  _adapter: TransferAdapter,
  _node: UploadedNode,
  _source: UploadSource,
): Promise<void> {}
