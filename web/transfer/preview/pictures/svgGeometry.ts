// Where an SVG element lies, read from its geometry as the engine lays it
// out: its bounding box (the box of its fill, as getBBox gives it) in its own
// user space, and the transform from that space to the picture's. Null
// wherever the attributes alone do not say (text, a picture without a size,
// a length in font units, geometry or transforms set by style, content drawn
// through a mask, pattern or <use> whose placement depends on the user).
// Curves are bounded by their control points, arcs by their whole ellipse:
// never smaller than the engine's box.

const SVG_NS = 'http://www.w3.org/2000/svg'

export interface Rect {
  x: number
  y: number
  width: number
  height: number
}

/** A 2-D affine transform [a b c d e f], as SVG's matrix() names it. */
export type Matrix = [number, number, number, number, number, number]

const IDENTITY: Matrix = [1, 0, 0, 1, 0, 0]
// Deeper than drawings nest, and within what the walk may recurse.
const MAX_DEPTH = 64

export function multiply([a, b, c, d, e, f]: Matrix, [A, B, C, D, E, F]: Matrix): Matrix {
  return [a * A + c * B, b * A + d * B, a * C + c * D, b * C + d * D, a * E + c * F + e, b * E + d * F + f]
}

/** The box of a rectangle after the transform: that of its four corners. */
export function transformRect(m: Matrix, r: Rect): Rect {
  const xs: number[] = []
  const ys: number[] = []
  for (const [x, y] of [[r.x, r.y], [r.x + r.width, r.y], [r.x, r.y + r.height], [r.x + r.width, r.y + r.height]]) {
    xs.push(m[0] * x + m[2] * y + m[4])
    ys.push(m[1] * x + m[3] * y + m[5])
  }
  const x = Math.min(...xs)
  const y = Math.min(...ys)
  return { x, y, width: Math.max(...xs) - x, height: Math.max(...ys) - y }
}

const NUMBER = /[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?/y

/** A transform attribute's list; null when the engine would not read it as one. */
export function parseTransform(value: string | null): Matrix | null {
  if (value === null) return IDENTITY
  let m = IDENTITY
  const text = value.trim()
  const item = /\s*(matrix|translate|scale|rotate|skewX|skewY)\s*\(([^)]*)\)\s*,?/y
  let at = 0
  while (at < text.length) {
    item.lastIndex = at
    const found = item.exec(text)
    if (!found) return null
    at = item.lastIndex
    const args = numbers(found[2])
    if (args === null) return null
    const n = args.length
    const rad = (deg: number) => (deg * Math.PI) / 180
    let t: Matrix
    switch (found[1]) {
      case 'matrix':
        if (n !== 6) return null
        t = args as Matrix
        break
      case 'translate':
        if (n !== 1 && n !== 2) return null
        t = [1, 0, 0, 1, args[0], args[1] ?? 0]
        break
      case 'scale':
        if (n !== 1 && n !== 2) return null
        t = [args[0], 0, 0, args[1] ?? args[0], 0, 0]
        break
      case 'rotate': {
        if (n !== 1 && n !== 3) return null
        const [cos, sin] = [Math.cos(rad(args[0])), Math.sin(rad(args[0]))]
        const [cx, cy] = n === 3 ? [args[1], args[2]] : [0, 0]
        t = [cos, sin, -sin, cos, cx - cos * cx + sin * cy, cy - sin * cx - cos * cy]
        break
      }
      case 'skewX':
        if (n !== 1) return null
        t = [1, 0, Math.tan(rad(args[0])), 1, 0, 0]
        break
      default:
        if (n !== 1) return null
        t = [1, Math.tan(rad(args[0])), 0, 1, 0, 0]
    }
    m = multiply(m, t)
  }
  return m.every(Number.isFinite) ? m : null
}

// Numbers separated by white space or commas; null for anything else.
function numbers(text: string): number[] | null {
  const out: number[] = []
  const s = text.trim()
  let at = 0
  while (at < s.length) {
    NUMBER.lastIndex = at
    const found = NUMBER.exec(s)
    if (!found) return null
    out.push(Number(found[0]))
    at = NUMBER.lastIndex
    while (at < s.length && /[\s,]/.test(s[at])) at++
  }
  return out
}

