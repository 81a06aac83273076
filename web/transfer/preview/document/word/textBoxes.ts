// The Word renderer draws a text box as an SVG picture holding its text in a
// <foreignObject>. The frame's sanitiser admits HTML alone, and would take
// the text away with the picture; so each such picture becomes, before the
// sanitiser sees it, a box of plain HTML placed as the picture was, holding
// the text box's contents. What is left of the picture (its outline and fill)
// is not shown. The box's contents are the renderer's ordinary HTML, and
// go through the sanitiser as the rest of the document does.

const SVG_NS = 'http://www.w3.org/2000/svg'

/**
 * Turns each SVG picture in `root` that holds text into a box of HTML with the
 * picture's position and size. One element stands for the picture's two or
 * three, so what the document's XML was charged for still covers it.
 */
export function keepTextBoxes(root: Element): void {
  // Last first: a text box inside another is a box of its own before its
  // container's contents move.
  const pictures = [...root.getElementsByTagNameNS(SVG_NS, 'svg')].reverse()
  for (const picture of pictures) {
    const texts = [...picture.getElementsByTagNameNS(SVG_NS, 'foreignObject')]
    if (texts.length === 0) continue
    const box = root.ownerDocument.createElement('div')
    const style = picture.getAttribute('style')
    if (style !== null) {
      box.setAttribute('style', style)
      // A box behind the text would be drawn under the page's own background.
      box.style.removeProperty('z-index')
    }
    for (const text of texts) box.append(...text.childNodes)
    picture.replaceWith(box)
  }
}
