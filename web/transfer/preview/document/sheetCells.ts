// How many cells the spreadsheet reader will parse from a worksheet's XML when
// told to read only its first `sheetRows` rows. It has no bound on columns, so
// this count, taken before it parses, decides whether it may. The XML is
// walked the way the reader walks it: the sheet data split at each row's end,
// a row's number from its tag (or one past the last), its cells at each cell
// tag.

const SHEET_DATA_START = /<(?:\w+:)?sheetData[\s>/]/
const SHEET_DATA_END = /<\/(?:\w+:)?sheetData>/
const ROW_END = /<\/(?:\w+:)?row>/g
const CELL = /<(?:\w+:)?c[ />]/g
const ATTRIBUTE = /\s([^"\s?>/]+)\s*=\s*((?:")([^"]*)(?:")|(?:')([^']*)(?:')|([^'">\s]+))/g

function sheetData(xml: string): string {
  const start = SHEET_DATA_START.exec(xml)
  if (!start) return xml
  const from = xml.indexOf('>', start.index) + 1
  const end = SHEET_DATA_END.exec(xml.slice(from))
  return end ? xml.slice(from, from + end.index) : xml
}

// The row tag's "r" attribute, namespace prefix dropped, the last one winning.
function rowAttribute(tag: string): string | undefined {
  let value: string | undefined
  for (const match of tag.matchAll(ATTRIBUTE)) {
    let name = match[1]
    const colon = name.indexOf(':')
    if (colon >= 0) name = name.slice(colon + 1)
    else if (name.indexOf('_') > 0) name = name.slice(0, name.indexOf('_'))
    if (name === 'r') value = match[3] ?? match[4] ?? match[5]
  }
  return value
}

/** Cells of the rows numbered 1 to `sheetRows`; stops counting past `limit`. */
export function cellsInReadRows(xml: string, sheetRows: number, limit: number): number {
  const data = sheetData(xml)
  let cells = 0
  let row = 0
  let from = 0
  ROW_END.lastIndex = 0
  while (from < data.length) {
    const end = ROW_END.exec(data)
    const to = end ? end.index : data.length
    const chunk = data.slice(from, to).trim()
    from = end ? ROW_END.lastIndex : data.length
    if (chunk.length === 0) continue
    // The row's tag: the first tag that is not self-closing.
    let tagStart = 0
    let tagEnd = -1
    for (let i = 0; i < chunk.length; i++) {
      const c = chunk[i]
      if (c === '<') tagStart = i
      else if (c === '>' && chunk[i - 1] !== '/') {
        tagEnd = i + 1
        break
      }
    }
    // No such tag: the last tag names the row, and it has no cells.
    if (tagEnd < 0) tagEnd = chunk.length
    const r = rowAttribute(chunk.slice(tagStart, tagEnd))
    row = r !== undefined ? parseInt(r, 10) : row + 1
    if (sheetRows < row) continue
    CELL.lastIndex = tagEnd
    while (CELL.exec(chunk)) {
      cells += 1
      if (cells > limit) return cells
    }
  }
  return cells
}
