// A picture file: a raster image by the size its header names, an SVG by
// what its content loads and builds.
import { looksLikeSvg, type ImageProbe } from './imageHeader'
import { rasterCheck, REFUSED, type ImageCheck, type ImageVerdict } from './imageCheck'
import { checkSvg } from './svgPictures'

/**
 * Raster images are shown only with a known size within the limit; vector
 * images only when read whole, holding no picture that fails this check, and
 * building at most `elementRoom` elements.
 */
export function checkImage(probe: ImageProbe, elementRoom: number): ImageCheck {
  if (probe.dimensions) return rasterCheck(probe.dimensions)
  return probe.whole && looksLikeSvg(probe.head) ? checkSvg(probe.head, elementRoom) : REFUSED
}

export function imageVerdict(probe: ImageProbe, elementRoom: number): ImageVerdict {
  return checkImage(probe, elementRoom).verdict
}
