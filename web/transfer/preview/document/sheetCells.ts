// How many cells the spreadsheet reader will parse from a worksheet's XML when
// told to read only its first `sheetRows` rows. It has no bound on columns, so
// this count, taken as the check inflates the part and before the reader sees
// it, decides whether it may. The XML is walked the way the reader walks it:
// split at each row's end, a row's number from its tag (or one past the last),
// its cells at each cell tag. The reader first cuts out the sheet data when
// it finds both its tags: the first row is counted whole, and numbered the
// lower of its numbers with and without the cut.

const CELL = /<(?:\w+:)?c[ />]/g
const SHEET_DATA_START = /<(?:\w+:)?sheetData[\s>/]/
const ATTRIBUTE = /\s([^"\s?>/]+)\s*=\s*((?:")([^"]*)(?:")|(?:')([^']*)(?:')|([^'">\s]+))/g
const WORD = /\w/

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

// Where the row end tag ("</row>" or "</prefix:row>") whose "row>" stands at
// `at` begins, or -1.
function rowEndStart(text: string, at: number): number {
  let p = at - 1
  if (text[p] === ':') {
    let q = p - 1
    while (q >= 0 && WORD.test(text[q])) q--
    if (q === p - 1) return -1
    p = q
  }
  return text[p] === '/' && text[p - 1] === '<' ? p - 1 : -1
}

export class ReadRowCells {
  private pending = ''
  private searched = 0
  private row = 0
  private first = true
  cells = 0

  constructor(
    private readonly sheetRows: number,
    private readonly limit: number,
  ) {}

  /** Adds text; false once the count passed the limit. */
  push(text: string): boolean {
    this.pending += text
    let from = 0
    for (let at = this.pending.indexOf('row>', this.searched); at >= 0; at = this.pending.indexOf('row>', at + 4)) {
      const start = rowEndStart(this.pending, at)
      if (start < 0 || start < from) continue
      this.countRow(this.pending.slice(from, start))
      from = at + 4
      if (this.cells > this.limit) return false
    }
    this.pending = this.pending.slice(from)
    this.searched = Math.max(0, this.pending.length - 3)
    return true
  }

  /** The count, with the text after the last row end. */
  end(): number {
    this.countRow(this.pending)
    this.pending = ''
    return this.cells
  }

  private countRow(text: string): void {
    const chunk = text.trim()
    if (chunk.length === 0) return
    const first = this.first
    this.first = false
    const { number, cellsFrom } = this.rowTag(chunk)
    if (first) {
      const start = SHEET_DATA_START.exec(chunk)
      const cut = start ? this.rowTag(chunk.slice(chunk.indexOf('>', start.index) + 1).trim()).number : number
      this.row = Number.isNaN(number) || Number.isNaN(cut) ? Number.NaN : Math.min(number, cut)
    } else {
      this.row = number
      if (this.sheetRows < this.row) return
    }
    CELL.lastIndex = first ? 0 : cellsFrom
    while (CELL.exec(chunk)) {
      this.cells += 1
      if (this.cells > this.limit) return
    }
  }

  // The row's tag: the first tag that is not self-closing; without one, the
  // last tag names the row and it has no cells.
  private rowTag(chunk: string): { number: number; cellsFrom: number } {
    let tagStart = 0
    let tagEnd = chunk.length
    for (let i = 0; i < chunk.length; i++) {
      const c = chunk[i]
      if (c === '<') tagStart = i
      else if (c === '>' && chunk[i - 1] !== '/') {
        tagEnd = i + 1
        break
      }
    }
    const r = rowAttribute(chunk.slice(tagStart, tagEnd))
    return { number: r !== undefined ? parseInt(r, 10) : this.row + 1, cellsFrom: tagEnd }
  }
}

/** Cells of the rows numbered 1 to `sheetRows` in `xml`; stops counting past `limit`. */
export function cellsInReadRows(xml: string, sheetRows: number, limit: number): number {
  const counter = new ReadRowCells(sheetRows, limit)
  return counter.push(xml) ? counter.end() : counter.cells
}
