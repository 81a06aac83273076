// What the engine pays to draw an SVG's filters, in elements. A filter
// primitive is one element, but the engine runs it over every pixel of the
// filtered region, keeping a picture of that region for each: one
// feTurbulence of 10 octaves over a picture of 400 x 400 held the page's
// thread about as long as 30,000 elements. Measured in this engine
// (bench/preview_units, svgFilterPixel and its kin, on a loaded machine): a
// simple primitive (a colour matrix, an offset, a flood) 1.2-1.3 us and 15 B
// a pixel, a blur twice that, turbulence of 10 octaves 2.7 times; a
// convolution or a dilation about 0.04 of a simple primitive for each pixel
// of its kernel. A pixel of a simple primitive counts as 1/200 of an element
// (an element 23 us and 4.7 KB), and each filtered element counts its
// region's pixels times what its primitives cost.
//
// The region is the one the engine filters: the element's bounding box
// grown as the filter says (by a tenth on each side unless it says
// otherwise), or the filter's own rectangle in user space, carried through
// the element's transforms to the pixels the viewer draws (the picture at
// its own size, or smaller to fit the largest view). Where the geometry does
// not say where the element lies (text, content drawn through a mask or a
// <use>, geometry set by style), the element is taken to fill the picture.
import { boundingBox, elementTransform, sheetsMoveElements, svgLength, transformRect, type Matrix, type Picture, type Rect } from './svgGeometry'

const SVG_NS = 'http://www.w3.org/2000/svg'

const PIXELS_PER_ELEMENT = 200
// The largest the viewer draws a picture, in pixels.
const VIEW_WIDTH = 2560
const VIEW_HEIGHT = 1600
// The engine draws no filter region larger than this, scaling it down.
const MOST_REGION_PIXELS = 5000 * 5000
// A picture without a size of its own is drawn as a replaced element is.
const DEFAULT_WIDTH = 300
const DEFAULT_HEIGHT = 150

type Box = { width: number; height: number }

/** Elements' worth of the filters each filtered element of this SVG draws, counted until the sum is past `room`. */
export function filterElements(root: Element, elements: Element[], room: number): Map<Element, number> {
  const costs = new Map<Element, number>()
  const filters = new Map<string, Element>()
  for (const element of elements) {
    if (element.namespaceURI === SVG_NS && element.localName === 'filter') {
      const id = element.getAttribute('id')
      if (id && !filters.has(id)) filters.set(id, element)
    }
  }
  const view = pictureSize(root)
  const styled = styleSheetFilters(root)
  const place = placing(root, elements, view)
  let total = 0
  for (const element of elements) {
    const values = [element.getAttribute('filter'), styleFilter(element.getAttribute('style') ?? ''), ...(styled.get(element) ?? [])]
    let cost = 0
    for (const value of values) if (value) cost += filterValueCost(value, element, filters, view, place)
    if (cost === 0) continue
    const count = Math.ceil(cost / PIXELS_PER_ELEMENT)
    costs.set(element, count)
    total += count
    if (total > room) break
  }
  return costs
}

// The picture's size in the pixels the viewer draws it at, and how many of
// those pixels a user unit is (along each side).
type View = Box & { scaleX: number; scaleY: number }

function pictureSize(root: Element): View {
  const box = viewBoxOf(root)
  const width = absoluteLength(root.getAttribute('width')) ?? (box ? (absoluteLength(root.getAttribute('height')) ?? DEFAULT_HEIGHT) * (box.width / box.height) : DEFAULT_WIDTH)
  const height = absoluteLength(root.getAttribute('height')) ?? (box ? width * (box.height / box.width) : DEFAULT_HEIGHT)
  const fit = Math.min(1, VIEW_WIDTH / width, VIEW_HEIGHT / height)
  const drawn = { width: width * fit, height: height * fit }
  const user = box ?? { width, height }
  return { ...drawn, scaleX: drawn.width / user.width, scaleY: drawn.height / user.height }
}

function viewBoxOf(root: Element): Box | null {
  const parts = (root.getAttribute('viewBox') ?? '').trim().split(/[\s,]+/).map(Number)
  return parts.length === 4 && parts[2] > 0 && parts[3] > 0 && parts.every(Number.isFinite) ? { width: parts[2], height: parts[3] } : null
}

