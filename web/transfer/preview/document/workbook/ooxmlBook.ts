// Office Open XML workbooks read straight into the dense sheets the grid is
// made from. The spreadsheet reader builds several objects and strings for
// every cell, and a full 1,000 x 100 sheet grew the page by some 150 MiB in
// this engine before its collector caught up; this walks each part once with
// one expression and keeps only a cell's value and display text. Display
// texts come from the reader's own number formatter, so they read the same.
// Anything it does not know (binary parts, strict namespaces, parts it cannot
// find) leaves the workbook to the reader.
import { CFB, SSF, utils, type CellObject, type Range, type WorkBook, type WorkSheet } from '@e965/xlsx'
import { attributesOf, closeOf, nextTag, tagsNamed, type Tag } from './xmlTags'

interface Part {
  text(path: string): string | null
}

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" }

// A CDATA section's text is as written: written again as escaped text, its
// ampersands and Office escape look-alikes stay themselves.
const CDATA = /<!\[CDATA\[([\s\S]*?)(?:\]\]>|$)/g
const escapedCdata = (raw: string) => raw.replace(CDATA, (_all, text: string) => text.replace(/&/g, '&amp;').replace(/_x/gi, (x) => `_x005F_${x[1]}`))

/** XML character references and entities, then Office's _xHHHH_ escapes; CDATA sections as written. */
export function xmlText(written: string): string {
  const raw = written.includes('<![CDATA[') ? escapedCdata(written) : written
  const text = raw.includes('&')
    ? raw.replace(/&(?:#x([0-9a-f]+)|#([0-9]+)|(amp|lt|gt|quot|apos));/gi, (all, hex?: string, dec?: string, name?: string) => {
        if (name) return ENTITIES[name.toLowerCase()] ?? all
        const code = hex ? parseInt(hex, 16) : Number(dec)
        return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : all
      })
    : raw
  return text.includes('_x') ? text.replace(/_x([0-9a-f]{4})_/gi, (_all, hex: string) => String.fromCharCode(parseInt(hex, 16))) : text
}

// An attribute's value, unescaped.
function attribute(attributes: Map<string, string>, name: string): string | null {
  const value = attributes.get(name)
  return value === undefined ? null : xmlText(value)
}

const attributesIn = (tag: Tag | null | undefined) => attributesOf(tag?.attributes ?? '')

// An element's text as XML reads it: a line end written as CR LF or a lone CR
// is one LF (a CR written as a reference or an Office escape stays).
const elementText = (raw: string) => xmlText(raw.includes('\r') ? raw.replace(/\r\n?/g, '\n') : raw)

// A rich or plain text item (a shared string, an inline string) in
// xml[from, to): its runs' texts, without phonetic readings.
function itemText(xml: string, from: number, to: number): string {
  let text = ''
  for (let tag = nextTag(xml, from); tag && tag.end <= to; ) {
    if (!tag.closing && !tag.empty && (tag.name === 't' || tag.name === 'rPh')) {
      const close = closeOf(xml, tag.name, tag.end, to)
      if (!close) break
      if (tag.name === 't') text += xml.slice(tag.end, close.start)
      tag = nextTag(xml, close.end)
    } else tag = nextTag(xml, tag.end)
  }
  return elementText(text)
}

// Each item keeps its place, an empty one too. Excel 2007's beta wrote the
// items as <sstItem>.
function sharedStrings(xml: string | null): string[] {
  const items: string[] = []
  if (!xml) return items
  for (let tag = nextTag(xml, 0); tag; ) {
    if (tag.closing || (tag.name !== 'si' && tag.name !== 'sstItem')) {
      tag = nextTag(xml, tag.end)
    } else if (tag.empty) {
      items.push('')
      tag = nextTag(xml, tag.end)
    } else {
      const close = closeOf(xml, tag.name, tag.end)
      if (!close) break
      items.push(itemText(xml, tag.end, close.start))
      tag = nextTag(xml, close.end)
    }
  }
  return items
}

// xml[from, to) of the first element named `name`; null when it has no end.
function contentOf(xml: string, name: string): { from: number; to: number } | null {
  const open = tagsNamed(xml, name).next().value
  if (!open || open.empty) return null
  const close = closeOf(xml, name, open.end)
  return close ? { from: open.end, to: close.start } : null
}

