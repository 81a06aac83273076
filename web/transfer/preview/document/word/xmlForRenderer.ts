// The Word renderer reads each element by where it expects it, and drops the
// text of what it does not know:
// - it draws no DrawingML shape, only pictures: a text box shows through the
//   VML shape that most writers add as its fallback, but a group of shapes
//   (or a canvas) falls back to a VML group, which it drops too, and a text
//   box with no fallback is lost outright;
// - it reads a content control's content (w:sdt) in the body and in a
//   paragraph, not around table rows, cells or a cell's paragraphs;
// - it drops a simple field (w:fldSimple) with the result runs it holds, and
//   custom XML markup (w:customXml) with what it marks.
// So the page parts are rewritten before it parses them: such wrappers give
// way to what they hold, and each drawing whose text boxes it would lose
// becomes a VML picture of those text boxes, placed as they are in the
// drawing. Each rewrite only takes elements away: a drawing's shapes, frames
// and fallback give way to one picture and, per text box, a shape and its
// text box (the text box's content is moved, not copied), never more
// elements than the drawing had; so what the part was charged for covers the
// renderer's work after it. The part is parsed once more for this, only
// when it names one of these elements, and let go before the renderer starts.
import { rebuildZip, type CheckedEntry } from '../../zip/rebuildZip'
import { parseStrictZip, type StrictEntry } from '../../zip/strictZip'
import { inflatedLength } from '../../zip/unpackedSize'

const VML = 'urn:schemas-microsoft-com:vml'
const STORED = 0
// Elements that give way to what they hold, less their properties.
const WRAPPERS = new Set(['sdt', 'sdtContent', 'customXml', 'fldSimple'])
const WRAPPER_PROPERTIES = new Set(['sdtPr', 'sdtEndPr', 'customXmlPr'])
// A part that names none of these is left as it is.
const NEEDS_REWRITE = /<(?:[\w.-]+:)?(?:txbxContent|sdt|customXml|fldSimple)[\s/>]/
// Shapes nest in groups; a text box deeper than this is placed at its drawing's corner.
const MAX_NESTING = 64
// The properties that come before a shape's or group's geometry stand among its first children.
const MAX_LEADING_CHILDREN = 8
const EMU_PER_POINT = 12700
// Offsets from these frames are kept: the renderer puts a drawing where its
// anchor is, so an offset from the page or its margins would place it far off.
const HORIZONTAL_FRAMES = new Set(['column', 'character', 'margin', 'leftMargin', 'insideMargin'])
const VERTICAL_FRAMES = new Set(['paragraph', 'line'])

interface Box {
  content: Element
  x: number
  y: number
  width: number
  height: number
}

interface Drawing {
  /** The element the picture takes the place of: the drawing, or the alternatives it is the first of. */
  target: Element
  drawing: Element
  grouped: boolean
  boxes: Element[]
}

function leadingChild(parent: Element | null, name: string): Element | null {
  let child = parent?.firstElementChild ?? null
  for (let i = 0; child && i < MAX_LEADING_CHILDREN; i++, child = child.nextElementSibling) {
    if (child.localName === name) return child
  }
  return null
}

function emu(element: Element | null, name: string): number {
  const value = Number(element?.getAttribute(name))
  return Number.isFinite(value) ? value : 0
}

interface Frame {
  x: number
  y: number
  width: number
  height: number
}

function frameOf(xfrm: Element | null, offset = 'off', extent = 'ext'): Frame {
  const off = leadingChild(xfrm, offset)
  const ext = leadingChild(xfrm, extent)
  return { x: emu(off, 'x'), y: emu(off, 'y'), width: emu(ext, 'cx'), height: emu(ext, 'cy') }
}

interface Scaled {
  x: number
  y: number
  sx: number
  sy: number
}

// A point of a group's children in the frame the group stands in, and the scale between the two.
function outOfGroup(group: Element, x: number, y: number): Scaled {
  const xfrm = leadingChild(leadingChild(group, 'grpSpPr'), 'xfrm')
  const own = frameOf(xfrm)
  const children = frameOf(xfrm, 'chOff', 'chExt')
  const sx = children.width > 0 ? own.width / children.width : 1
  const sy = children.height > 0 ? own.height / children.height : 1
  return { x: own.x + (x - children.x) * sx, y: own.y + (y - children.y) * sy, sx, sy }
}

