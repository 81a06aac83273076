// Office Open XML workbooks read straight into the dense sheets the grid is
// made from. The spreadsheet reader builds several objects and strings for
// every cell, and a full 1,000 x 100 sheet grew the page by some 150 MiB in
// this engine before its collector caught up; this walks each part once with
// one expression and keeps only a cell's value and display text. Display
// texts come from the reader's own number formatter, so they read the same.
// Anything it does not know (binary parts, strict namespaces, parts it cannot
// find) leaves the workbook to the reader.
import { CFB, SSF, utils, type CellObject, type Range, type WorkBook, type WorkSheet } from '@e965/xlsx'

interface Part {
  text(path: string): string | null
}

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" }

/** XML character references and entities, then Office's _xHHHH_ escapes. */
export function xmlText(raw: string): string {
  const text = raw.includes('&')
    ? raw.replace(/&(?:#x([0-9a-f]+)|#([0-9]+)|(amp|lt|gt|quot|apos));/gi, (all, hex?: string, dec?: string, name?: string) => {
        if (name) return ENTITIES[name.toLowerCase()] ?? all
        const code = hex ? parseInt(hex, 16) : Number(dec)
        return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : all
      })
    : raw
  return text.includes('_x') ? text.replace(/_x([0-9a-f]{4})_/gi, (_all, hex: string) => String.fromCharCode(parseInt(hex, 16))) : text
}

// One expression per attribute name, made once: cells ask for theirs by the thousand.
const ATTRIBUTES = new Map<string, RegExp>()

function attribute(tag: string, name: string): string | null {
  let pattern = ATTRIBUTES.get(name)
  if (!pattern) ATTRIBUTES.set(name, (pattern = new RegExp(`(?:^|\\s)(?:\\w+:)?${name}\\s*=\\s*("([^"]*)"|'([^']*)')`)))
  const found = pattern.exec(tag)
  return found ? xmlText(found[2] ?? found[3]) : null
}

// A rich or plain text item (a shared string, an inline string): its runs'
// texts, without phonetic readings.
function itemText(item: string): string {
  const body = item.replace(/<(\w+:)?rPh\b[\s\S]*?<\/(\w+:)?rPh>/g, '')
  let text = ''
  const runs = /<(?:\w+:)?t(?:\s[^>]*)?>([\s\S]*?)<\/(?:\w+:)?t>|<(?:\w+:)?t(?:\s[^>]*)?\/>/g
  for (let m = runs.exec(body); m; m = runs.exec(body)) text += m[1] ?? ''
  return xmlText(text)
}

function sharedStrings(xml: string | null): string[] {
  const items: string[] = []
  if (!xml) return items
  const found = /<(?:\w+:)?si>([\s\S]*?)<\/(?:\w+:)?si>|<(?:\w+:)?si\/>/g
  for (let m = found.exec(xml); m; m = found.exec(xml)) items.push(m[1] === undefined ? '' : itemText(m[1]))
  return items
}

// The number format of each cell format, by its index: a built-in format's
// number or a custom format's code.
function cellFormats(xml: string | null): (number | string)[] {
  if (!xml) return []
  const custom = new Map<number, string>()
  const numFmts = /<(?:\w+:)?numFmt\s([^>]*?)\/?>/g
  for (let m = numFmts.exec(xml); m; m = numFmts.exec(xml)) {
    const id = Number(attribute(m[1], 'numFmtId'))
    const code = attribute(m[1], 'formatCode')
    // An empty code (some writers list General so) leaves the built-in format.
    if (Number.isInteger(id) && id > 0 && code) custom.set(id, code)
  }
  const xfs = /<(?:\w+:)?cellXfs\b[^>]*>([\s\S]*?)<\/(?:\w+:)?cellXfs>/.exec(xml)?.[1] ?? ''
  const formats: (number | string)[] = []
  const xf = /<(?:\w+:)?xf\s([^>]*?)\/?>/g
  for (let m = xf.exec(xfs); m; m = xf.exec(xfs)) {
    const id = Number(attribute(m[1], 'numFmtId') ?? 0)
    formats.push(custom.get(id) ?? (Number.isInteger(id) ? id : 0))
  }
  return formats
}

/** "AB12" as a zero-based position; null for anything else. */
function position(ref: string): { r: number; c: number } | null {
  const found = /^\$?([A-Z]{1,3})\$?(\d{1,7})$/.exec(ref)
  if (!found) return null
  let c = 0
  for (const ch of found[1]) c = c * 26 + ch.charCodeAt(0) - 64
  return { r: Number(found[2]) - 1, c: c - 1 }
}