// Absolute units in pixels; em, ex and the like depend on fonts: unknown.
const UNITS: Record<string, number> = { '': 1, px: 1, pt: 4 / 3, pc: 16, in: 96, cm: 96 / 2.54, mm: 96 / 25.4, q: 96 / 101.6 }

/** A length in user units; a percentage of `whole`; null when absent or not known here. */
export function svgLength(value: string | null, whole: number): number | null {
  const found = /^\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?)(%|[a-z]*)\s*$/i.exec(value ?? '')
  if (!found) return null
  const n = Number(found[1])
  const unit = found[2].toLowerCase()
  const length = unit === '%' ? (n / 100) * whole : unit in UNITS ? n * UNITS[unit] : NaN
  return Number.isFinite(length) ? length : null
}

// Style that may move or size an element: geometry properties and transforms.
const GEOMETRY_STYLE = /(?:^|[;{\s])(?:transform|translate|scale|rotate|zoom|offset-path|x|y|width|height|r|rx|ry|cx|cy|d)\s*:/i

/** Whether a style sheet of this picture sets geometry or transforms: then nothing is placed from attributes. */
export function sheetsMoveElements(root: Element): boolean {
  return Array.from(root.getElementsByTagNameNS(SVG_NS, 'style')).some((sheet) => GEOMETRY_STYLE.test(sheet.textContent ?? ''))
}

const styleMoves = (element: Element) => GEOMETRY_STYLE.test(element.getAttribute('style') ?? '')

// Elements that draw nothing where they stand (drawn through a reference, or never).
const NOT_DRAWN = new Set([
  'defs', 'symbol', 'mask', 'clipPath', 'pattern', 'marker', 'filter', 'linearGradient', 'radialGradient', 'title', 'desc', 'metadata', 'style', 'script',
  'view', 'cursor', 'font', 'font-face', 'glyph', 'missing-glyph', 'color-profile', 'animate', 'animateMotion', 'animateTransform', 'set', 'mpath',
])

/** What the geometry reader needs of the picture: its viewport in user units, and its elements by id. */
export interface Picture {
  viewport: { width: number; height: number }
  byId: Map<string, Element>
  /** Boxes found so far (each element's once: a drawing of nested <use> is walked once). */
  boxes: Map<Element, Rect | 'empty' | null>
}

/**
 * The transform from the element's user space (its own transform included)
 * to the picture's; null when it is not known from attributes.
 */
export function elementTransform(element: Element, picture: Picture): Matrix | null {
  let m = IDENTITY
  const root = element.ownerDocument.documentElement
  for (let e: Element | null = element; e && e !== root; e = e.parentElement) {
    if (e.namespaceURI !== SVG_NS || NOT_DRAWN.has(e.localName) || styleMoves(e)) return null
    if (e.localName === 'svg') {
      if (e.hasAttribute('viewBox')) return null
      const x = svgLength(e.getAttribute('x'), picture.viewport.width) ?? 0
      const y = svgLength(e.getAttribute('y'), picture.viewport.height) ?? 0
      m = multiply([1, 0, 0, 1, x, y], m)
      continue
    }
    const own = parseTransform(e.getAttribute('transform'))
    if (own === null) return null
    m = multiply(own, m)
  }
  return root?.hasAttribute('transform') ? null : m
}

/** The element's bounding box in its own user space; 'empty' when it has none; null when not known from attributes. */
export function boundingBox(element: Element, picture: Picture, depth = 0): Rect | 'empty' | null {
  if (picture.boxes.has(element)) return picture.boxes.get(element)!
  // Null while it is being found: a <use> of its own ancestor is not known.
  picture.boxes.set(element, null)
  const box = depth > MAX_DEPTH || element.namespaceURI !== SVG_NS || styleMoves(element) ? null : ownBox(element, picture, depth)
  picture.boxes.set(element, box)
  return box
}

function ownBox(element: Element, picture: Picture, depth: number): Rect | 'empty' | null {
  const { width: vw, height: vh } = picture.viewport
  const length = (name: string, whole: number, otherwise: number | null = 0) =>
    element.hasAttribute(name) ? svgLength(element.getAttribute(name), whole) : otherwise
  const box = (x: number | null, y: number | null, width: number | null, height: number | null): Rect | 'empty' | null =>
    x === null || y === null || width === null || height === null ? null : width <= 0 || height <= 0 ? 'empty' : { x, y, width, height }
  switch (element.localName) {
    case 'rect':
      return box(length('x', vw), length('y', vh), length('width', vw), length('height', vh))
    case 'image':
    case 'foreignObject':
      // A picture without a size takes its own: not known here.
      return box(length('x', vw), length('y', vh), length('width', vw, null), length('height', vh, null))
    case 'circle': {
      const r = length('r', Math.hypot(vw, vh) / Math.SQRT2)
      const cx = length('cx', vw)
      const cy = length('cy', vh)
      return r === null || cx === null || cy === null ? null : box(cx - r, cy - r, 2 * r, 2 * r)
    }
    case 'ellipse': {
      const rx = length('rx', vw)
      const ry = length('ry', vh)
      const cx = length('cx', vw)
      const cy = length('cy', vh)
      return rx === null || ry === null || cx === null || cy === null ? null : box(cx - rx, cy - ry, 2 * rx, 2 * ry)
    }
    case 'line': {
      const [x1, y1, x2, y2] = [length('x1', vw), length('y1', vh), length('x2', vw), length('y2', vh)]
      return x1 === null || y1 === null || x2 === null || y2 === null ? null : pointsBox([x1, y1, x2, y2])
    }
    case 'polyline':
    case 'polygon': {
      const points = numbers(element.getAttribute('points') ?? '') ?? []
      return pointsBox(points.slice(0, points.length - (points.length % 2)))
    }
    case 'path':
      return pathBox(element.getAttribute('d') ?? '')
    case 'use': {
      const href = element.getAttribute('href') ?? element.getAttributeNS('http://www.w3.org/1999/xlink', 'href') ?? ''
      const target = href.startsWith('#') ? picture.byId.get(href.slice(1)) : undefined
      if (!target || target.localName === 'symbol' || target.localName === 'svg') return null
      const inner = placed(target, picture, depth + 1)
      const x = length('x', vw)
      const y = length('y', vh)
      if (inner === null || x === null || y === null) return null
      return inner === 'empty' ? inner : { ...inner, x: inner.x + x, y: inner.y + y }
    }
    case 'svg':
      if (element.hasAttribute('viewBox') || element === element.ownerDocument.documentElement) return null
      return childrenBox(element, picture, depth)
    case 'g':
    case 'a':
    case 'switch':
      return childrenBox(element, picture, depth)
    default:
      return null
  }
}

// The box of a child in its parent's user space: its own box through its transform.
function placed(element: Element, picture: Picture, depth: number): Rect | 'empty' | null {
  if (element.namespaceURI !== SVG_NS) return 'empty'
  if (NOT_DRAWN.has(element.localName) || element.getAttribute('display') === 'none') return 'empty'
  const own = boundingBox(element, picture, depth)
  if (own === null || own === 'empty') return own
  const m = parseTransform(element.getAttribute('transform'))
  return m === null ? null : transformRect(m, own)
}

function childrenBox(element: Element, picture: Picture, depth: number): Rect | 'empty' | null {
  let union: Rect | 'empty' = 'empty'
  for (const child of Array.from(element.children)) {
    const box = placed(child, picture, depth + 1)
    if (box === null) return null
    if (box !== 'empty') union = union === 'empty' ? box : unite(union, box)
  }
  return union
}

function unite(a: Rect, b: Rect): Rect {
  const x = Math.min(a.x, b.x)
  const y = Math.min(a.y, b.y)
  return { x, y, width: Math.max(a.x + a.width, b.x + b.width) - x, height: Math.max(a.y + a.height, b.y + b.height) - y }
}

function pointsBox(xy: number[]): Rect | 'empty' {
  if (xy.length < 2) return 'empty'
  let [x0, y0, x1, y1] = [Infinity, Infinity, -Infinity, -Infinity]
  for (let i = 0; i + 1 < xy.length; i += 2) {
    x0 = Math.min(x0, xy[i])
    x1 = Math.max(x1, xy[i])
    y0 = Math.min(y0, xy[i + 1])
    y1 = Math.max(y1, xy[i + 1])
  }
  // A line has no area but a box: its filter region is grown from it.
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 }
}