/** Where a text box stands in its drawing, in EMU, from its shape and the groups around it. */
function placed(content: Element, drawing: Element, extent: Frame): Box {
  const whole = { content, x: 0, y: 0, width: extent.width, height: extent.height }
  let shape: Element | null = content.parentElement
  while (shape && shape !== drawing && shape.localName !== 'wsp') shape = shape.parentElement
  if (!shape || shape === drawing) return whole
  let { x, y, width, height } = frameOf(leadingChild(leadingChild(shape, 'spPr'), 'xfrm'))
  let outermost: Element | null = null
  let depth = 0
  for (let at = shape.parentElement; at && at !== drawing; at = at.parentElement) {
    if (++depth > MAX_NESTING) return whole
    if (at.localName !== 'wgp' && at.localName !== 'grpSp') continue
    const scaled = outOfGroup(at, x, y)
    x = scaled.x
    y = scaled.y
    width *= scaled.sx
    height *= scaled.sy
    outermost = at
  }
  if (outermost) {
    // The outermost group's own offset is where the drawing starts.
    const own = frameOf(leadingChild(leadingChild(outermost, 'grpSpPr'), 'xfrm'))
    return { content, x: x - own.x, y: y - own.y, width, height }
  }
  // A shape that is the whole drawing fills it; one on a canvas stands where it is on it.
  return shape.parentElement?.localName === 'graphicData' ? whole : { content, x, y, width, height }
}

function points(value: number): string {
  return `${Math.round((value / EMU_PER_POINT) * 100) / 100}pt`
}

/** The drawing's offset from where it is anchored, in EMU, from the frames kept. */
function anchorOffset(frame: Element): [number, number] {
  if (frame.localName !== 'anchor') return [0, 0]
  const along = (name: string, frames: Set<string>) => {
    const position = [...frame.children].find((child) => child.localName === name)
    if (!position || !frames.has(position.getAttribute('relativeFrom') ?? '')) return 0
    const offset = leadingChild(position, 'posOffset')
    const value = Number(offset?.textContent)
    return Number.isFinite(value) ? value : 0
  }
  return [along('positionH', HORIZONTAL_FRAMES), along('positionV', VERTICAL_FRAMES)]
}

/**
 * A VML picture of the drawing's text boxes. An anchored drawing's boxes
 * stand apart from the text, as the renderer's own VML shapes do; an inline
 * one's stand in the text one under another, each moved to where it is in
 * the drawing, with the drawing's height kept.
 */
function picture(drawing: Drawing): Element {
  const doc = drawing.drawing.ownerDocument
  const w = drawing.boxes[0].namespaceURI
  const prefix = drawing.boxes[0].prefix
  const made = (ns: string | null, localName: string, p: string | null) => doc.createElementNS(ns, p ? `${p}:${localName}` : localName)
  const frame = [...drawing.drawing.children].find((child) => child.localName === 'anchor' || child.localName === 'inline') ?? null
  const extent = frameOf(frame, '', 'extent')
  const boxes = drawing.boxes.map((content) => placed(content, drawing.drawing, extent))
  const result = made(w, 'pict', prefix)
  const inline = frame?.localName !== 'anchor'
  const [ax, ay] = frame ? anchorOffset(frame) : [0, 0]
  const lowest = boxes.reduce((most, box) => Math.max(most, box.y + box.height), extent.height)
  // Where the text goes on after the boxes so far, from the drawing's top.
  let flow = 0
  boxes.forEach((box, i) => {
    const style = inline
      ? [`position:relative`, `margin-left:${points(box.x)}`, `margin-top:${points(box.y - flow)}`]
      : [`position:absolute`, `margin-left:${points(ax + box.x)}`, `margin-top:${points(ay + box.y)}`]
    if (inline && i === boxes.length - 1) style.push(`margin-bottom:${points(lowest - box.y - box.height)}`)
    style.push(`width:${points(box.width)}`, `height:${points(box.height)}`)
    flow = box.y + box.height
    const shape = made(VML, 'rect', 'v')
    shape.setAttribute('style', style.join(';'))
    const textBox = made(VML, 'textbox', 'v')
    textBox.append(box.content)
    shape.append(textBox)
    result.append(shape)
  })
  return result
}

function unwrap(element: Element): void {
  for (let child = element.firstElementChild; child; ) {
    const next = child.nextElementSibling
    if (WRAPPER_PROPERTIES.has(child.localName)) child.remove()
    child = next
  }
  // One at a time: a wrapper may hold more nodes than a call takes arguments.
  const parent = element.parentNode
  if (!parent) return
  while (element.firstChild) parent.insertBefore(element.firstChild, element)
  element.remove()
}

