// Preview generation for images and videos: under the file's lease, assets
// made in the page, uploaded to presigned addresses and recorded on the file.
import { ApiError } from '../../../core/api/errors'
import { reportError } from '../../../core/telemetry/reporter'
import { sizeOf } from '../kinds'
import { inChain } from './chain'
import { imageAssets } from './imageAssets'
import { withPreviewLease, type LeaseState } from './lease'
import { publishAssets, type SlotAsset } from './publish'
import {
  ExpectedPreviewFailure,
  IMAGE_SOURCE_LIMIT,
  isPreviewableImage,
  NONE_RECORD,
  VIDEO_SOURCE_LIMIT,
  type Asset,
  type ClipAsset,
  type GenerationContext,
  type GenerationNode,
  type SpriteAsset,
} from './types'
import { makeClip, makePoster, makeSprite } from './videoAssets'
import { openVideo } from './videoFrames'

export { isPreviewableImage, ExpectedPreviewFailure } from './types'
export { withPreviewLease } from './lease'

type ImageReader = () => Promise<Blob | null | undefined>
interface VideoSource {
  url: string
}

const UNDECODABLE_IMAGE = '源图无法解码生成预览（格式或分辨率超出限制）'

function reportable(error: unknown): boolean {
  return !(error instanceof ExpectedPreviewFailure) && !(error instanceof ApiError)
}

async function failGeneration(
  context: GenerationContext,
  node: GenerationNode,
  lease: LeaseState,
  source: string,
  error: unknown,
): Promise<never> {
  console.warn('[preview] ' + node.name + ' 未生成预览：', error)
  if (reportable(error)) reportError(error, { source })
  // Only under an acquired lease: another client may hold "ready" for this file.
  if (lease.held) await context.api.files.updatePreview(node.id, NONE_RECORD).catch(() => {})
  throw error
}

const sized = (key: string, asset: Asset) => ({ key, width: asset.width, height: asset.height })

async function imageWork(context: GenerationContext, node: GenerationNode, read: ImageReader, lease: LeaseState): Promise<void> {
  try {
    // Refused by size before any byte is read.
    if (sizeOf(node.size) > IMAGE_SOURCE_LIMIT) throw new ExpectedPreviewFailure(UNDECODABLE_IMAGE)
    const blob = await read()
    if (!blob || blob.size === 0) throw new Error('未能读取源文件字节')
    const assets = await imageAssets(blob)
    if (!assets) throw new ExpectedPreviewFailure(UNDECODABLE_IMAGE)
    const { keys, missing } = await publishAssets(context, node, [
      { slot: 'list', asset: assets.list },
      { slot: 'preview', asset: assets.preview },
    ])
    if (missing.length > 0) throw new Error('预签名槽位不匹配：' + missing.join(','))
    await context.api.files.updatePreview(node.id, {
      v: 1,
      status: 'ready',
      list: sized(keys.get('list')!, assets.list),
      preview: sized(keys.get('preview')!, assets.preview),
    })
  } catch (error) {
    await failGeneration(context, node, lease, 'preview:image', error)
  }
}

export async function generateImagePreview(context: GenerationContext, node: GenerationNode, read: ImageReader): Promise<void> {
  if (!isPreviewableImage(node.mimeType)) {
    // Nothing to decode, but the file still gets its "none" record: without
    // one it would count as never tried.
    const failure = new ExpectedPreviewFailure('不支持的图片类型')
    await withPreviewLease(context, node, (lease) => failGeneration(context, node, lease, 'preview:image', failure))
    throw failure
  }
  await inChain(() => withPreviewLease(context, node, (lease) => imageWork(context, node, read, lease)))
}

interface VideoAssets {
  poster: Asset | null
  sprite: SpriteAsset | null
  clip: ClipAsset | null
}

async function oneAsset<T>(make: () => Promise<T | null>): Promise<T | null> {
  try {
    return await make()
  } catch (error) {
    if (reportable(error)) reportError(error, { source: 'preview:video' })
    return null
  }
}

