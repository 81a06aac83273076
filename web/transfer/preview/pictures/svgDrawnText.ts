// What the engine pays to lay out an SVG's drawn text, in elements. It lays
// out each run of characters (the text of one element between its child
// elements) in time that grows with the square of the run's length: one
// <text> line of 1,000 characters held the page's thread 0.19 s, of 4,000
// 2.9 s, the same characters in <tspan>s of 100 about 0.1 s
// (bench/preview_units, svgText*: medians of three runs, an element 25 us in
// the same runs). About 0.18 us times the square of a run's length for one
// line, 0.22 along a <textPath>, 0.27-0.42 for runs of 100 (where each run's
// own setup shows). A run of n characters counts as n * n / 80 elements
// (0.29 us times the square): 125 for a line of 100, the whole room of one
// step for a line of about 1,400. Text in the HTML of a <foreignObject> is
// laid out as a page's text, at no such cost.

const SVG_NS = 'http://www.w3.org/2000/svg'

const SQUARED_CHARACTERS_PER_ELEMENT = 80

// SVG elements whose text is never drawn.
const UNDRAWN = new Set(['title', 'desc', 'metadata', 'style', 'script'])

/**
 * Elements' worth of the text the engine draws for each <text> element of
 * this SVG (a <use> copy of one lays it out again), counted until the sum
 * is past `room`.
 */
export function drawnTextElements(root: Element, room: number): Map<Element, number> {
  const costs = new Map<Element, number>()
  let total = 0
  for (const text of Array.from(root.getElementsByTagNameNS(SVG_NS, 'text'))) {
    const cost = runsOf(text)
    if (cost > 0) costs.set(text, cost)
    total += cost
    if (total > room) break
  }
  return costs
}

// The runs under a text element: its character data between child elements
// (comments and instructions do not break a run), each of its SVG children's
// in turn.
function runsOf(element: Element): number {
  let total = 0
  let run = 0
  const end = () => {
    total += Math.ceil((run * run) / SQUARED_CHARACTERS_PER_ELEMENT)
    run = 0
  }
  for (const node of Array.from(element.childNodes)) {
    if (node.nodeType === node.TEXT_NODE || node.nodeType === node.CDATA_SECTION_NODE) {
      run += (node as CharacterData).length
    } else if (node.nodeType === node.ELEMENT_NODE) {
      end()
      const child = node as Element
      // A nested <text> is counted on its own; other namespaces are not SVG text.
      if (child.namespaceURI === SVG_NS && child.localName !== 'text' && !UNDRAWN.has(child.localName)) total += runsOf(child)
    }
  }
  end()
  return total
}