/**
 * The part's XML rewritten so the renderer reaches the text it would drop,
 * or null when there is nothing to rewrite (or it is not XML the renderer
 * could parse either).
 */
export function xmlForRenderer(text: string): string | null {
  if (!NEEDS_REWRITE.test(text)) return null
  const doc = new DOMParser().parseFromString(text.replace(/^\uFEFF/, ''), 'application/xml')
  if (doc.getElementsByTagName('parsererror').length > 0) return null
  const wrappers: Element[] = []
  const drawings = new Map<Element, Drawing>()
  // Alternatives whose fallback holds a text box of its own: the renderer draws those.
  const drawnByFallback = new Set<Element>()
  // Every element once, in document order, without recursion.
  for (let element: Element | null = doc.documentElement; element; ) {
    const name = element.localName
    if (WRAPPERS.has(name) && element.firstChild) wrappers.push(element)
    else if (name === 'txbxContent') noteTextBox(element, drawings, drawnByFallback)
    let next: Element | null = element.firstElementChild
    while (!next && element) {
      next = element.nextElementSibling
      if (!next) element = element.parentElement
    }
    element = next
  }
  let changed = wrappers.length > 0
  // Last first: a drawing inside another's text box is a picture before the outer one's boxes move.
  for (const drawing of [...drawings.values()].reverse()) {
    if (!drawing.grouped && drawing.target !== drawing.drawing && drawnByFallback.has(drawing.target)) continue
    drawing.target.replaceWith(picture(drawing))
    changed = true
  }
  for (const wrapper of wrappers.reverse()) unwrap(wrapper)
  return changed ? new XMLSerializer().serializeToString(doc) : null
}

// Notes which drawing a text box belongs to, walking up to it: the first
// drawing (DrawingML) or VML picture around it, within bounds.
function noteTextBox(content: Element, drawings: Map<Element, Drawing>, drawnByFallback: Set<Element>): void {
  let grouped = false
  let at = content.parentElement
  for (let depth = 0; at && depth <= MAX_NESTING; depth++, at = at.parentElement) {
    const name = at.localName
    if (name === 'wgp' || name === 'grpSp' || name === 'wpc') grouped = true
    if (name === 'pict' || name === 'Fallback') {
      const fallback = name === 'pict' ? at.parentElement : at
      if (fallback?.localName === 'Fallback' && fallback.parentElement) drawnByFallback.add(fallback.parentElement)
      return
    }
    if (name === 'txbxContent') return
    if (name !== 'drawing') continue
    const choice = at.parentElement
    const target = choice?.localName === 'Choice' && choice.parentElement?.localName === 'AlternateContent' ? choice.parentElement : at
    const found = drawings.get(at) ?? { target, drawing: at, grouped: false, boxes: [] }
    found.grouped ||= grouped
    found.boxes.push(content)
    drawings.set(at, found)
    return
  }
}

function crc32(bytes: Uint8Array): number {
  let crc = 0xffffffff
  for (const byte of bytes) {
    crc ^= byte
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1))
  }
  return (crc ^ 0xffffffff) >>> 0
}

async function unpacked(entry: StrictEntry): Promise<Uint8Array> {
  if (entry.method === STORED) return entry.data
  const out = new Uint8Array(entry.declaredSize)
  let at = 0
  await inflatedLength(entry.data, entry.declaredSize, (chunk) => {
    out.set(chunk, at)
    at += chunk.byteLength
  })
  if (at !== entry.declaredSize) throw new Error('part cut short')
  return out
}

/**
 * The checked archive with its page parts (`pages`: their names) rewritten
 * for the renderer; the same archive when none needs it.
 */
export async function withTextForRenderer(archive: Uint8Array, pages: ReadonlySet<string>): Promise<Uint8Array> {
  const names = new TextDecoder('latin1')
  const entries: CheckedEntry[] = []
  let changed = false
  for (const entry of parseStrictZip(archive)) {
    const checked = { ...entry, size: entry.declaredSize }
    entries.push(checked)
    if (!pages.has(names.decode(entry.name))) continue
    let text: string
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(await unpacked(entry))
    } catch {
      continue // not UTF-8: the renderer reads it as it is
    }
    const rewritten = xmlForRenderer(text)
    if (rewritten === null) continue
    const data = new TextEncoder().encode(rewritten)
    Object.assign(checked, { method: STORED, crc: crc32(data), declaredSize: data.byteLength, size: data.byteLength, data })
    changed = true
  }
  return changed ? rebuildZip(entries).bytes : archive
}
