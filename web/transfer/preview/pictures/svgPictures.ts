// An SVG shown as a picture is read here as the engine reads it: decoded as
// its loader decodes it, parsed by the page's own XML parser, and then only
// what the engine would load or build counts. Text, comments, titles and
// remote addresses (which never load in an SVG shown as a picture) do not,
// but drawn text costs what the engine pays to lay it out (svgDrawnText),
// and a filter what it pays to run it over the pixels it covers (svgFilters).
// What loads is data addresses: in address attributes, in style attributes
// and style sheets, in the HTML of a <foreignObject>; each is checked as a
// picture file would be. What it builds is every element, and for each
// <use> a copy of what it points at, so a few kilobytes of nested <use>
// can ask for a hundred thousand elements: those are counted, <use>
// expanded, and the count stops once past the room.
import { importLoads } from './cssImports'
import { isomorphic } from './dataAddress'
import { ALLOWED_NOTHING, combine, REFUSED, TOO_LARGE, type ImageCheck } from './imageCheck'
import { addressPicture, cssPictures } from './pictureAddresses'
import { drawnTextElements } from './svgDrawnText'
import { entityExpansion } from './svgEntities'
import { filterElements } from './svgFilters'
import { tableGridElements } from '../document/text/tableGrid'

const SVG_NS = 'http://www.w3.org/2000/svg'
const XHTML_NS = 'http://www.w3.org/1999/xhtml'
const XML_NS = 'http://www.w3.org/XML/1998/namespace'

// An SVG picture inside an SVG picture inside ...: real files stop at one.
const MAX_NESTING = 3
// Deeper than real files go, and within what the count may recurse.
const MAX_DEPTH = 1000

// Attributes whose value the engine loads as one address, in any namespace
// (xml:base included: a relative address resolves against it).
const ADDRESS_ATTRIBUTES = new Set(['href', 'src', 'poster', 'data', 'background', 'base'])
// Attributes that load a list of addresses, or a document of their own.
const LIST_ATTRIBUTES = new Set(['srcset', 'imagesrcset'])

let nesting = 0

/**
 * What the engine would load and build for this SVG: 'allowed' with the
 * elements it builds (pictures it holds included), 'too-large' past
 * `elementRoom` elements or with a picture too large, 'unknown' when it holds
 * a picture that fails its check or cannot be read as the engine reads it.
 */
export function checkSvg(bytes: Uint8Array, elementRoom: number): ImageCheck {
  if (nesting >= MAX_NESTING) return REFUSED
  nesting++
  try {
    const text = svgText(bytes)
    return text === null ? REFUSED : checkSvgText(text, elementRoom)
  } finally {
    nesting--
  }
}