// The number format of each cell format, by its index: a built-in format's
// number or a custom format's code. Every <xf> keeps its place, a bare one too.
function cellFormats(xml: string | null): (number | string)[] {
  if (!xml) return []
  const custom = new Map<number, string>()
  const numFmts = contentOf(xml, 'numFmts')
  if (numFmts) {
    for (const tag of tagsNamed(xml, 'numFmt', numFmts.from, numFmts.to)) {
      const attributes = attributesIn(tag)
      const id = Number(attribute(attributes, 'numFmtId'))
      const code = attribute(attributes, 'formatCode')
      // An empty code (some writers list General so) leaves the built-in format.
      if (Number.isInteger(id) && id > 0 && code) custom.set(id, code)
    }
  }
  const formats: (number | string)[] = []
  const xfs = contentOf(xml, 'cellXfs')
  if (!xfs) return formats
  for (const tag of tagsNamed(xml, 'xf', xfs.from, xfs.to)) {
    const id = Number(attribute(attributesIn(tag), 'numFmtId') ?? 0)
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

// Text and booleans in a number format: its text section (or the one
// section, "@" standing for the text), as the reader formats them; a format
// it cannot apply leaves the value's own text.
function textCell(t: 's' | 'b', value: string | boolean, format: number | string): CellObject {
  const own = typeof value === 'string' ? value : value ? 'TRUE' : 'FALSE'
  if (format === 0) return { t, v: value, w: own }
  try {
    return { t, v: value, w: SSF.format(format, value) }
  } catch {
    return { t, v: value }
  }
}

// The package's reading of a date written as text: ISO dates and times as
// UTC, a time alone on the epoch's first day, anything else as the engine
// parses it; as a serial number of days.
const TIME_ONLY = /^(\d+):(\d+)(:\d+)?(\.\d+)?$/
const DATE_ONLY = /^(\d+)-(\d+)-(\d+)$/
const DATE_TIME = /^(\d+)-(\d+)-(\d+)[T ](\d+):(\d+)(:\d+)?(\.\d+)?$/
const DAY_MS = 24 * 60 * 60 * 1000
const EPOCH = Date.UTC(1899, 11, 30)

function dateSerial(text: string, date1904: boolean): number {
  let time: number
  let m: RegExpExecArray | null
  if ((m = TIME_ONLY.exec(text))) {
    const seconds = (Number(m[1]) * 60 + Number(m[2])) * 60 + (m[3] ? parseInt(m[3].slice(1), 10) : 0)
    time = (date1904 ? Date.UTC(1904, 0, 1) : Date.UTC(1899, 11, 31)) + seconds * 1000 + (m[4] ? parseInt((m[4] + '000').slice(1, 4), 10) : 0)
  } else if ((m = DATE_ONLY.exec(text))) {
    time = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]))
  } else if ((m = DATE_TIME.exec(text))) {
    const seconds = (m[6] && parseInt(m[6].slice(1), 10)) || 0
    const millis = (m[7] && parseInt((m[7] + '0000').slice(1, 4), 10)) || 0
    time = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), seconds, millis)
  } else {
    time = new Date(text).getTime()
  }
  const days = (time - EPOCH) / DAY_MS
  if (date1904) return days - 1462 < -1402 ? days - 1463 : days - 1462
  return days < 60 ? days - 1 : days
}

// The text of the first element named `name` in a cell's body.
function contentText(body: string, name: string): string | undefined {
  const content = contentOf(body, name)
  return content ? body.slice(content.from, content.to) : undefined
}

function cellOf(type: string | null, style: number, body: string, context: SheetContext): CellObject | null {
  const format = context.formats[style] ?? 0
  if (type === 'inlineStr') {
    const inline = contentOf(body, 'is')
    return textCell('s', inline ? itemText(body, inline.from, inline.to) : '', format)
  }
  const written = contentText(body, 'v')
  if (written === undefined) return null
  // An index, a number or a boolean written as CDATA reads as its text.
  const raw = written.includes('<![CDATA[') ? xmlText(written) : written
  switch (type) {
    case 's':
      return textCell('s', context.strings[Number(raw)] ?? '', format)
    case 'str':
      return textCell('s', elementText(written), format)
    case 'b':
      return textCell('b', raw === '1' || raw === 'true', format)
    case 'e': {
      const text = xmlText(written)
      return { t: 'e', v: 0, w: text }
    }
    case 'd':
    case null:
    case 'n': {
      if (raw.trim() === '') return null
      const value = type === 'd' ? dateSerial(xmlText(raw), context.date1904) : Number(raw)
      if (type !== 'd' && Number.isNaN(value)) return null
      return { t: 'n', v: value, w: display(value, format, context.date1904) }
    }
    default:
      // Other kinds are rare: the reader knows them.
      throw new Error('cell kind left to the reader')
  }
}

