// Which cell of the frame strip shows while the pointer rests on the time range.
import type { VideoInputs } from './previewRecord'

export interface ScrubThumb {
  time: number
  label: string
  width: number
  height: number
  backgroundPosition: string
  backgroundSize: string
}

export function timeLabel(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds))
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`
}

export function scrubThumb(sprite: NonNullable<VideoInputs['sprite']>, fraction: number, duration: number): ScrubThumb | null {
  if (!sprite.timesMs.length || !sprite.columns || !sprite.rows || !(duration > 0) || !Number.isFinite(duration)) return null
  const time = Math.min(1, Math.max(0, fraction)) * duration
  const ms = time * 1000
  let frame = 0
  sprite.timesMs.forEach((at, i) => {
    if (at <= ms) frame = i
  })
  const column = frame % sprite.columns
  const row = Math.floor(frame / sprite.columns)
  const cellWidth = sprite.width / sprite.columns
  const cellHeight = sprite.height / sprite.rows
  return {
    time,
    label: timeLabel(time),
    width: Math.round(cellWidth),
    height: Math.round(cellHeight),
    backgroundPosition: `${-Math.round(column * cellWidth)}px ${-Math.round(row * cellHeight)}px`,
    backgroundSize: `${sprite.width}px ${sprite.height}px`,
  }
}

export interface Rect {
  left: number
  top: number
  width: number
  height: number
}

/** How far the scrub thumbnail stands above the bottom edge of the picture, where the control bar lies. */
export const THUMB_LIFT = 52

/** The picture of footage with aspect ratio N shown contained (letterboxed) in a video element's rectangle. */
export function pictureRect(element: Rect, ratio: number): Rect {
  const width = Math.min(element.width, element.height * ratio)
  const height = width / ratio
  return {
    left: element.left + (element.width - width) / 2,
    top: element.top + (element.height - height) / 2,
    width,
    height,
  }
}

/**
 * The scrub thumbnail's place in the player's own box (CSS left and bottom):
 * centred on the pointer, standing THUMB_LIFT px above the picture's bottom
 * edge, whatever room the player leaves around the picture.
 */
export function thumbPlacement(player: Rect, element: Rect, ratio: number, pointerX: number): { left: number; bottom: number } {
  const picture = pictureRect(element, ratio)
  const playerBottom = player.top + player.height
  return {
    left: Math.round(pointerX - player.left),
    bottom: Math.round(playerBottom - (picture.top + picture.height) + THUMB_LIFT),
  }
}

/** The video box inside a W x H container for an aspect ratio N. */
export function videoBox(containerWidth: number, containerHeight: number, ratio: number): { width: number; height: number } {
  const width = Math.min(containerWidth, containerHeight * ratio)
  return { width: Math.round(width), height: Math.round(width / ratio) }
}

export const MIN_ZOOM = 0.2
export const MAX_ZOOM = 8

export function wheelZoom(scale: number, deltaY: number): number {
  const next = deltaY < 0 ? scale * 1.15 : scale / 1.15
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, next))
}