// The loader decodes by the byte-order mark, else by the XML declaration,
// else as UTF-8. Wide text without a mark, a declaration it cannot read, or
// a UTF-16 declaration over 8-bit bytes is refused rather than guessed.
function svgText(b: Uint8Array): string | null {
  if (b[0] === 0xef && b[1] === 0xbb && b[2] === 0xbf) return new TextDecoder('utf-8').decode(b)
  if (b[0] === 0xff && b[1] === 0xfe) return new TextDecoder('utf-16le').decode(b)
  if (b[0] === 0xfe && b[1] === 0xff) return new TextDecoder('utf-16be').decode(b)
  if (b[0] === 0 || b[1] === 0) return null
  const head = isomorphic(b.subarray(0, 1024))
  let label = 'utf-8'
  if (/^<\?xml[\s?]/.test(head)) {
    const end = head.indexOf('?>')
    if (end < 0) return null
    const declaration = head.slice(0, end)
    if (/encoding/.test(declaration)) {
      const named = /\sencoding\s*=\s*(["'])([A-Za-z][\w.-]*)\1/.exec(declaration)
      if (!named) return null
      label = named[2]
    }
  }
  let decoder: TextDecoder
  try {
    decoder = new TextDecoder(label)
  } catch {
    return null
  }
  return decoder.encoding.startsWith('utf-16') ? null : decoder.decode(b)
}

function checkSvgText(text: string, elementRoom: number): ImageCheck {
  const expansion = entityExpansion(text)
  if (expansion === null) return REFUSED
  // A character entity references add may be drawn as text, which costs
  // the page's thread about what an element costs (bench/preview_units:
  // svgEntityChar against element, in the same runs): each counts as one.
  const entityElements = expansion
  if (entityElements > elementRoom) return TOO_LARGE
  const room = elementRoom - entityElements
  const doc = new DOMParser().parseFromString(text, 'image/svg+xml')
  const root = doc.documentElement
  if (!root || root.namespaceURI !== SVG_NS || root.localName !== 'svg') return REFUSED
  if (doc.getElementsByTagName('parsererror').length > 0 || loadsStyleSheet(doc)) return REFUSED
  const elements = Array.from(doc.getElementsByTagName('*'))
  if (elements.length > room) return TOO_LARGE
  // What each element loads or lays out, as elements the engine builds
  // besides itself: drawn text first, its lines may be past the room alone.
  const extra = drawnTextElements(root, room - elements.length)
  let drawnElements = 0
  for (const cost of extra.values()) drawnElements += cost
  if (elements.length + drawnElements > room) return TOO_LARGE
  // Filters, which cost by the pixels they cover, before the engine draws any.
  for (const [element, cost] of filterElements(root, elements, room - elements.length - drawnElements)) {
    extra.set(element, (extra.get(element) ?? 0) + cost)
    drawnElements += cost
  }
  if (elements.length + drawnElements > room) return TOO_LARGE
  let loaded = ALLOWED_NOTHING
  for (const element of elements) {
    const check = elementLoads(element, room - elements.length - drawnElements - loaded.elements)
    if (check.verdict !== 'allowed') return check
    if (check.elements > 0) extra.set(element, (extra.get(element) ?? 0) + check.elements)
    loaded = combine(loaded, check)
  }
  for (const [table, grid] of tableGridElements(root)) extra.set(table, (extra.get(table) ?? 0) + grid)
  return combine({ verdict: 'allowed', elements: entityElements }, countBuilt(root, elements, extra, room))
}

// A style sheet named by a processing instruction loads when it is a data address.
function loadsStyleSheet(doc: Document): boolean {
  return Array.from(doc.childNodes).some(
    (node) => node.nodeType === node.PROCESSING_INSTRUCTION_NODE && /data:/i.test(((node as ProcessingInstruction).data ?? '').replace(/[\t\n\r]/g, '')),
  )
}

const isSvgElement = (element: Element, name: string) => element.namespaceURI === SVG_NS && element.localName === name

// A fragment-only address resolves to the document's own address, which is a
// data address when the SVG is itself one: a picture element would load the
// SVG again inside itself.
function loadsOwnDocument(element: Element, name: string): boolean {
  if (name === 'href') return isSvgElement(element, 'image') || (element.namespaceURI === XHTML_NS && element.localName === 'link')
  return name !== 'base'
}

function elementLoads(element: Element, elementRoom: number): ImageCheck {
  let result = ALLOWED_NOTHING
  for (const attribute of Array.from(element.attributes)) {
    const name = attribute.localName.toLowerCase()
    const value = attribute.value
    let check: ImageCheck
    if (name === 'srcdoc') return REFUSED
    if (LIST_ATTRIBUTES.has(name)) {
      check = /data:/i.test(value.replace(/[\t\n\r]/g, '')) ? REFUSED : ALLOWED_NOTHING
    } else if (ADDRESS_ATTRIBUTES.has(name) && (name !== 'base' || attribute.namespaceURI === XML_NS || element.namespaceURI === XHTML_NS)) {
      const picture = addressPicture(value, elementRoom - result.elements, checkSvg)
      if (picture === null) check = /^[\x00-\x20]*#/.test(value) && loadsOwnDocument(element, name) ? REFUSED : ALLOWED_NOTHING
      else check = isSvgElement(element, 'use') ? REFUSED : picture.check
    } else {
      // Style and presentation attributes (fill, filter, mask, cursor ...) may hold url().
      check = cssPictures(value, elementRoom - result.elements, checkSvg)
    }
    result = combine(result, check)
    if (result.verdict !== 'allowed') return result
  }
  if (element.localName === 'style') {
    const sheet = element.textContent ?? ''
    if (importLoads(sheet)) return REFUSED
    result = combine(result, cssPictures(sheet, elementRoom - result.elements, checkSvg))
  }
  return result
}

class TooMany extends Error {}

// Every element once, each <use> a copy of its target (the copy's own <use>
// expanded in turn); a <use> whose target is on the way to it (an ancestor,
// or a <use> being expanded) builds nothing. Counts of subtrees met without
// such a cycle are kept, so a shared target is walked once.
function countBuilt(root: Element, elements: Element[], extra: Map<Element, number>, elementRoom: number): ImageCheck {
  const byId = new Map<string, Element[]>()
  for (const element of elements) {
    for (const id of [element.getAttribute('id'), element.getAttributeNS(XML_NS, 'id')]) {
      if (!id) continue
      const same = byId.get(id)
      if (same) same.push(element)
      else byId.set(id, [element])
    }
  }
  const counted = new Map<Element, number>()
  const onTheWay = new Set<Element>()
  let total = 0
  let cycles = 0

  const add = (n: number) => {
    total += n
    if (total > elementRoom) throw new TooMany()
  }

  function build(element: Element, depth: number): void {
    const known = counted.get(element)
    if (known !== undefined) return add(known)
    if (depth > MAX_DEPTH) throw new Error('nested too deep')
    const before = total
    const cyclesBefore = cycles
    onTheWay.add(element)
    add(1 + (extra.get(element) ?? 0))
    for (const child of Array.from(element.children)) build(child, depth + 1)
    if (isSvgElement(element, 'use')) {
      for (const target of useTargets(element)) {
        if (onTheWay.has(target)) cycles++
        else build(target, depth + 1)
      }
    }
    onTheWay.delete(element)
    if (cycles === cyclesBefore) counted.set(element, total - before)
  }

  function useTargets(use: Element): Element[] {
    const targets: Element[] = []
    for (const attribute of Array.from(use.attributes)) {
      if (attribute.localName !== 'href') continue
      const hash = attribute.value.indexOf('#')
      if (hash < 0) continue
      const fragment = attribute.value.slice(hash + 1).trim()
      const ids = new Set([fragment])
      try {
        ids.add(decodeURIComponent(fragment))
      } catch {
        // Not percent-encoded.
      }
      for (const id of ids) targets.push(...(byId.get(id) ?? []))
    }
    return targets
  }

  try {
    build(root, 0)
  } catch (error) {
    return error instanceof TooMany ? TOO_LARGE : REFUSED
  }
  return { verdict: 'allowed', elements: total }
}