// The box of a path's data as far as the engine reads it: every end and
// control point, and each arc's whole ellipse.
export function pathBox(d: string): Rect | 'empty' {
  const xy: number[] = []
  let at = 0
  const space = () => {
    while (at < d.length && /[\s,]/.test(d[at])) at++
  }
  const number = (): number | null => {
    space()
    NUMBER.lastIndex = at
    const found = NUMBER.exec(d)
    if (!found) return null
    at = NUMBER.lastIndex
    return Number(found[0])
  }
  const flag = (): number | null => {
    space()
    const c = d[at]
    if (c !== '0' && c !== '1') return null
    at++
    return Number(c)
  }
  let [x, y, startX, startY] = [0, 0, 0, 0]
  let command = ''
  for (;;) {
    space()
    if (at >= d.length) break
    if (/[MmLlHhVvCcSsQqTtAaZz]/.test(d[at])) command = d[at++]
    else if (command === '' || command === 'Z' || command === 'z') break
    const relative = command === command.toLowerCase()
    const upper = command.toUpperCase()
    if (upper === 'Z') {
      ;[x, y] = [startX, startY]
      continue
    }
    const counts: Record<string, number> = { M: 2, L: 2, H: 1, V: 1, C: 6, S: 4, Q: 4, T: 2, A: 7 }
    const args: number[] = []
    for (let i = 0; i < counts[upper]; i++) {
      const n = upper === 'A' && (i === 3 || i === 4) ? flag() : number()
      if (n === null) return xy.length ? pointsBox(xy) : 'empty'
      args.push(n)
    }
    const ox = relative ? x : 0
    const oy = relative ? y : 0
    if (upper === 'H') {
      x = args[0] + ox
    } else if (upper === 'V') {
      y = args[0] + oy
    } else if (upper === 'A') {
      const [ex, ey] = [args[5] + ox, args[6] + oy]
      ellipseBox(x, y, ex, ey, args[0], args[1], args[2], args[3] !== args[4], xy)
      ;[x, y] = [ex, ey]
    } else {
      for (let i = 0; i < args.length; i += 2) xy.push(args[i] + ox, args[i + 1] + oy)
      ;[x, y] = [args[args.length - 2] + ox, args[args.length - 1] + oy]
    }
    if (upper === 'M') {
      ;[startX, startY] = [x, y]
      command = relative ? 'l' : 'L'
    }
    xy.push(x, y)
  }
  return xy.length ? pointsBox(xy) : 'empty'
}

