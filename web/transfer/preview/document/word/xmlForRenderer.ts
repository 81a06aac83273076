// The Word renderer reads each element by where it expects it, and drops the
// text of what it does not know:
// - it draws no DrawingML shape, only pictures: a text box shows through the
//   VML shape that most writers add as its fallback, but a group of shapes
//   (or a canvas) falls back to a VML group, which it drops too (as it does
//   the VML groups older writers leave alone), and a text box with no
//   fallback is lost outright;
// - it reads a content control's content (w:sdt) in the body and in a
//   paragraph, not around table rows, cells or a cell's paragraphs;
// - it drops a simple field (w:fldSimple) with the result runs it holds, and
//   custom XML markup (w:customXml) with what it marks.
// So the page parts are rewritten before it parses them: such wrappers give
// way to what they hold, each drawing whose text boxes it would lose
// becomes a VML picture of those text boxes, and each VML group gives way to
// its text boxes, each placed as it is in the drawing or group. A simple
// field that numbers pages keeps its instruction where the renderer reads
// one, inside a run: the field, emptied, stands first in its result's run
// (the runs of its result made one), so the number can be shown for the page
// it stands on (see pageFields). Each rewrite only takes elements away: a
// drawing's shapes, frames and fallback give way to one picture and, per text
// box, a shape and its text box (the text box's content is moved, not
// copied); a group's shapes, to one shape per text box; never more elements
// than there were, but for a run given to a page-number field with no result
// (the one element the renderer shows for that field); so what the part was
// charged for covers the renderer's work after it. The part is parsed once
// more for this, only when it names one of these elements, and let go before
// the renderer starts.

import { nextTask } from '../../nextTask'
import { pageField } from './fieldInstruction'

const VML = 'urn:schemas-microsoft-com:vml'
// Elements that give way to what they hold, less their properties.
const WRAPPERS = new Set(['sdt', 'sdtContent', 'customXml', 'fldSimple'])
const WRAPPER_PROPERTIES = new Set(['sdtPr', 'sdtEndPr', 'customXmlPr'])
// A part that names none of these is left as it is.
const NEEDS_REWRITE = /<(?:[\w.-]+:)?(?:txbxContent|sdt|customXml|fldSimple)[\s/>]/
// Shapes nest in groups: a text box deeper than this in its drawing or group is left as it was.
const MAX_NESTING = 64
// The properties that come before a shape's or group's geometry stand among its first children.
const MAX_LEADING_CHILDREN = 8
const EMU_PER_POINT = 12700
// Offsets from these frames are kept: the renderer puts a drawing where its
// anchor is, so an offset from the page or its margins would place it far off.
const HORIZONTAL_FRAMES = new Set(['column', 'character', 'margin', 'leftMargin', 'insideMargin'])
const VERTICAL_FRAMES = new Set(['paragraph', 'line'])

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

