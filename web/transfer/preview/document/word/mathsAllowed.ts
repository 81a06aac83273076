// The Word renderer draws a document's maths as MathML. The frame shows it
// as the presentation elements with their own attributes (and the class and
// style the renderer gives a run); nothing that acts, links or loads: no
// actions, annotations or glyph pictures, no address of any kind.

const MATHML = 'http://www.w3.org/1998/Math/MathML'

/** The MathML elements the sanitiser lets through. */
export const MATH_TAGS = [
  'math', 'mrow', 'mfrac', 'msqrt', 'mroot', 'msub', 'msup', 'msubsup', 'munder', 'mover', 'munderover',
  'mmultiscripts', 'mprescripts', 'mtable', 'mtr', 'mlabeledtr', 'mtd', 'mi', 'mn', 'mo', 'ms', 'mtext',
  'mspace', 'mpadded', 'mphantom', 'mstyle', 'menclose', 'merror', 'mfenced',
]

const MATH_TAG_SET = new Set(MATH_TAGS)

// Presentation attributes, and those every element of the frame may have.
const MATH_ATTRIBUTES = new Set([
  'accent', 'accentunder', 'align', 'bevelled', 'close', 'columnalign', 'columnlines', 'columnspacing', 'columnspan',
  'denomalign', 'depth', 'dir', 'display', 'displaystyle', 'fence', 'form', 'frame', 'height', 'largeop', 'linethickness',
  'lquote', 'lspace', 'mathbackground', 'mathcolor', 'mathsize', 'mathvariant', 'maxsize', 'minsize', 'movablelimits',
  'notation', 'numalign', 'open', 'rowalign', 'rowlines', 'rowspacing', 'rowspan', 'rquote', 'rspace', 'scriptlevel',
  'separator', 'separators', 'stretchy', 'subscriptshift', 'superscriptshift', 'symmetric', 'voffset', 'width',
  'class', 'style', 'id',
])

// A style that could name an address (escapes could hide one): the renderer
// gives a run colours, fonts and sizes, never a picture.
const REACHES_OUT = /\\|url\s*\(|src\s*\(|image(?:-set)?\s*\(|@import/i

/** Whether the sanitiser lets this attribute through on this element (one the HTML profile does not already admit). */
export function mathAttributeAllowed(name: string, tag: string): boolean {
  return MATH_TAG_SET.has(tag) && MATH_ATTRIBUTES.has(name)
}

/**
 * Strips the MathML elements under `root` of every attribute but their own
 * (the HTML profile admits links and addresses on any element it keeps), and
 * of a style that reaches outside.
 */
export function keepMathAttributes(root: Element): void {
  const elements = root.getElementsByTagNameNS(MATHML, '*')
  for (let i = 0; i < elements.length; i++) {
    const element = elements[i]
    for (const attribute of [...element.attributes]) {
      const own = MATH_ATTRIBUTES.has(attribute.name) && !(attribute.name === 'style' && REACHES_OUT.test(attribute.value))
      if (!own) element.removeAttributeNode(attribute)
    }
  }
}