function rangeOf(ref: string | null): Range | null {
  if (!ref) return null
  const [from, to = from] = ref.split(':')
  const s = position(from)
  const e = position(to)
  return s && e ? { s, e } : null
}

interface SheetContext {
  strings: string[]
  formats: (number | string)[]
  date1904: boolean
  /** Rows read: one more than shown tells that the sheet goes on. */
  sheetRows: number
}

function display(value: number, format: number | string, date1904: boolean): string {
  try {
    return SSF.format(format, value, { date1904 })
  } catch {
    return SSF.format(0, value)
  }
}

function cellOf(type: string | null, style: number, body: string, context: SheetContext): CellObject | null {
  if (type === 'inlineStr') {
    const inline = /<(?:\w+:)?is>([\s\S]*?)<\/(?:\w+:)?is>/.exec(body)
    const text = inline ? itemText(inline[1]) : ''
    return { t: 's', v: text, w: text }
  }
  const raw = /<(?:\w+:)?v(?:\s[^>]*)?>([\s\S]*?)<\/(?:\w+:)?v>/.exec(body)?.[1]
  if (raw === undefined) return null
  switch (type) {
    case 's': {
      const text = context.strings[Number(raw)] ?? ''
      return { t: 's', v: text, w: text }
    }
    case 'str': {
      const text = xmlText(raw)
      return { t: 's', v: text, w: text }
    }
    case 'b':
      return { t: 'b', v: raw === '1' || raw === 'true', w: raw === '1' || raw === 'true' ? 'TRUE' : 'FALSE' }
    case 'e': {
      const text = xmlText(raw)
      return { t: 'e', v: 0, w: text }
    }
    case null:
    case 'n': {
      const value = Number(raw)
      if (raw.trim() === '' || Number.isNaN(value)) return null
      return { t: 'n', v: value, w: display(value, context.formats[style] ?? 0, context.date1904) }
    }
    default:
      // Dates written as text and other kinds are rare: the reader knows them.
      throw new Error('cell kind left to the reader')
  }
}

function sheetOf(xml: string, context: SheetContext): WorkSheet {
  const rows: CellObject[][] = []
  const seen: Range = { s: { r: Infinity, c: Infinity }, e: { r: -1, c: -1 } }
  const dataStart = xml.search(/<(?:\w+:)?sheetData\b/)
  const head = dataStart < 0 ? xml : xml.slice(0, dataStart)
  const declared = rangeOf(attribute(/<(?:\w+:)?dimension\s([^>]*?)\/?>/.exec(head)?.[1] ?? '', 'ref'))
  const tags = /<(?:\w+:)?row\b([^>]*?)(\/?)>|<(?:\w+:)?c\b([^>]*?)(?:\/>|>([\s\S]*?)<\/(?:\w+:)?c>)|<\/(?:\w+:)?sheetData>/g
  tags.lastIndex = Math.max(0, dataStart)
  let row = -1
  let column = -1
  for (let m = tags.exec(xml); m; m = tags.exec(xml)) {
    if (m[0].startsWith('</')) break
    if (m[1] !== undefined) {
      const r = Number(attribute(m[1], 'r'))
      row = Number.isInteger(r) && r > 0 ? r - 1 : row + 1
      column = -1
      if (row >= context.sheetRows) break
      continue
    }
    const attributes = m[3]
    const ref = attribute(attributes, 'r')
    const at = ref ? position(ref) : { r: Math.max(row, 0), c: column + 1 }
    if (!at) throw new Error('cell address left to the reader')
    row = at.r
    column = at.c
    if (row >= context.sheetRows) break
    const cell = cellOf(attribute(attributes, 't'), Number(attribute(attributes, 's') ?? 0), m[4] ?? '', context)
    if (!cell) continue
    ;(rows[at.r] ??= [])[at.c] = cell
    seen.s.r = Math.min(seen.s.r, at.r)
    seen.s.c = Math.min(seen.s.c, at.c)
    seen.e.r = Math.max(seen.e.r, at.r)
    seen.e.c = Math.max(seen.e.c, at.c)
  }
  const sheet: WorkSheet = { '!data': rows }
  // The declared range (as the reader takes it: only beside a sheetData
  // element that is not empty-tagged), widened to every cell read; the grid
  // cuts it to the window.
  const opened = dataStart >= 0 && !/^<[^>]*\/>/.test(xml.slice(dataStart, xml.indexOf('>', dataStart) + 1))
  const range = (opened ? declared : null) ?? (seen.e.r >= 0 ? seen : null)
  if (range) {
    if (seen.e.r >= 0) {
      range.s = { r: Math.min(range.s.r, seen.s.r), c: Math.min(range.s.c, seen.s.c) }
      range.e = { r: Math.max(range.e.r, seen.e.r), c: Math.max(range.e.c, seen.e.c) }
    }
    sheet['!ref'] = `${utils.encode_cell(range.s)}:${utils.encode_cell(range.e)}`
  }
  const merges: Range[] = []
  const mergeTags = /<(?:\w+:)?mergeCell\s([^>]*?)\/?>/g
  for (let m = mergeTags.exec(xml); m; m = mergeTags.exec(xml)) {
    const merge = rangeOf(attribute(m[1], 'ref'))
    if (merge) merges.push(merge)
  }
  if (merges.length > 0) sheet['!merges'] = merges
  return sheet
}

