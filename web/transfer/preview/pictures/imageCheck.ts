// What a picture check finds, shared by the checks of picture files, of
// pictures in data addresses and of SVG content.
import { exceedsPixelLimit, type ImageDimensions } from './imageHeader'

export type ImageVerdict = 'allowed' | 'too-large' | 'unknown'

export interface ImageCheck {
  verdict: ImageVerdict
  /** Elements the engine builds to show it (an SVG's, its <use> copies included); none for a raster image. */
  elements: number
}

export const ALLOWED_NOTHING: ImageCheck = { verdict: 'allowed', elements: 0 }
export const REFUSED: ImageCheck = { verdict: 'unknown', elements: 0 }
export const TOO_LARGE: ImageCheck = { verdict: 'too-large', elements: 0 }

/** The first failing check, else the elements of all of them. */
export function combine(a: ImageCheck, b: ImageCheck): ImageCheck {
  if (a.verdict !== 'allowed') return a
  if (b.verdict !== 'allowed') return b
  return { verdict: 'allowed', elements: a.elements + b.elements }
}

/** A raster picture of a known size: shown within the pixel limit. */
export function rasterCheck(dimensions: ImageDimensions): ImageCheck {
  return exceedsPixelLimit(dimensions) ? TOO_LARGE : ALLOWED_NOTHING
}

/** The check of an SVG's content; handed to the checks of the pictures an SVG may hold, which may be SVGs in turn. */
export type SvgCheck = (bytes: Uint8Array, elementRoom: number) => ImageCheck