// A length in user units or pixels; null for anything else (percentages, em ...).
function absoluteLength(value: string | null): number | null {
  const match = /^\s*([+]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?)(px)?\s*$/i.exec(value ?? '')
  const n = match ? Number(match[1]) : NaN
  return Number.isFinite(n) && n > 0 ? n : null
}

// Where each filtered element lies: its bounding box and its transform to
// the picture, null where the geometry does not say. An element a <use>
// copies (itself or an ancestor named by one) is drawn where each copy
// stands, which it does not say either.
type Placing = (element: Element) => { box: Rect | 'empty' | null; transform: Matrix } | null

function placing(root: Element, elements: Element[], view: View): Placing {
  const picture: Picture = { viewport: { width: view.width / view.scaleX, height: view.height / view.scaleY }, byId: new Map(), boxes: new Map() }
  const copied = new Set<string>()
  for (const element of elements) {
    const id = element.getAttribute('id')
    if (id && !picture.byId.has(id)) picture.byId.set(id, element)
    if (element.namespaceURI === SVG_NS && element.localName === 'use') {
      const href = element.getAttribute('href') ?? element.getAttributeNS('http://www.w3.org/1999/xlink', 'href') ?? ''
      const hash = href.indexOf('#')
      if (hash < 0) continue
      const fragment = href.slice(hash + 1).trim()
      copied.add(fragment)
      try {
        copied.add(decodeURIComponent(fragment))
      } catch {
        // Not percent-encoded.
      }
    }
  }
  const moved = sheetsMoveElements(root)
  return (element) => {
    if (moved) return null
    for (let e: Element | null = element; e; e = e.parentElement) {
      const id = e.getAttribute('id')
      if (id && copied.has(id)) return null
    }
    const transform = elementTransform(element, picture)
    return transform && { box: boundingBox(element, picture), transform }
  }
}

// A fraction of a box: a number or a percentage; the default when absent or unreadable.
function fraction(value: string | null, otherwise: number, positive: boolean): number {
  const match = /^\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?)(%?)\s*$/i.exec(value ?? '')
  if (!match) return otherwise
  const n = Number(match[1]) / (match[2] ? 100 : 1)
  return Number.isFinite(n) && (n > 0 || !positive) ? n : otherwise
}

// The filter's region attributes, its own or those of the filter it names.
function regionAttribute(filter: Element | null, name: string, filters: Map<string, Element>): string | null {
  for (let f: Element | undefined | null = filter, hops = 0; f && hops < 8; hops++) {
    if (f.hasAttribute(name)) return f.getAttribute(name)
    const href: string = f.getAttribute('href') ?? f.getAttributeNS('http://www.w3.org/1999/xlink', 'href') ?? ''
    f = href.startsWith('#') ? filters.get(href.slice(1)) : undefined
  }
  return null
}

// The pixels a filter's region covers for this element (a filter function
// of the style, with no filter element, has the default region).
function regionPixels(filter: Element | null, element: Element, filters: Map<string, Element>, view: View, place: Placing): number {
  const user = { width: view.width / view.scaleX, height: view.height / view.scaleY }
  const attribute = (name: string) => regionAttribute(filter, name, filters)
  const placed = place(element)
  const drawn = (region: Rect) => {
    const box = placed ? transformRect(placed.transform, region) : region
    return box.width * view.scaleX * (box.height * view.scaleY)
  }
  let pixels: number
  if (attribute('filterUnits') === 'userSpaceOnUse') {
    const width = svgLength(attribute('width'), user.width) ?? 1.2 * user.width
    const height = svgLength(attribute('height'), user.height) ?? 1.2 * user.height
    const x = svgLength(attribute('x'), user.width) ?? -0.1 * user.width
    const y = svgLength(attribute('y'), user.height) ?? -0.1 * user.height
    pixels = width > 0 && height > 0 ? drawn({ x, y, width, height }) : 0
  } else {
    const box = placed?.box ?? { x: 0, y: 0, ...user }
    if (box === 'empty') return 0
    const width = box.width * fraction(attribute('width'), 1.2, true)
    const height = box.height * fraction(attribute('height'), 1.2, true)
    const x = box.x + box.width * fraction(attribute('x'), -0.1, false)
    const y = box.y + box.height * fraction(attribute('y'), -0.1, false)
    pixels = drawn({ x, y, width, height })
  }
  return Math.min(Number.isFinite(pixels) ? pixels : MOST_REGION_PIXELS, MOST_REGION_PIXELS)
}