interface Box extends Frame {
  content: Element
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

const pt = (value: number) => `${Math.round(value * 100) / 100}pt`

/**
 * The styles of a drawing's text boxes (`boxes` in points, from the
 * drawing's corner). An anchored drawing's boxes stand apart from the text
 * at the drawing's offset (`at`), as the renderer's own VML shapes do; an
 * inline one's stand in the text one under another, each moved to where it
 * is in the drawing, the drawing's height (`height`) kept below them.
 */
function boxStyles(boxes: Frame[], inline: boolean, at: [number, number], height: number): string[] {
  const lowest = boxes.reduce((most, box) => Math.max(most, box.y + box.height), height)
  // Where the text goes on after the boxes so far, from the drawing's top.
  let flow = 0
  return boxes.map((box, i) => {
    const style = inline
      ? [`position:relative`, `margin-left:${pt(box.x)}`, `margin-top:${pt(box.y - flow)}`]
      : [`position:absolute`, `margin-left:${pt(at[0] + box.x)}`, `margin-top:${pt(at[1] + box.y)}`]
    if (inline && i === boxes.length - 1) style.push(`margin-bottom:${pt(lowest - box.y - box.height)}`)
    style.push(`width:${pt(box.width)}`, `height:${pt(box.height)}`)
    flow = box.y + box.height
    return style.join(';')
  })
}

const inPoints = (box: Frame): Frame => ({ x: box.x / EMU_PER_POINT, y: box.y / EMU_PER_POINT, width: box.width / EMU_PER_POINT, height: box.height / EMU_PER_POINT })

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

/** A VML picture of the drawing's text boxes, placed as they are in it. */
function picture(drawing: Drawing): Element {
  const doc = drawing.drawing.ownerDocument
  const w = drawing.boxes[0].namespaceURI
  const prefix = drawing.boxes[0].prefix
  const made = (ns: string | null, localName: string, p: string | null) => doc.createElementNS(ns, p ? `${p}:${localName}` : localName)
  const frame = [...drawing.drawing.children].find((child) => child.localName === 'anchor' || child.localName === 'inline') ?? null
  const extent = frameOf(frame, '', 'extent')
  const boxes = drawing.boxes.map((content) => placed(content, drawing.drawing, extent))
  const [ax, ay] = frame ? anchorOffset(frame) : [0, 0]
  const styles = boxStyles(boxes.map(inPoints), frame?.localName !== 'anchor', [ax / EMU_PER_POINT, ay / EMU_PER_POINT], extent.height / EMU_PER_POINT)
  const result = made(w, 'pict', prefix)
  boxes.forEach((box, i) => {
    const shape = made(VML, 'rect', 'v')
    shape.setAttribute('style', styles[i])
    const textBox = made(VML, 'textbox', 'v')
    textBox.append(box.content)
    shape.append(textBox)
    result.append(shape)
  })
  return result
}

interface Found {
  drawings: Map<Element, Drawing>
  /** Each outermost VML group that holds text boxes, with its text boxes. */
  vmlGroups: Map<Element, Element[]>
  /** Alternatives whose fallback holds a text box of its own: the renderer draws those. */
  drawnByFallback: Set<Element>
}

const POINTS_PER_UNIT: Record<string, number> = { '': 0.75, px: 0.75, pt: 1, in: 72, cm: 72 / 2.54, mm: 72 / 25.4, pc: 12 }

function styleOf(element: Element): Map<string, string> {
  const values = new Map<string, string>()
  for (const rule of (element.getAttribute('style') ?? '').split(';')) {
    const colon = rule.indexOf(':')
    if (colon > 0) values.set(rule.slice(0, colon).trim().toLowerCase(), rule.slice(colon + 1).trim())
  }
  return values
}

// A VML length: in points on the page, or in a group's units inside it.
function vmlLength(value: string | undefined, onPage: boolean): number {
  const match = /^(-?[\d.]+)\s*([a-z]*)$/i.exec(value ?? '')
  if (!match) return 0
  const number = Number(match[1])
  if (!Number.isFinite(number)) return 0
  return onPage ? number * (POINTS_PER_UNIT[match[2].toLowerCase()] ?? 0) : number
}

function vmlPair(element: Element, name: string, fallback: number): [number, number] {
  const parts = (element.getAttribute(name) ?? '').split(',')
  const value = (i: number) => {
    const text = parts[i]?.trim()
    return text && Number.isFinite(Number(text)) ? Number(text) : fallback
  }
  return [value(0), value(1)]
}

function vmlFrame(style: Map<string, string>, onPage: boolean): Frame {
  return {
    x: vmlLength(style.get('left'), onPage) + vmlLength(style.get('margin-left'), onPage),
    y: vmlLength(style.get('top'), onPage) + vmlLength(style.get('margin-top'), onPage),
    width: vmlLength(style.get('width'), onPage),
    height: vmlLength(style.get('height'), onPage),
  }
}

/** Where a VML shape stands in its outermost group, in points from the group's corner. */
function vmlPlaced(shape: Element, outermost: Element): Frame {
  let { x, y, width, height } = vmlFrame(styleOf(shape), false)
  let depth = 0
  for (let group = shape.parentElement; group && depth++ <= MAX_NESTING; group = group.parentElement) {
    if (group.localName !== 'group') continue
    const own = vmlFrame(styleOf(group), group === outermost)
    const [ox, oy] = vmlPair(group, 'coordorigin', 0)
    const [cw, ch] = vmlPair(group, 'coordsize', 1000)
    const sx = cw > 0 ? own.width / cw : 1
    const sy = ch > 0 ? own.height / ch : 1
    x = (x - ox) * sx
    y = (y - oy) * sy
    width *= sx
    height *= sy
    if (group === outermost) break
    x += own.x
    y += own.y
  }
  return { x, y, width, height }
}

/**
 * A VML group's text boxes in its place, each in a shape of its own placed
 * where it stood in the group: the renderer draws no group.
 */
function ungroup(group: Element, textBoxes: Element[]): void {
  const parent = group.parentNode
  if (!parent) return
  const style = styleOf(group)
  const own = vmlFrame(style, true)
  const inline = style.get('position') !== 'absolute'
  const boxes = textBoxes.map((textBox) => (textBox.parentElement ? vmlPlaced(textBox.parentElement, group) : { x: 0, y: 0, width: own.width, height: own.height }))
  const styles = boxStyles(boxes, inline, [own.x, own.y], own.height)
  textBoxes.forEach((textBox, i) => {
    const shape = group.ownerDocument.createElementNS(VML, 'v:rect')
    shape.setAttribute('style', styles[i])
    shape.append(textBox)
    parent.insertBefore(shape, group)
  })
  group.remove()
}

function localAttribute(element: Element, local: string): string | null {
  for (const attribute of element.attributes) if (attribute.localName === local) return attribute.value
  return null
}

const isPageField = (element: Element) => element.localName === 'fldSimple' && pageField(localAttribute(element, 'instr') ?? '') !== null

/**
 * A simple page-number field, emptied, first in its result's run (after the
 * run's properties), the later runs of its result joined to that one; in a
 * run of its own when it holds none. What else it holds gives way to it.
 */
function keepPageField(field: Element): void {
  const parent = field.parentNode
  if (!parent) return
  const runs = [...field.children].filter((child) => child.localName === 'r')
  for (const later of runs.slice(1)) {
    for (const child of [...later.children]) if (child.localName !== 'rPr') runs[0].append(child)
    later.remove()
  }
  const first = runs[0] ?? [...field.getElementsByTagName('*')].find((element) => element.localName === 'r')
  while (field.firstChild) parent.insertBefore(field.firstChild, field)
  const run = first ?? parent.insertBefore(field.ownerDocument.createElementNS(field.namespaceURI, field.prefix ? `${field.prefix}:r` : 'r'), field)
  const properties = run.firstElementChild?.localName === 'rPr' ? run.firstElementChild : null
  run.insertBefore(field, properties ? properties.nextSibling : run.firstChild)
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
  const pageFields: Element[] = []
  const found: Found = { drawings: new Map(), vmlGroups: new Map(), drawnByFallback: new Set() }
  // Every element once, in document order, without recursion.
  for (let element: Element | null = doc.documentElement; element; ) {
    const name = element.localName
    if (isPageField(element)) pageFields.push(element)
    else if (WRAPPERS.has(name) && element.firstChild) wrappers.push(element)
    else if (name === 'txbxContent') noteTextBox(element, found)
    let next: Element | null = element.firstElementChild
    while (!next && element) {
      next = element.nextElementSibling
      if (!next) element = element.parentElement
    }
    element = next
  }
  let changed = wrappers.length > 0 || pageFields.length > 0 || found.vmlGroups.size > 0
  // Last first: a group or drawing inside another's text box is undone before the outer one's boxes move.
  for (const [group, textBoxes] of [...found.vmlGroups].reverse()) ungroup(group, textBoxes)
  for (const drawing of [...found.drawings.values()].reverse()) {
    if (!drawing.grouped && drawing.target !== drawing.drawing && found.drawnByFallback.has(drawing.target)) continue
    drawing.target.replaceWith(picture(drawing))
    changed = true
  }
  for (const wrapper of wrappers.reverse()) unwrap(wrapper)
  for (const field of pageFields.reverse()) keepPageField(field)
  return changed ? new XMLSerializer().serializeToString(doc) : null
}

// Notes which drawing a text box belongs to, walking up to it: the first
// drawing (DrawingML) or VML picture around it, within bounds.
function noteTextBox(content: Element, found: Found): void {
  let grouped = false
  let vmlGroup: Element | null = null
  let at = content.parentElement
  for (let depth = 0; at && depth <= MAX_NESTING; depth++, at = at.parentElement) {
    const name = at.localName
    if (name === 'wgp' || name === 'grpSp' || name === 'wpc') grouped = true
    if (name === 'group') vmlGroup = at
    if (name === 'pict' || name === 'Fallback') {
      const fallback = name === 'pict' ? at.parentElement : at
      if (fallback?.localName === 'Fallback' && fallback.parentElement) found.drawnByFallback.add(fallback.parentElement)
      const textBox = content.parentElement
      if (vmlGroup && textBox?.localName === 'textbox') {
        const boxes = found.vmlGroups.get(vmlGroup) ?? []
        boxes.push(textBox)
        found.vmlGroups.set(vmlGroup, boxes)
      }
      return
    }
    if (name === 'txbxContent') return
    if (name !== 'drawing') continue
    const choice = at.parentElement
    const target = choice?.localName === 'Choice' && choice.parentElement?.localName === 'AlternateContent' ? choice.parentElement : at
    const drawing = found.drawings.get(at) ?? { target, drawing: at, grouped: false, boxes: [] }
    drawing.grouped ||= grouped
    drawing.boxes.push(content)
    found.drawings.set(at, drawing)
    return
  }
}

/**
 * The part's XML rewritten for the renderer; the same bytes when it needs
 * nothing (or is not UTF-8: the renderer reads it as it is).
 */
export function partForRenderer(bytes: Uint8Array): Uint8Array {
  let text: string
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes)
  } catch {
    return bytes
  }
  const rewritten = xmlForRenderer(text)
  return rewritten === null ? bytes : new TextEncoder().encode(rewritten)
}

/**
 * The page parts (by name, their XML as inflated from `text`) the renderer
 * needs rewritten, each rewritten; the page's thread is let go after each
 * (and the work stops there once `signal` is aborted).
 */
export async function pagePartsForRenderer(names: Iterable<string>, text: (name: string) => Uint8Array | undefined, signal?: AbortSignal): Promise<Map<string, Uint8Array>> {
  const rewritten = new Map<string, Uint8Array>()
  for (const name of names) {
    const bytes = text(name)
    if (bytes === undefined) continue
    const part = partForRenderer(bytes)
    if (part === bytes) continue
    rewritten.set(name, part)
    await nextTask(signal)
  }
  return rewritten
}