async function videoAssets(url: string): Promise<VideoAssets> {
  let video: HTMLVideoElement
  try {
    video = await openVideo(url)
  } catch (error) {
    throw new ExpectedPreviewFailure('视频无法解码：' + (error instanceof Error ? error.message : String(error)))
  }
  try {
    if (!Number.isFinite(video.duration) || video.duration <= 0 || !video.videoWidth || !video.videoHeight) {
      return { poster: null, sprite: null, clip: null }
    }
    const poster = await oneAsset(() => makePoster(video))
    const sprite = await oneAsset(() => makeSprite(video))
    const clip = await oneAsset(() => makeClip(video))
    return { poster, sprite, clip }
  } finally {
    // Frees the decoder at once.
    video.removeAttribute('src')
    video.load()
  }
}

async function videoWork(
  context: GenerationContext,
  node: GenerationNode,
  source: VideoSource | null,
  lease: LeaseState,
): Promise<void> {
  try {
    if (!source) throw new Error('未能读取源视频')
    const assets = await inChain(() => videoAssets(source.url))
    const present: SlotAsset[] = []
    if (assets.poster) present.push({ slot: 'poster', asset: assets.poster })
    if (assets.sprite) present.push({ slot: 'sprite', asset: assets.sprite })
    if (assets.clip) present.push({ slot: 'clip', asset: assets.clip })
    if (present.length === 0) throw new ExpectedPreviewFailure('视频无法生成预览')
    // A slot the service left out is dropped: the record says "partial".
    const { keys } = await publishAssets(context, node, present)
    if (keys.size === 0) throw new Error('预签名槽位不匹配：' + present.map((p) => p.slot).join(','))
    const video: Record<string, unknown> = {}
    if (assets.poster && keys.has('poster')) video.poster = sized(keys.get('poster')!, assets.poster)
    if (assets.clip && keys.has('clip')) video.clip = { ...sized(keys.get('clip')!, assets.clip), durationMs: assets.clip.durationMs }
    if (assets.sprite && keys.has('sprite')) {
      const s = assets.sprite
      video.sprite = { ...sized(keys.get('sprite')!, s), columns: s.columns, rows: s.rows, timesMs: s.timesMs }
    }
    await context.api.files.updatePreview(node.id, {
      v: 1,
      status: video.poster && video.clip ? 'ready' : 'partial',
      video,
    })
  } catch (error) {
    await failGeneration(context, node, lease, 'preview:video', error)
  }
}

export async function generateVideoPreview(context: GenerationContext, node: GenerationNode, source: VideoSource | null): Promise<void> {
  await withPreviewLease(context, node, (lease) => videoWork(context, node, source, lease))
}

type RegenerateAnswer = 'unsupported' | 'too-large' | 'busy' | 'done'

export interface OpenedSource {
  videoUrl: string
  image(mimeType: string): Promise<Blob>
  release(): Promise<void> | void
}

type SourceOpener = (accessUrl: string) => Promise<OpenedSource>

const busy = new Set<string>()

export async function regeneratePreview(
  context: GenerationContext,
  node: GenerationNode,
  openSource: SourceOpener,
): Promise<RegenerateAnswer> {
  const isVideo = (node.mimeType ?? '').startsWith('video/')
  if (!isVideo && !isPreviewableImage(node.mimeType)) return 'unsupported'
  const size = sizeOf(node.size)
  if (size > (isVideo ? VIDEO_SOURCE_LIMIT : IMAGE_SOURCE_LIMIT)) return 'too-large'
  if (busy.has(node.id)) return 'busy'
  busy.add(node.id)
  try {
    // The lease comes first: nothing is downloaded for a file another client is working on.
    const run = (lease: LeaseState) => regenerateUnderLease(context, node, openSource, isVideo, lease)
    if (isVideo) await withPreviewLease(context, node, run)
    else await inChain(() => withPreviewLease(context, node, run))
    return 'done'
  } finally {
    busy.delete(node.id)
  }
}

async function regenerateUnderLease(
  context: GenerationContext,
  node: GenerationNode,
  openSource: SourceOpener,
  isVideo: boolean,
  lease: LeaseState,
): Promise<void> {
  let source: OpenedSource
  try {
    const { url } = await context.api.files.accessUrl(node.id)
    source = await openSource(url)
  } catch (error) {
    if (!(error instanceof ApiError)) reportError(error, { source: 'feature:preview-regen' })
    throw error
  }
  try {
    if (isVideo) await videoWork(context, node, { url: source.videoUrl }, lease)
    else await imageWork(context, node, () => source.image(node.mimeType ?? ''), lease)
  } finally {
    await source.release()
  }
}