function sheetOf(xml: string, context: SheetContext): WorkSheet {
  const rows: CellObject[][] = []
  const seen: Range = { s: { r: Infinity, c: Infinity }, e: { r: -1, c: -1 } }
  // Rows named by their tags, cells or not: the reader's range takes them in.
  const tagged = { first: Infinity, last: -1 }
  const data = tagsNamed(xml, 'sheetData').next().value
  const head = data ? xml.slice(0, data.start) : xml
  const declared = rangeOf(attribute(attributesIn(tagsNamed(head, 'dimension').next().value), 'ref'))
  let row = -1
  let column = -1
  // Where the first row past those read begins.
  let pastFrom = -1
  // Rows and cells, up to the first row past those read: a cell's body is
  // passed over whole, and a cell without an end ends the reading.
  let at = data ? data.end : 0
  for (let tag = nextTag(xml, at); tag; tag = nextTag(xml, at)) {
    at = tag.end
    if (tag.closing) {
      if (tag.name === 'sheetData') break
      continue
    }
    if (tag.name === 'row') {
      const r = Number(attribute(attributesIn(tag), 'r'))
      row = Number.isInteger(r) && r > 0 ? r - 1 : row + 1
      column = -1
      if (row >= context.sheetRows) {
        pastFrom = tag.start
        break
      }
      tagged.first = Math.min(tagged.first, row)
      tagged.last = Math.max(tagged.last, row)
      continue
    }
    if (tag.name !== 'c') continue
    let body = ''
    if (!tag.empty) {
      const close = closeOf(xml, 'c', tag.end)
      if (!close) break
      body = xml.slice(tag.end, close.start)
      at = close.end
    }
    const attributes = attributesIn(tag)
    const ref = attribute(attributes, 'r')
    const cellAt = ref ? position(ref) : { r: Math.max(row, 0), c: column + 1 }
    if (!cellAt) throw new Error('cell address left to the reader')
    row = cellAt.r
    column = cellAt.c
    if (row >= context.sheetRows) {
      pastFrom = tag.start
      break
    }
    const cell = cellOf(attribute(attributes, 't'), Number(attribute(attributes, 's') ?? 0), body, context)
    if (!cell) continue
    ;(rows[cellAt.r] ??= [])[cellAt.c] = cell
    seen.s.r = Math.min(seen.s.r, cellAt.r)
    seen.s.c = Math.min(seen.s.c, cellAt.c)
    seen.e.r = Math.max(seen.e.r, cellAt.r)
    seen.e.c = Math.max(seen.e.c, cellAt.c)
  }
  const sheet: WorkSheet = { '!data': rows }
  // Rows past those read are not parsed: whether one holds a value is told by its tags alone.
  if (pastFrom >= 0) {
    VALUE.lastIndex = pastFrom
    if (VALUE.test(xml)) sheet[MORE_ROWS] = true
  }
  // The declared range (as the reader takes it: only beside a sheetData
  // element that is not empty-tagged), else the rows tagged and the columns
  // of cells read; widened to every cell read. The grid cuts it to the window.
  const range =
    (data && !data.empty ? declared : null) ??
    (seen.e.r >= 0 ? { s: { r: Math.min(seen.s.r, tagged.first), c: seen.s.c }, e: { r: Math.max(seen.e.r, tagged.last), c: seen.e.c } } : null)
  if (range) {
    if (seen.e.r >= 0) {
      range.s = { r: Math.min(range.s.r, seen.s.r), c: Math.min(range.s.c, seen.s.c) }
      range.e = { r: Math.max(range.e.r, seen.e.r), c: Math.max(range.e.c, seen.e.c) }
    }
    sheet['!ref'] = `${utils.encode_cell(range.s)}:${utils.encode_cell(range.e)}`
  }
  // Merged cells follow the sheet's data: found from where the reading
  // stopped, by their tags alone.
  const merges: Range[] = []
  for (const tag of mergeTags(xml, at)) {
    const merge = rangeOf(attribute(attributesIn(tag), 'ref'))
    if (merge) merges.push(merge)
  }
  if (merges.length > 0) sheet['!merges'] = merges
  return sheet
}

/** Set on a sheet whose rows past those read hold values. */
export const MORE_ROWS = '!moreRows'
// A value or a text element that is not empty.
const VALUE = /<(?:[\w.-]+:)?(?:v|t)>(?!<\/)/g

const MERGE_CELL = /<(?:[\w.-]+:)?mergeCell[\s/>]/g

// The mergeCell tags from `from` on; other tags are not looked at.
function* mergeTags(xml: string, from: number): Generator<Tag> {
  MERGE_CELL.lastIndex = from
  for (let m = MERGE_CELL.exec(xml); m; m = MERGE_CELL.exec(xml)) {
    const tag = nextTag(xml, m.index)
    if (!tag) return
    MERGE_CELL.lastIndex = tag.end
    yield tag
  }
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
  for (const tag of tagsNamed(xml, 'Relationship')) {
    const attributes = attributesIn(tag)
    const id = attribute(attributes, 'Id')
    const target = attribute(attributes, 'Target')
    if (id && target && attribute(attributes, 'TargetMode') !== 'External') found.set(id, { type: attribute(attributes, 'Type') ?? '', target: resolve(of, target) })
  }
  return found
}

