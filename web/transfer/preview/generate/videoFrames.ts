// Opening a video element and stepping through it for frames.
import { context2d, makeCanvas } from './encodeCanvas'

const WAIT_MS = 30_000
export const SHORTEST_VIDEO = 0.4
export const DARK_FRAME = 12

export function waitFor(video: HTMLVideoElement, event: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const done = () => {
      clearTimeout(timer)
      video.removeEventListener(event, onEvent)
      video.removeEventListener('error', onError)
    }
    const onEvent = () => {
      done()
      resolve()
    }
    const onError = () => {
      done()
      reject(new Error(event + ' 失败'))
    }
    const timer = setTimeout(() => {
      done()
      reject(new Error('等待 ' + event + ' 超时'))
    }, WAIT_MS)
    video.addEventListener(event, onEvent)
    video.addEventListener('error', onError)
  })
}

export async function openVideo(url: string): Promise<HTMLVideoElement> {
  const video = document.createElement('video')
  video.muted = true
  video.playsInline = true
  video.preload = 'metadata'
  video.crossOrigin = 'anonymous'
  const metadata = waitFor(video, 'loadedmetadata')
  video.src = url
  await metadata
  if (!Number.isFinite(video.duration)) {
    const change = waitFor(video, 'durationchange')
    video.currentTime = Number.MAX_SAFE_INTEGER
    await change
    if (!Number.isFinite(video.duration)) throw new Error('视频时长不可用')
  }
  return video
}

export async function seekTo(video: HTMLVideoElement, t: number): Promise<void> {
  const duration = Number.isFinite(video.duration) ? video.duration : Number.MAX_SAFE_INTEGER
  const target = Math.min(Math.max(t, 0.02), Math.max(0.02, duration - 0.02))
  if (Math.abs(video.currentTime - target) < 0.02 && video.readyState >= 2) return
  const seeked = waitFor(video, 'seeked')
  video.currentTime = target
  await seeked
}

/** k times spread over d seconds (none for very short videos). */
export function sampleTimes(d: number, k: number): number[] {
  if (!(d > SHORTEST_VIDEO)) return []
  const n = Math.min(k, Math.max(2, Math.floor(2 * d)))
  return Array.from({ length: n }, (_, i) => Math.min(Math.max((d * (i + 0.5)) / n, 0.02), d - 0.02))
}

let statsCanvas: HTMLCanvasElement | null = null

export function frameStats(video: HTMLVideoElement): { mean: number; entropy: number } {
  statsCanvas ??= makeCanvas(48, 27)
  const context = context2d(statsCanvas, { willReadFrequently: true })
  context.drawImage(video, 0, 0, 48, 27)
  const { data } = context.getImageData(0, 0, 48, 27)
  const bins = new Array<number>(16).fill(0)
  let sum = 0
  const pixels = data.length / 4
  for (let i = 0; i < data.length; i += 4) {
    const luminance = (299 * data[i] + 587 * data[i + 1] + 114 * data[i + 2]) / 1000
    sum += luminance
    bins[Math.min(15, Math.floor(luminance / 16))] += 1
  }
  let entropy = 0
  for (const count of bins) {
    if (count === 0) continue
    const p = count / pixels
    entropy -= p * Math.log2(p)
  }
  return { mean: sum / pixels, entropy }
}

/** Draws the frame scaled to cover the box, centred on it. */
export function coverDraw(context: CanvasRenderingContext2D, video: HTMLVideoElement, x: number, y: number, w: number, h: number): void {
  const scale = Math.max(w / video.videoWidth, h / video.videoHeight)
  const dw = video.videoWidth * scale
  const dh = video.videoHeight * scale
  context.drawImage(video, x + (w - dw) / 2, y + (h - dh) / 2, dw, dh)
}
