// The Word renderer draws a section's header and footer again on every page
// it makes, so what they cost is paid once a page. It starts a page at each
// paragraph of the body (not one inside a table or a text box) that breaks
// the page before it, by its own properties or its style's, and after each
// such paragraph that ends a section or holds a page break (one at most a
// paragraph); each piece is a page of its own. The scan below reads that
// from the XML as the zip check inflates it, and errs high where it is unsure.

const LT = 0x3c
const GT = 0x3e
const SLASH = 0x2f
const QUOTE = 0x22
const APOS = 0x27
// Attributes kept of the elements read below; anything longer is no value the scan needs.
const MAX_ATTRIBUTES = 2048

function startsName(b: number): boolean {
  return (b >= 0x61 && b <= 0x7a) || (b >= 0x41 && b <= 0x5a) || b === 0x5f || b === 0x3a || b >= 0x80
}

function endsName(b: number): boolean {
  return b === 0x20 || b === 0x09 || b === 0x0a || b === 0x0d || b === SLASH || b === GT
}

const enum State {
  Text,
  AfterLt,
  Name,
  Attributes,
}

type TagKind = 'start' | 'end' | 'empty'

/** A tag as the scan saw it: local name, kind, and its attributes' text for the names asked for. */
type TagHandler = (local: string, kind: TagKind, attributes: string) => void

// One look at each byte: tags' names, and the attribute text of a few.
class TagScan {
  private state = State.Text
  private name: number[] = []
  private closing = false
  private quote = 0
  private lastSignificant = 0
  private attributes: number[] | null = null

  constructor(
    private readonly wanted: Set<string>,
    private readonly onTag: TagHandler,
  ) {}

  push(chunk: Uint8Array): void {
    for (let i = 0; i < chunk.length; i++) {
      const b = chunk[i]
      if (b === 0) continue
      switch (this.state) {
        case State.Text:
          if (b === LT) this.state = State.AfterLt
          break
        case State.AfterLt:
          if (b === SLASH && !this.closing) {
            this.closing = true
          } else if (startsName(b)) {
            this.name = [b]
            this.state = State.Name
          } else {
            // A comment, instruction or declaration: its markup is no element.
            this.closing = false
            this.state = b === LT ? State.AfterLt : State.Text
          }
          break
        case State.Name:
          if (!endsName(b)) {
            if (this.name.length < 64) this.name.push(b)
            break
          }
          this.attributes = this.wanted.has(this.localName()) ? [] : null
          this.state = State.Attributes
          this.quote = 0
          this.lastSignificant = 0
          this.attribute(b)
          break
        case State.Attributes:
          this.attribute(b)
          break
      }
    }
  }

  private attribute(b: number): void {
    if (this.quote !== 0) {
      if (b === this.quote) this.quote = 0
    } else if (b === QUOTE || b === APOS) {
      this.quote = b
    } else if (b === GT) {
      const kind: TagKind = this.closing ? 'end' : this.lastSignificant === SLASH ? 'empty' : 'start'
      const attributes = this.attributes === null ? '' : String.fromCharCode(...this.attributes)
      this.closing = false
      this.attributes = null
      this.state = State.Text
      this.onTag(this.localName(), kind, attributes)
      return
    }
    if (b > 0x20) this.lastSignificant = b
    if (this.attributes !== null && this.attributes.length < MAX_ATTRIBUTES) this.attributes.push(b)
  }

  private localName(): string {
    const name = String.fromCharCode(...this.name)
    return name.slice(name.lastIndexOf(':') + 1)
  }
}

function attribute(attributes: string, local: string): string | null {
  const match = new RegExp(`(?:^|\\s)(?:[\\w.-]+:)?${local}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`).exec(attributes)
  return match === null ? null : (match[1] ?? match[2])
}

// The renderer's reading of an on/off property: on unless written off.
function isOn(attributes: string): boolean {
  const value = attribute(attributes, 'val')
  return value === null || !['0', 'false', 'off'].includes(value.trim().toLowerCase())
}

interface Paragraph {
  breaksBefore: boolean
  breaksAfter: boolean
  style: string | null
}

/**
 * Counts, in a part read as the main document, the page breaks of the body's
 * paragraphs, and, in a part read as the styles, the paragraph styles that
 * break the page before. One scan serves both: which part is which is known
 * only from the relationships, once every part is read.
 */