// What one primitive costs a pixel, in pixels of a simple primitive.
function primitiveCost(primitive: Element): number {
  const numbers = (name: string) => (primitive.getAttribute(name) ?? '').trim().split(/[\s,]+/).map(Number).filter(Number.isFinite)
  switch (primitive.localName) {
    case 'feGaussianBlur':
    case 'feDropShadow':
    case 'feDiffuseLighting':
    case 'feSpecularLighting':
      return 2
    case 'feTurbulence': {
      const octaves = numbers('numOctaves')[0] ?? 1
      return 1 + 0.2 * Math.min(Math.max(octaves, 0), 32)
    }
    case 'feConvolveMatrix': {
      const [x = 3, y = x] = numbers('order')
      return 1 + 0.04 * Math.max(x, 1) * Math.max(y, 1)
    }
    case 'feMorphology': {
      const [x = 0, y = x] = numbers('radius')
      return 1 + 0.04 * (2 * Math.abs(x) + 1 + 2 * Math.abs(y) + 1)
    }
    default:
      return 1
  }
}

// The primitives of a filter, its own or (when it has none) those of the
// filter it names.
function primitivesOf(filter: Element, filters: Map<string, Element>): Element[] {
  for (let f: Element | undefined = filter, hops = 0; f && hops < 8; hops++) {
    const own = Array.from(f.children).filter((child) => child.namespaceURI === SVG_NS && child.localName.startsWith('fe'))
    if (own.length > 0) return own
    const href: string = f.getAttribute('href') ?? f.getAttributeNS('http://www.w3.org/1999/xlink', 'href') ?? ''
    f = href.startsWith('#') ? filters.get(href.slice(1)) : undefined
  }
  return []
}

// A filter property's value: each url(#id) a filter element, each function
// (blur(), drop-shadow(), ...) a primitive over the default region.
function filterValueCost(value: string, element: Element, filters: Map<string, Element>, view: View, place: Placing): number {
  let cost = 0
  for (const [, address, name] of value.matchAll(/url\(\s*["']?([^"')]*)["']?\s*\)|([a-z-]+)\(/gi)) {
    if (address !== undefined) {
      const hash = address.indexOf('#')
      const filter = hash < 0 ? undefined : filters.get(address.slice(hash + 1))
      if (!filter) continue
      const perPixel = primitivesOf(filter, filters).reduce((sum, primitive) => sum + primitiveCost(primitive), 0)
      cost += perPixel * regionPixels(filter, element, filters, view, place)
    } else {
      cost += (/blur|shadow/i.test(name) ? 2 : 1) * regionPixels(null, element, filters, view, place)
    }
  }
  return cost
}

function styleFilter(style: string): string | null {
  const match = /(?:^|;)\s*filter\s*:([^;]*)/i.exec(style)
  return match ? match[1] : null
}

// The filters style sheets give elements: each rule's selector matched in the document.
function styleSheetFilters(root: Element): Map<Element, string[]> {
  const found = new Map<Element, string[]>()
  for (const sheet of Array.from(root.getElementsByTagNameNS(SVG_NS, 'style'))) {
    const text = (sheet.textContent ?? '').replace(/\/\*[\s\S]*?\*\//g, '')
    for (const [, selector, body] of text.matchAll(/([^{}@]+)\{([^{}]*)\}/g)) {
      const value = styleFilter(body)
      if (!value || /^\s*none\s*$/i.test(value)) continue
      let matched: Element[]
      try {
        matched = Array.from(root.ownerDocument.querySelectorAll(selector.trim()))
      } catch {
        // A selector this document cannot match: the whole picture, once.
        matched = [root]
      }
      for (const element of matched) found.set(element, [...(found.get(element) ?? []), value])
    }
  }
  return found
}
