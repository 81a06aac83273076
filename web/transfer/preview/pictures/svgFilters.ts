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
// The region is the element's box grown as the filter says (by a tenth on
// each side unless it says otherwise), in the pixels the viewer draws: the
// picture at its own size, or smaller to fit the largest view. An element
// whose box is not known from its own attributes (a group, a path, anything
// transformed) is taken to fill the picture.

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
  let total = 0
  for (const element of elements) {
    const values = [element.getAttribute('filter'), styleFilter(element.getAttribute('style') ?? ''), ...(styled.get(element) ?? [])]
    let cost = 0
    for (const value of values) if (value) cost += filterValueCost(value, element, filters, view)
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
function pictureSize(root: Element): Box & { scaleX: number; scaleY: number } {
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

// A length of the element's own box: user units, or a percentage of the picture's.
function boxLength(value: string | null, whole: number): number | null {
  const percent = /^\s*(\d+\.?\d*|\.\d+)%\s*$/.exec(value ?? '')
  return percent ? (Number(percent[1]) / 100) * whole : absoluteLength(value)
}

function transformed(element: Element): boolean {
  for (let e: Element | null = element; e; e = e.parentElement) if (e.hasAttribute('transform')) return true
  return false
}

// The element's box in user units, when its own attributes say it.
function ownBox(element: Element, user: Box): Box | null {
  if (element.namespaceURI !== SVG_NS || transformed(element)) return null
  const length = (name: string, whole: number) => boxLength(element.getAttribute(name), whole)
  switch (element.localName) {
    case 'rect':
    case 'image':
    case 'foreignObject': {
      const width = length('width', user.width)
      const height = length('height', user.height)
      return width !== null && height !== null ? { width, height } : null
    }
    case 'circle': {
      const r = length('r', Math.hypot(user.width, user.height) / Math.SQRT2)
      return r !== null ? { width: 2 * r, height: 2 * r } : null
    }
    case 'ellipse': {
      const rx = length('rx', user.width)
      const ry = length('ry', user.height)
      return rx !== null && ry !== null ? { width: 2 * rx, height: 2 * ry } : null
    }
    default:
      return null
  }
}

// A fraction of a box: a number or a percentage; the default when absent or unreadable.
function fraction(value: string | null, otherwise: number): number {
  const match = /^\s*([+-]?(?:\d+\.?\d*|\.\d+))(%?)\s*$/.exec(value ?? '')
  if (!match) return otherwise
  const n = Number(match[1]) / (match[2] ? 100 : 1)
  return Number.isFinite(n) && n > 0 ? n : otherwise
}

// The pixels a filter's region covers for this element.
function regionPixels(filter: Element, element: Element, view: ReturnType<typeof pictureSize>): number {
  const user = { width: view.width / view.scaleX, height: view.height / view.scaleY }
  const whole = view.width * view.height * 1.44
  let width: number | null
  let height: number | null
  if (filter.getAttribute('filterUnits') === 'userSpaceOnUse') {
    width = boxLength(filter.getAttribute('width'), user.width) ?? 1.2 * user.width
    height = boxLength(filter.getAttribute('height'), user.height) ?? 1.2 * user.height
  } else {
    const box = ownBox(element, user) ?? user
    width = box.width * fraction(filter.getAttribute('width'), 1.2)
    height = box.height * fraction(filter.getAttribute('height'), 1.2)
  }
  const pixels = width * view.scaleX * (height * view.scaleY)
  return Math.min(Number.isFinite(pixels) ? pixels : whole, MOST_REGION_PIXELS)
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
// (blur(), drop-shadow(), ...) a primitive over the whole picture.
function filterValueCost(value: string, element: Element, filters: Map<string, Element>, view: ReturnType<typeof pictureSize>): number {
  let cost = 0
  const whole = Math.min(view.width * view.height * 1.44, MOST_REGION_PIXELS)
  for (const [, address, name] of value.matchAll(/url\(\s*["']?([^"')]*)["']?\s*\)|([a-z-]+)\(/gi)) {
    if (address !== undefined) {
      const hash = address.indexOf('#')
      const filter = hash < 0 ? undefined : filters.get(address.slice(hash + 1))
      if (!filter) continue
      const perPixel = primitivesOf(filter, filters).reduce((sum, primitive) => sum + primitiveCost(primitive), 0)
      cost += perPixel * regionPixels(filter, element, view)
    } else {
      cost += (/blur|shadow/i.test(name) ? 2 : 1) * whole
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
