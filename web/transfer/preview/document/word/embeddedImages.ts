// Pictures inside documents (data addresses in Markdown, the pictures of a
// Word document) are checked like image files before the frame decodes them;
// one that fails the check is shown as a plain placeholder.
import type { PreviewBudget } from '../../budget'
import { addressPicture, cssPictures } from '../../pictures/pictureAddresses'
import { checkSvg } from '../../pictures/svgPictures'

const PLACEHOLDER_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="160" height="100" viewBox="0 0 160 100">' +
  '<rect x="1" y="1" width="158" height="98" rx="8" fill="#150f26" stroke="#2a2340" stroke-width="2"/>' +
  '<circle cx="100" cy="38" r="7" fill="#3a3158"/><path d="M50 72l20-24 13 15 9-10 18 19z" fill="#3a3158"/></svg>'

/** A neutral picture in place of one that is not shown. */
export const IMAGE_PLACEHOLDER = 'data:image/svg+xml,' + encodeURIComponent(PLACEHOLDER_SVG)

/** The bytes a data address holds, or null for any other address or a broken one. */
export { dataUrlBytes } from '../../pictures/dataAddress'

// The verdict on each address a budget was charged for: the frame decodes a
// picture once however many elements show it (a header's on every page), so
// the same address is checked and charged once.
const verdicts = new WeakMap<PreviewBudget, Map<string, boolean>>()

/**
 * True for a data address whose picture has a known size within the limit, or
 * is a vector image without such pictures. The pictures of one document share
 * the preview's budget: a raster picture's decoded pixels and the elements an
 * SVG builds are charged to it once per address, and one past its room is not shown.
 */
export function embeddedImageAllowed(url: string, budget: PreviewBudget): boolean {
  let known = verdicts.get(budget)
  if (known === undefined) {
    known = new Map()
    verdicts.set(budget, known)
  }
  let allowed = known.get(url)
  if (allowed === undefined) {
    allowed = checkedAndCharged(url, budget)
    // Only data addresses are worth keeping: any other one is refused at once.
    if (url.startsWith('data:')) known.set(url, allowed)
  }
  return allowed
}

function checkedAndCharged(url: string, budget: PreviewBudget): boolean {
  const picture = addressPicture(url, budget.room('element'), checkSvg)
  if (picture === null || picture.check.verdict !== 'allowed') return false
  const { check, pixels } = picture
  if (!budget.fits('pixel', pixels) || !budget.charge('element', check.elements)) return false
  return budget.charge('pixel', pixels)
}

/** True when the style text holds a data address of a picture that fails the check (or does not fit the budget). */
export function styleHasRefusedImage(css: string, budget: PreviewBudget): boolean {
  const check = cssPictures(css, budget.room('element'), checkSvg)
  return check.verdict !== 'allowed' || !budget.charge('element', check.elements)
}