// The corners of the box of an arc's whole ellipse (centre found as the
// engine finds it, radii grown when too small to reach the end).
function ellipseBox(x1: number, y1: number, x2: number, y2: number, rx: number, ry: number, degrees: number, plus: boolean, xy: number[]): void {
  rx = Math.abs(rx)
  ry = Math.abs(ry)
  if (rx === 0 || ry === 0 || (x1 === x2 && y1 === y2)) return
  const phi = (degrees * Math.PI) / 180
  const [cos, sin] = [Math.cos(phi), Math.sin(phi)]
  const dx = (x1 - x2) / 2
  const dy = (y1 - y2) / 2
  const px = cos * dx + sin * dy
  const py = -sin * dx + cos * dy
  const grow = Math.sqrt(Math.max(1, (px * px) / (rx * rx) + (py * py) / (ry * ry)))
  rx *= grow
  ry *= grow
  const k = (plus ? 1 : -1) * Math.sqrt(Math.max(0, (rx * rx * ry * ry - rx * rx * py * py - ry * ry * px * px) / (rx * rx * py * py + ry * ry * px * px)))
  const hw = Math.hypot(rx * cos, ry * sin)
  const hh = Math.hypot(rx * sin, ry * cos)
  const cxp = k * ((rx * py) / ry)
  const cyp = k * ((-ry * px) / rx)
  const cx = cos * cxp - sin * cyp + (x1 + x2) / 2
  const cy = sin * cxp + cos * cyp + (y1 + y2) / 2
  xy.push(cx - hw, cy - hh, cx + hw, cy + hh)
}