export class WordPageScan {
  /** Breaks the body's paragraphs make by their own properties and contents. */
  breaks = 0
  /** Body paragraphs by their style, for those whose own properties do not break the page before them. */
  readonly paragraphsByStyle = new Map<string, number>()
  /** Each style's parent and whether it breaks the page before itself. */
  readonly styles = new Map<string, { basedOn: string | null; breaksBefore: boolean }>()

  private readonly scan: TagScan
  private paragraphDepth = 0
  private tableDepth = 0
  private paragraph: Paragraph | null = null
  private style: { id: string; basedOn: string | null; breaksBefore: boolean } | null = null

  constructor() {
    const wanted = new Set(['pageBreakBefore', 'br', 'pStyle', 'style', 'basedOn'])
    this.scan = new TagScan(wanted, (local, kind, attributes) => this.tag(local, kind, attributes))
  }

  push(chunk: Uint8Array): void {
    this.scan.push(chunk)
  }

  private tag(local: string, kind: TagKind, attributes: string): void {
    if (local === 'tbl') {
      if (kind === 'start') this.tableDepth++
      else if (kind === 'end') this.tableDepth = Math.max(0, this.tableDepth - 1)
      return
    }
    if (local === 'p') {
      if (kind === 'start') {
        if (this.paragraphDepth === 0 && this.tableDepth === 0) this.paragraph = { breaksBefore: false, breaksAfter: false, style: null }
        this.paragraphDepth++
      } else if (kind === 'end') {
        this.paragraphDepth = Math.max(0, this.paragraphDepth - 1)
        if (this.paragraphDepth === 0) this.endParagraph()
      }
      return
    }
    if (local === 'style' && kind !== 'end') {
      this.style = { id: attribute(attributes, 'styleId') ?? '', basedOn: null, breaksBefore: false }
      if (kind === 'empty') this.endStyle()
      return
    }
    if (local === 'style' && kind === 'end') return this.endStyle()
    if (kind === 'end') return
    if (this.style !== null) {
      if (local === 'basedOn') this.style.basedOn = attribute(attributes, 'val')
      if (local === 'pageBreakBefore' && isOn(attributes)) this.style.breaksBefore = true
    }
    const paragraph = this.paragraphDepth === 1 ? this.paragraph : null
    if (paragraph === null) return
    if (local === 'pageBreakBefore' && isOn(attributes)) paragraph.breaksBefore = true
    else if (local === 'pStyle') paragraph.style = attribute(attributes, 'val')
    else if (local === 'sectPr' || (local === 'br' && attribute(attributes, 'type') === 'page')) paragraph.breaksAfter = true
  }

  private endParagraph(): void {
    const paragraph = this.paragraph
    this.paragraph = null
    if (paragraph === null) return
    this.breaks += (paragraph.breaksBefore ? 1 : 0) + (paragraph.breaksAfter ? 1 : 0)
    if (!paragraph.breaksBefore && paragraph.style !== null) {
      this.paragraphsByStyle.set(paragraph.style, (this.paragraphsByStyle.get(paragraph.style) ?? 0) + 1)
    }
  }

  private endStyle(): void {
    if (this.style !== null) this.styles.set(this.style.id, { basedOn: this.style.basedOn, breaksBefore: this.style.breaksBefore })
    this.style = null
  }
}

/** Whether a style, or one it is based on, breaks the page before its paragraphs. */
function styleBreaks(styles: WordPageScan['styles'], id: string): boolean {
  const seen = new Set<string>()
  for (let style = styles.get(id); style !== undefined && !seen.has(id); style = styles.get(id)) {
    if (style.breaksBefore) return true
    seen.add(id)
    if (style.basedOn === null) return false
    id = style.basedOn
  }
  return false
}

/** The pages the renderer makes of the main document scanned in `body`, with the styles scanned in `styles`. */
export function wordPages(body: WordPageScan[], styles: WordPageScan[]): number {
  const known = new Map(styles.flatMap((scan) => [...scan.styles]))
  let pages = 1
  for (const scan of body) {
    pages += scan.breaks
    for (const [style, count] of scan.paragraphsByStyle) if (styleBreaks(known, style)) pages += count
  }
  return pages
}
