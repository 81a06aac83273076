export interface Box {
  left: number
  top: number
  right: number
  bottom: number
}

const HOVER_CAPTION_PX = 38

/** The hover card's image box and position for media of the given size. */
export function hoverCardLayout(
  media: { width: number; height: number },
  anchor: Box,
  anchorPaddingRight: number,
  viewport: { width: number; height: number },
): { width: number; height: number; left: number; top: number } {
  const k = Math.min(320 / Math.max(1, media.width), (0.6 * viewport.height) / Math.max(1, media.height))
  let width = Math.max(1, Math.round(media.width * k))
  let height = Math.max(1, Math.round(media.height * k))
  if (height + HOVER_CAPTION_PX > viewport.height - 32) {
    height = Math.max(1, viewport.height - 32 - HOVER_CAPTION_PX)
    width = Math.max(1, Math.min(width, Math.round((height * media.width) / Math.max(1, media.height))))
  }
  const cardHeight = height + HOVER_CAPTION_PX
  const left = Math.min(Math.max(16, anchor.right - anchorPaddingRight - width), viewport.width - width - 16)
  const middle = (anchor.top + anchor.bottom) / 2
  const top = Math.min(Math.max(16, middle - cardHeight / 2), viewport.height - cardHeight - 16)
  return { width, height, left, top }
}
