// Poster, frame strip and a short silent H.264 clip, all made from a video element.
import { context2d, encodeCanvas, makeCanvas } from './encodeCanvas'
import { coverDraw, DARK_FRAME, frameStats, sampleTimes, seekTo, SHORTEST_VIDEO } from './videoFrames'
import type { Asset, ClipAsset, SpriteAsset } from './types'

const CELL_WIDTH = 160
const CELL_HEIGHT = 90
const CLIP_FPS = 15
const CLIP_BITRATE = 300_000
const CLIP_SECONDS = 6

const round = (x: number) => Math.floor(x + 0.5)

export async function makePoster(video: HTMLVideoElement): Promise<Asset | null> {
  let best: { time: number; entropy: number } | null = null
  for (const time of sampleTimes(video.duration, 8)) {
    await seekTo(video, time)
    const { mean, entropy } = frameStats(video)
    if (mean < DARK_FRAME) continue
    if (!best || entropy > best.entropy) best = { time, entropy }
  }
  if (!best) return null
  await seekTo(video, best.time)
  const portrait = video.videoHeight > video.videoWidth
  const width = portrait ? Math.max(1, round((360 * video.videoWidth) / video.videoHeight)) : 640
  const canvas = makeCanvas(width, 360)
  coverDraw(context2d(canvas), video, 0, 0, width, 360)
  return { ...(await encodeCanvas(canvas)), width, height: 360 }
}

export async function makeSprite(video: HTMLVideoElement): Promise<SpriteAsset | null> {
  const times = sampleTimes(video.duration, 10)
  if (times.length === 0) return null
  const canvas = makeCanvas(CELL_WIDTH * times.length, CELL_HEIGHT)
  const context = context2d(canvas)
  const kept: number[] = []
  for (const time of times) {
    await seekTo(video, time)
    if (frameStats(video).mean < DARK_FRAME) continue
    const x = kept.length * CELL_WIDTH
    // Clipped to its cell, so a wide frame does not spill into its neighbours.
    context.save()
    context.beginPath()
    context.rect(x, 0, CELL_WIDTH, CELL_HEIGHT)
    context.clip()
    coverDraw(context, video, x, 0, CELL_WIDTH, CELL_HEIGHT)
    context.restore()
    kept.push(Math.round(time * 1000))
  }
  if (kept.length === 0) return null
  let out = canvas
  if (kept.length < times.length) {
    out = makeCanvas(CELL_WIDTH * kept.length, CELL_HEIGHT)
    context2d(out).drawImage(canvas, 0, 0)
  }
  return {
    ...(await encodeCanvas(out)),
    width: out.width,
    height: CELL_HEIGHT,
    columns: kept.length,
    rows: 1,
    timesMs: kept,
  }
}

/** Clip size: within 480 x 270, even sides, never enlarged. */
export function clipSize(width: number, height: number): { width: number; height: number } {
  const n = Math.min(480 / width, 270 / height, 1)
  return { width: Math.max(2, round((width * n) / 2) * 2), height: Math.max(2, round((height * n) / 2) * 2) }
}

/** The middle of the video, at most 6 s, 15 frames a second. */
export function clipSpan(duration: number): { start: number; length: number; frames: number } {
  const length = Math.min(duration, CLIP_SECONDS)
  return { start: Math.max(0, (duration - length) / 2), length, frames: Math.max(1, round(CLIP_FPS * length)) }
}

// The first encoder in a fresh web process can take the process down unless
// the media stack was touched before.
function touchMediaStack(): void {
  document.createElement('video').canPlayType('video/mp4; codecs="avc1.42E01E"')
}

export async function makeClip(video: HTMLVideoElement): Promise<ClipAsset | null> {
  if (typeof VideoEncoder === 'undefined' || !(video.duration > SHORTEST_VIDEO)) return null
  touchMediaStack()
  const size = clipSize(video.videoWidth, video.videoHeight)
  const media = await import('mediabunny')
  const supported = await media
    .canEncodeVideo('avc', { width: size.width, height: size.height, bitrate: CLIP_BITRATE })
    .catch(() => false)
  if (!supported) return null
  const span = clipSpan(video.duration)
  const canvas = makeCanvas(size.width, size.height)
  const context = context2d(canvas)
  const target = new media.BufferTarget()
  const output = new media.Output({ format: new media.Mp4OutputFormat({ fastStart: 'in-memory' }), target })
  const source = new media.CanvasSource(canvas, { codec: 'avc', bitrate: CLIP_BITRATE, keyFrameInterval: 2 })
  output.addVideoTrack(source, { frameRate: CLIP_FPS })
  try {
    await output.start()
    for (let g = 0; g < span.frames; g++) {
      await seekTo(video, span.start + g / CLIP_FPS)
      coverDraw(context, video, 0, 0, size.width, size.height)
      await source.add(g / CLIP_FPS, 1 / CLIP_FPS)
    }
    await output.finalize()
  } catch (error) {
    await output.cancel().catch(() => {})
    throw error
  }
  if (!target.buffer) return null
  return {
    blob: new Blob([target.buffer], { type: 'video/mp4' }),
    contentType: 'video/mp4',
    width: size.width,
    height: size.height,
    durationMs: round(1000 * span.length),
  }
}