// A relationship's target, from the folder of the part that names it.
function resolve(base: string, target: string): string {
  if (target.startsWith('/')) return target.slice(1)
  const parts = base.split('/').slice(0, -1)
  for (const piece of target.split('/')) {
    if (piece === '..') parts.pop()
    else if (piece !== '.' && piece !== '') parts.push(piece)
  }
  return parts.join('/')
}

function relationships(parts: Part, of: string): Map<string, { type: string; target: string }> {
  const folder = of.includes('/') ? of.slice(0, of.lastIndexOf('/') + 1) : ''
  const xml = parts.text(`${folder}_rels/${of.slice(folder.length)}.rels`)
  const found = new Map<string, { type: string; target: string }>()
  if (!xml) return found
  const tags = /<(?:\w+:)?Relationship\s([^>]*?)\/?>/g
  for (let m = tags.exec(xml); m; m = tags.exec(xml)) {
    const id = attribute(m[1], 'Id')
    const target = attribute(m[1], 'Target')
    if (id && target && attribute(m[1], 'TargetMode') !== 'External') found.set(id, { type: attribute(m[1], 'Type') ?? '', target: resolve(of, target) })
  }
  return found
}

const TRANSITIONAL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/'

/** The workbook's sheets, or null when it is not one this knows to read (the reader then reads it). */
export function ooxmlBook(bytes: Uint8Array, sheetRows: number): WorkBook | null {
  if (bytes[0] !== 0x50 || bytes[1] !== 0x4b) return null
  try {
    const archive = CFB.read(bytes, { type: 'array' })
    const byPath = new Map<string, number>()
    archive.FullPaths.forEach((path: string, i: number) => byPath.set(path.replace(/^[^/]*\//, '').toLowerCase(), i))
    const utf8 = new TextDecoder()
    const parts: Part = {
      text(path) {
        const i = byPath.get(path.toLowerCase())
        const content = i === undefined ? null : archive.FileIndex[i].content
        return content ? utf8.decode(content instanceof Uint8Array ? content : new Uint8Array(content)) : null
      },
    }
    const main = [...relationships(parts, '').values()].find((rel) => rel.type === `${TRANSITIONAL}officeDocument`)
    if (!main || !/\.xml$/i.test(main.target)) return null
    const workbook = parts.text(main.target)
    if (!workbook) return null
    const rels = relationships(parts, main.target)
    const target = (type: string) => [...rels.values()].find((rel) => rel.type === `${TRANSITIONAL}${type}`)?.target
    const stringsPart = target('sharedStrings')
    const stylesPart = target('styles')
    const date1904 = /^(1|true)$/i.test(attribute(/<(?:\w+:)?workbookPr\s([^>]*?)\/?>/.exec(workbook)?.[1] ?? '', 'date1904') ?? '')
    const context: SheetContext = {
      strings: sharedStrings(stringsPart ? parts.text(stringsPart) : null),
      formats: cellFormats(stylesPart ? parts.text(stylesPart) : null),
      date1904,
      sheetRows,
    }
    const book: WorkBook = { SheetNames: [], Sheets: {} }
    const sheets = /<(?:\w+:)?sheet\s([^>]*?)\/?>/g
    for (let m = sheets.exec(workbook); m; m = sheets.exec(workbook)) {
      const name = attribute(m[1], 'name')
      const rel = rels.get(attribute(m[1], 'id') ?? '')
      if (name === null || !rel) return null
      // Chart sheets and the like show what the reader makes of them.
      const xml = rel.type === `${TRANSITIONAL}worksheet` ? parts.text(rel.target) : null
      if (xml === null) return null
      book.SheetNames.push(name)
      book.Sheets[name] = sheetOf(xml, context)
    }
    return book.SheetNames.length > 0 ? book : null
  } catch {
    return null
  }
}