const TRANSITIONAL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/'

// A chart sheet holds no cells. The package shows its chart's cached numbers,
// a column per series, as far as it reads them (it takes only values of one
// character): the same is shown here. The chart is found through the sheet's
// drawing, as the package finds it.
const CACHED_POINT = /<c:pt idx="(\d*)"[^<>/]*><c:v>([^<])<\/c:v><\/c:pt>/g

function chartSheet(parts: Part, path: string): WorkSheet {
  const sheet: WorkSheet = { '!data': [] }
  const drawingId = /drawing r:id="(.*?)"/.exec(parts.text(path) ?? '')?.[1]
  const drawing = drawingId === undefined ? undefined : relationships(parts, path).get(drawingId)?.target
  if (!drawing) return sheet
  const chartId = /<c:chart [^<>]*r:id="([^<>"]*)"/.exec(parts.text(drawing) ?? '')?.[1] ?? ''
  const chart = relationships(parts, drawing).get(chartId)?.target
  const xml = chart ? parts.text(chart) : null
  if (!xml) return sheet
  const rows: CellObject[][] = []
  let column = 0
  let lastRow = 0
  for (let start = xml.indexOf('<c:numCache>'); start >= 0; column++) {
    const end = xml.indexOf('</c:numCache>', start + 12)
    if (end < 0) break
    for (const point of xml.slice(start, end).matchAll(CACHED_POINT)) {
      const r = Number(point[1])
      ;(rows[r] ??= [])[column] = { t: 'n', v: Number(point[2]) }
      lastRow = Math.max(lastRow, r)
    }
    start = xml.indexOf('<c:numCache>', end)
  }
  sheet['!data'] = rows
  if (column > 0) sheet['!ref'] = `A1:${utils.encode_cell({ r: lastRow, c: column - 1 })}`
  return sheet
}

// Without the package's relationships, a part is the one its content types
// name (as the package finds it).
function declaredPart(parts: Part, types: Set<string>): string | undefined {
  for (const tag of tagsNamed(parts.text('[Content_Types].xml') ?? '', 'Override')) {
    const attributes = attributesIn(tag)
    const name = attribute(attributes, 'PartName')
    if (name && types.has(attribute(attributes, 'ContentType') ?? '')) return name.replace(/^\//, '')
  }
  return undefined
}

const TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.'
const WORKBOOK_TYPES = new Set([
  `${TYPE}sheet.main+xml`,
  `${TYPE}template.main+xml`,
  'application/vnd.ms-excel.sheet.macroEnabled.main+xml',
  'application/vnd.ms-excel.template.macroEnabled.main+xml',
])
const SHARED_STRINGS_TYPES = new Set([`${TYPE}sharedStrings+xml`])
const STYLES_TYPES = new Set([`${TYPE}styles+xml`])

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
    const mainPart = [...relationships(parts, '').values()].find((rel) => rel.type === `${TRANSITIONAL}officeDocument`)?.target ?? declaredPart(parts, WORKBOOK_TYPES)
    if (!mainPart || !/\.xml$/i.test(mainPart)) return null
    const main = { target: mainPart }
    const workbook = parts.text(main.target)
    if (!workbook) return null
    const rels = relationships(parts, main.target)
    const target = (type: string) => [...rels.values()].find((rel) => rel.type === `${TRANSITIONAL}${type}`)?.target
    const stringsPart = target('sharedStrings') ?? declaredPart(parts, SHARED_STRINGS_TYPES)
    const stylesPart = target('styles') ?? declaredPart(parts, STYLES_TYPES)
    const date1904 = /^(1|true)$/i.test(attribute(attributesIn(tagsNamed(workbook, 'workbookPr').next().value), 'date1904') ?? '')
    const context: SheetContext = {
      strings: sharedStrings(stringsPart ? parts.text(stringsPart) : null),
      formats: cellFormats(stylesPart ? parts.text(stylesPart) : null),
      date1904,
      sheetRows,
    }
    const book: WorkBook = { SheetNames: [], Sheets: {} }
    for (const tag of tagsNamed(workbook, 'sheet')) {
      const attributes = attributesIn(tag)
      const name = attribute(attributes, 'name')
      const rel = rels.get(attribute(attributes, 'id') ?? '')
      if (name === null) return null
      // A sheet listed without a part of its own (an empty relationship id) has nothing to show.
      if (!rel) continue
      if (rel.type === `${TRANSITIONAL}chartsheet`) {
        book.SheetNames.push(name)
        book.Sheets[name] = chartSheet(parts, rel.target)
        continue
      }
      // Dialog and macro sheets show what the reader makes of them.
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
