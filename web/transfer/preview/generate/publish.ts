import type { Asset, GenerationContext, GenerationNode } from './types'

export interface SlotAsset {
  slot: string
  asset: Asset
}

interface Upload {
  slot: string
  url: string
  key: string
}

function uploadsOf(answer: { uploads: unknown }): Upload[] {
  const list = Array.isArray(answer?.uploads) ? answer.uploads : []
  return list.map((entry) => {
    const e = (entry ?? {}) as Record<string, unknown>
    return { slot: String(e.slot ?? ''), url: typeof e.url === 'string' ? e.url : '', key: typeof e.key === 'string' ? e.key : '' }
  })
}

/**
 * Presigns and uploads the assets; answers slot -> storage key. Every asked
 * slot needs its own url and key: a record must never name an undefined key.
 * Slots the answer left out come back in `missing`.
 */
export async function publishAssets(
  context: GenerationContext,
  node: GenerationNode,
  assets: SlotAsset[],
): Promise<{ keys: Map<string, string>; missing: string[] }> {
  const answer = await context.api.files.presignPreview(
    node.id,
    assets.map(({ slot, asset }) => ({ slot, contentType: asset.contentType, size: asset.blob.size })),
  )
  const uploads = uploadsOf(answer)
  for (const upload of uploads) {
    if (!assets.some((a) => a.slot === upload.slot)) throw new Error('预签名槽位不匹配：' + upload.slot)
  }
  const usable = uploads.filter((u) => u.url !== '' && u.key !== '')
  await Promise.all(
    usable.map((upload) => {
      const { asset } = assets.find((a) => a.slot === upload.slot)!
      return context.put(upload.url, asset.contentType, asset.blob)
    }),
  )
  const keys = new Map(usable.map((u) => [u.slot, u.key]))
  return { keys, missing: assets.map((a) => a.slot).filter((slot) => !keys.has(slot)) }
}
