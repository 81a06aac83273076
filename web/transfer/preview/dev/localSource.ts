// Bridge-backed generation inputs for the developer probe; the transfer
// adapter offers the same members to the pages.
import { invoke, invokeRaw, localMediaSrc } from '../../../core/shell'
import type { OpenedSource } from '../generate/generatePreview'
import type { GenerationContext, PreviewApi } from '../generate/types'

export function bridgeGenerationContext(api: PreviewApi): GenerationContext {
  return {
    api,
    put: async (url, contentType, blob) => {
      await invokeRaw('put_object_bytes', await blob.arrayBuffer(), { 'x-put-url': url, 'x-content-type': contentType })
    },
  }
}

const EXTENSION = /\.[a-z0-9]{1,8}$/

export async function openRemoteSource(accessUrl: string, name: string): Promise<OpenedSource> {
  const ext = name.toLowerCase().match(EXTENSION)?.[0] ?? ''
  const path = await invoke<string>('download_preview_source', { url: accessUrl, fileName: crypto.randomUUID() + ext })
  await invoke('allow_asset_read', { path })
  return {
    videoUrl: localMediaSrc(path),
    image: async (mimeType) =>
      new Blob([await invoke<ArrayBuffer>('read_file_bytes', { path, maxBytes: 64 * 1024 * 1024 })], { type: mimeType }),
    release: () => invoke('remove_preview_source', { path }).then(() => undefined),
  }
}
