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

// Text of one row kept before its cells are counted; past it, the cells so far
// are counted and only a tail that may hold a cut tag is kept, so a row
// without an end costs one look at each character.
const MOST_HELD = 1 << 20
const CUT_TAG = 8

export class ReadRowCells {
  // The current row's text not yet counted, in pieces.
  private pieces: string[] = []
  private held = 0
  // The last characters of those pieces, where a cut row end may begin.
  private tail = ''
  // The current row's head was read while it was still open: whether its cells count.
  private openRow: { counts: boolean } | null = null
  private row = 0
  private first = true
  cells = 0
  /** A row past `sheetRows` was seen: the reader reads no further rows. */
  pastRows = false

  constructor(
    private readonly sheetRows: number,
    private readonly limit: number,
  ) {}

  /** Adds text; false once the count passed the limit. */
  push(text: string): boolean {
    // A row end cut between the last piece and this text is found with the piece's tail.
    const carried = this.tail
    const scan = carried + text
    let from = 0
    for (let at = scan.indexOf('row>', Math.max(0, carried.length - 3)); at >= 0; at = scan.indexOf('row>', at + 4)) {
      const start = rowEndStart(scan, at)
      if (start < 0 || start < from) continue
      const before = scan.slice(from, start)
      if (from === 0) {
        // The carried tail is already in the pieces.
        const whole = this.pieces.join('')
        this.countRow(whole.slice(0, whole.length - carried.length) + before)
      } else this.countRow(before)
      this.pieces = []
      this.held = 0
      this.tail = ''
      from = at + 4
      if (this.cells > this.limit) return false
    }
    const rest = from === 0 ? text : scan.slice(from)
    this.pieces.push(rest)
    this.held += rest.length
    this.tail = (from === 0 ? carried + text : rest).slice(-CUT_TAG)
    if (this.held > MOST_HELD) this.countOpenRow()
    return this.cells <= this.limit
  }

  /** The count, with the text after the last row end. */
  end(): number {
    this.countRow(this.pieces.join(''))
    this.pieces = []
    this.held = 0
    this.tail = ''
    return this.cells
  }

  // Counts the cells of the open row so far, keeping a tail that may hold a cut cell tag.
  private countOpenRow(): void {
    const text = this.pieces.join('')
    // Cut before a tag that may not be whole yet.
    const lastTag = text.lastIndexOf('<')
    const done = lastTag >= text.length - CUT_TAG ? lastTag : text.length - CUT_TAG
    this.countRow(text.slice(0, done), true)
    this.pieces = [text.slice(done)]
    this.held = this.pieces[0].length
    this.tail = this.pieces[0]
  }

  private countRow(text: string, open = false): void {
    let counts: boolean
    let cellsFrom = 0
    const chunk = this.openRow ? text : text.trim()
    if (this.openRow) {
      counts = this.openRow.counts
    } else {
      if (chunk.length === 0) return
      const first = this.first
      this.first = false
      const tag = this.rowTag(chunk)
      if (first) {
        const start = SHEET_DATA_START.exec(chunk)
        const cut = start ? this.rowTag(chunk.slice(chunk.indexOf('>', start.index) + 1).trim()).number : tag.number
        this.row = Number.isNaN(tag.number) || Number.isNaN(cut) ? Number.NaN : Math.min(tag.number, cut)
        counts = true
      } else {
        this.row = tag.number
        counts = !(this.sheetRows < this.row)
        if (!counts) this.pastRows = true
        cellsFrom = tag.cellsFrom
      }
    }
    this.openRow = open ? { counts } : null
    if (!counts) return
    CELL.lastIndex = cellsFrom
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
