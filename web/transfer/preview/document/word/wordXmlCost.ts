// What the Word renderer's XML costs depends on what each part becomes. The
// parts it builds the page from (the document, headers, footers, notes and
// comments) become page elements, but for the properties of their
// paragraphs, runs, tables and sections, which it reads into the style of the
// element they belong to; the other parts (styles, numbering, theme,
// settings, font tables, document properties, relationships) are only parsed
// and read into its own objects, styles and numbering into rules of a style
// sheet. The renderer finds a part by the relationships that lead to it, so
// the same relationships decide here how a part's elements are charged.
import { PreviewTooLargeError, type PreviewBudget } from '../../budget'
import { concat } from '../../joinBytes'
import { nextTask } from '../../nextTask'
import type { EntryWatcher } from '../../zip/zipContainer'
import { XmlPartCount } from '../../zip/xmlCount'
import { namedStyles, stylesForRenderer } from './stylesForRenderer'
import { WordDirectionScan } from './wordDirections'
import { MAX_TABLE_NESTING, TableNesting } from './tableNesting'
import { WordPageScan, wordPages } from './wordPages'

// Relationship types (the last segment of the type's address) whose target
// the renderer builds page elements from.
const PAGE_PART_TYPES = new Set(['officedocument', 'header', 'footer', 'footnotes', 'endnotes', 'comments', 'afchunk'])
// Parts the renderer reads whole into a data address (pictures, fonts), which
// the picture check then reads back.
const MEDIA_PART_TYPES = new Set(['image', 'font'])
// Parts drawn again on every page.
const REPEATED_PART_TYPES = ['header', 'footer'] as const
// The renderer takes this part as the document when no relationship names one.
const DEFAULT_DOCUMENT = 'word/document.xml'
const RELS_PART = /^(.*?)_rels\/([^/]*)\.rels$/

// Local names of the elements the renderer reads as properties of the
// element they stand in. Any other name counts as a page element, so a name
// missing here only errs high. Section properties, page breaks before a
// paragraph and header or footer references are left out: each may start a
// page of its own.
const PROPERTY_NAMES = new Set(
  (
    'pPr rPr tblPr trPr tcPr tblPrEx tblGrid gridCol numPr ilvl numId pStyle rStyle tblStyle spacing ind jc ' +
    'b bCs i iCs u strike dstrike caps smallCaps vanish webHidden specVanish color sz szCs rFonts lang kern highlight shd ' +
    'vertAlign noProof keepNext keepLines widowControl outlineLvl contextualSpacing pBdr bdr ' +
    'top left bottom right start end insideH insideV tl2br tr2bl tblBorders tcBorders tblW tcW tblInd tblLayout tblLook ' +
    'tblCellMar tcMar tblCellSpacing tblpPr tblOverlap gridSpan gridBefore gridAfter wBefore wAfter vMerge hMerge vAlign ' +
    'trHeight tblHeader cantSplit pgSz pgMar pgNumType pgBorders cols col docGrid titlePg formProt ' +
    'footnotePr endnotePr type textDirection rtl bidi position w fitText effect em emboss imprint outline ' +
    'shadow snapToGrid suppressAutoHyphens suppressLineNumbers suppressOverlap textAlignment framePr cnfStyle noWrap ' +
    'hideMark tcFitText adjustRightInd autoSpaceDE autoSpaceDN kinsoku wordWrap overflowPunct topLinePunct mirrorIndents ' +
    'eastAsianLayout oMathPara proofErr rsid'
  ).split(' '),
)
const LT = 0x3c
const MAX_NAME = 64
// The main document counted whole is counted this much at a time, the page's thread let go after this long.
const COUNT_CHUNK = 64 * 1024
const COUNT_STEP_MS = 30

// A byte that may start an element's name (as the part counter takes it).
function startsName(b: number): boolean {
  return (b >= 0x61 && b <= 0x7a) || (b >= 0x41 && b <= 0x5a) || b === 0x5f || b === 0x3a || b >= 0x80
}

function endsName(b: number): boolean {
  return b === 0x20 || b === 0x09 || b === 0x0a || b === 0x0d || b === 0x2f || b === 0x3e || b === LT
}

/** Counts the elements of a part whose local name is a property's, however the part is split. */
export class PropertyCount {
  elements = 0
  private afterLt = false
  private name: number[] | null = null

  push(chunk: Uint8Array): void {
    for (let i = 0; i < chunk.length; i++) {
      const b = chunk[i]
      if (b === 0) continue
      if (this.name !== null) {
        if (!endsName(b)) {
          if (this.name.length < MAX_NAME) this.name.push(b)
          else this.name = [] // too long for any property's name
          continue
        }
        this.endName()
      }
      if (this.afterLt && startsName(b)) this.name = [b]
      this.afterLt = b === LT
    }
  }

  end(): void {
    if (this.name !== null) this.endName()
  }

  private endName(): void {
    const name = String.fromCharCode(...this.name!)
    this.name = null
    if (PROPERTY_NAMES.has(name.slice(name.lastIndexOf(':') + 1))) this.elements++
  }
}

export interface PartCount {
  name: string
  bytes: number
  elements: number
  properties: number
  pages: WordPageScan
  /** What the changes of direction in its text cost, in changes. */
  turns: number
  /** The most tables it nests one in another. */
  tableDepth: number
}

function decodeEntities(value: string): string {
  return value.replace(/&(amp|lt|gt|quot|apos);/g, (_, name: string) => ({ amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" })[name] ?? '')
}

// The ways the renderer, or a reader that resolves differently, may name a
// target: as a URL relative to the source's folder, plainly joined, decoded.
function targetNames(target: string, folder: string): string[] {
  const names = new Set<string>([folder + target, target])
  try {
    const prefix = 'http://docx/'
    const resolved = new URL(target, prefix + folder).toString().substring(prefix.length)
    names.add(resolved)
    names.add(decodeURIComponent(resolved))
  } catch {
    // Not an address: the plain forms stand.
  }
  return [...names].map((name) => name.replace(/^\/+/, '').replace(/\\/g, '/'))
}

/** Each relationship's type (the last segment of its address, in lower case) and the names its target may have. */
function relationshipTargets(relationships: Map<string, string>): [string, string[]][] {
  const found: [string, string[]][] = []
  for (const [name, text] of relationships) {
    const folder = RELS_PART.exec(name)?.[1] ?? ''
    for (const [, attributes] of text.matchAll(/<(?:[\w.-]+:)?Relationship\b([^>]*)>/g)) {
      const values: Record<string, string> = {}
      for (const [, key, double, single] of attributes.matchAll(/(?:^|\s)(?:[\w.-]+:)?(Type|Target)\s*=\s*(?:"([^"]*)"|'([^']*)')/g)) {
        values[key] = decodeEntities(double ?? single)
      }
      const type = values.Type?.split('/').pop()?.toLowerCase() ?? ''
      if (values.Target !== undefined) found.push([type, targetNames(values.Target, folder)])
    }
  }
  return found
}

/** The parts that relationships of these types lead to. */
function partsOfTypes(relationships: Map<string, string>, types: Set<string>): Set<string> {
  const parts = new Set<string>()
  for (const [type, names] of relationshipTargets(relationships)) if (types.has(type)) for (const name of names) parts.add(name)
  return parts
}

/** The parts that relationships of page-building types lead to, from the text of every relationships part. */
export function pageParts(relationships: Map<string, string>): Set<string> {
  return new Set([DEFAULT_DOCUMENT, ...partsOfTypes(relationships, PAGE_PART_TYPES)])
}

/**
 * Counts a Word document's XML as the zip check inflates it, and charges it
 * to the preview's budget as one step: its bytes, the page parts' elements
 * as page elements or properties, the other parts' as parsed elements.
 */
export class WordXmlCost {
  private readonly parts: PartCount[] = []
  private readonly media = new Map<string, number>()
  private readonly relationships = new Map<string, string>()
  private readonly texts = new Map<string, Uint8Array>()
  private bytes = 0
  private elements = 0
  // The main document, counted only when it is charged whole.
  private pending: string | null = null
  // Bytes of the main document held (its text, kept to be built a piece at a time).
  private kept = 0

  constructor(private readonly budget: PreviewBudget) {}

  /**
   * Watches one part as it is inflated; refuses as soon as the XML so far
   * cannot fit. Its text is written into one buffer of the size the archive
   * declares for it, when that fits what may be held.
   */
  part(name: string, declaredSize = 0): EntryWatcher {
    const isRelationships = RELS_PART.test(name)
    // The main document may be built a piece at a time: its length alone
    // refuses nothing, each piece is charged as it is built; held meanwhile.
    // Its own counts are taken from its text once it is known whether it is
    // built whole or a piece at a time.
    const isDocument = name === DEFAULT_DOCUMENT
    const scan = new PartScan(name, !isDocument)
    const count = scan.count
    const kept = isRelationships || /\.xml$/i.test(name)
    const text = new HeldText(kept && this.budget.fits('wordHeldByte', declaredSize + this.kept) ? declaredSize : 0)
    let raw = 0
    return {
      push: (chunk) => {
        raw += chunk.length
        scan.push(chunk)
        if (kept) text.push(chunk)
        // Every element at the least of the costs: what cannot fit even so never will.
        if (isDocument) {
          if (!this.budget.fits('wordHeldByte', raw + this.kept)) throw new PreviewTooLargeError(`${raw} bytes of XML held in the document`)
        } else {
          this.check(this.bytes + count.bytes, this.elements + count.elements)
        }
      },
      end: () => {
        const counted = scan.end()
        if (!isDocument || !count.isXml) {
          this.bytes += counted.bytes
          this.elements += counted.elements
        }
        if (!count.isXml) {
          this.media.set(name, raw)
          return
        }
        if (isDocument) this.pending = name
        else this.parts.push(counted)
        if (kept) {
          const bytes = text.bytes()
          this.texts.set(name, bytes)
          if (isDocument) this.kept += bytes.length
          if (isRelationships) this.relationships.set(name, new TextDecoder().decode(bytes))
        }
      },
    }
  }

  /** The main document's name and its XML as inflated (null when it was not kept). */
  mainDocument(): { name: string; bytes: Uint8Array } | null {
    const name = this.mainName()
    const bytes = this.texts.get(name)
    return bytes === undefined ? null : { name, bytes }
  }

  /** Lets go of the parts' XML once nothing more is built from it. */
  release(): void {
    this.texts.clear()
    this.kept = 0
  }

  /** The XML of a part as inflated (parts whose name ends in .xml, and relationships). */
  partText(name: string): Uint8Array | undefined {
    return this.texts.get(name)
  }

  /**
   * Charges what all parts hold; throws "too large" when it does not fit. A
   * header or footer counts once for each page the renderer makes: the
   * largest of each kind, as any of them may be the one a page draws. A main
   * document built a piece at a time counts here as its first piece.
   */
  charge(first?: PartCount): void {
    const onPage = pageParts(this.relationships)
    const main = this.mainName()
    if (first === undefined || this.pending !== main) this.settle()
    const parts = this.pending === null ? this.parts.map((part) => (first !== undefined && part.name === main ? first : part)) : [...this.parts, first!]
    let bytes = 0
    let elements = 0
    let pageElements = 0
    let properties = 0
    let turns = 0
    for (const part of parts) {
      bytes += part.bytes
      elements += part.elements
      if (!onPage.has(part.name)) continue
      refuseDeepTables(part)
      pageElements += part.elements - part.properties
      properties += part.properties
      turns += part.turns
    }
    const others = elements - pageElements - properties
    const pages = this.pages(first)
    const repeated = this.repeated(pages - 1)
    pageElements += repeated.pageElements
    properties += repeated.properties
    turns += repeated.turns
    const mediaNames = partsOfTypes(this.relationships, MEDIA_PART_TYPES)
    let media = 0
    for (const [name, size] of this.media) if (mediaNames.has(name)) media += size
    this.budget.requireStep(
      { xmlByte: bytes, wordElement: pageElements, wordPropertyElement: properties, wordPartElement: others, wordMediaByte: media, documentDirectionChange: turns, wordHeldByte: first ? this.kept : 0 },
      `${bytes} bytes of XML, ${pageElements} page elements (${pages} pages), ${properties} properties, ${others} other elements, ${media} bytes of pictures and fonts and ${turns} changes of direction`,
    )
  }

  /**
   * Gives the renderer only the styles the page parts and the numbering
   * name (with what they are based on or linked to, and the defaults): the
   * styles parts so rewritten, counted and charged as given. Their text as
   * inflated is let go.
   */
  async namedStylesOnly(): Promise<Map<string, Uint8Array>> {
    const rewritten = new Map<string, Uint8Array>()
    const styles = this.partsOf('styles')
    if (styles.length === 0) return rewritten
    const present = new Set([...this.parts.map((part) => part.name), ...(this.pending === null ? [] : [this.pending])])
    const naming = [...pageParts(this.relationships), ...this.partsOf('numbering').map((part) => part.name)].filter((name) => present.has(name))
    const texts = naming.map((name) => this.texts.get(name))
    // A part that names styles and is not held: which are named is not known.
    if (texts.some((text) => text === undefined)) return rewritten
    const named = await namedStyles(new Set(texts as Uint8Array[]))
    for (const part of styles) {
      const text = this.texts.get(part.name)
      const given = text && stylesForRenderer(text, named)
      if (!given) continue
      this.parts[this.parts.indexOf(part)] = countPiece(part.name, given)
      this.texts.set(part.name, given)
      rewritten.set(part.name, given)
    }
    return rewritten
  }

  /** The names the parts the renderer builds the page from may have. */
  partsOnPage(): Set<string> {
    return pageParts(this.relationships)
  }

  /**
   * Charges a later piece of the main document, as one step: its XML and its
   * pages' headers and footers (the renderer that built the first piece goes
   * on with it: the style parts are not read again). Throws "too large" when
   * it does not fit. Returns what gives back the piece's build (its parsed
   * XML, the renderer's model, its properties read into style) once it is
   * built: what the page
   * keeps of it is charged as it is laid out. Its changes of direction stay
   * charged, their cost being in the layout.
   */
  chargePiece(piece: PartCount): () => void {
    refuseDeepTables(piece)
    const pages = wordPages([piece.pages], this.partsOf('styles').map((part) => part.pages))
    const repeated = this.repeated(pages)
    const pageElements = piece.elements - piece.properties + repeated.pageElements
    const properties = piece.properties + repeated.properties
    const turns = piece.turns + repeated.turns
    this.budget.requireStep(
      { xmlByte: piece.bytes, wordElement: pageElements, wordPropertyElement: properties, documentDirectionChange: turns },
      `${piece.bytes} bytes of XML, ${pageElements} page elements (${pages} pages), ${properties} properties and ${turns} changes of direction`,
    )
    return () => {
      this.budget.release('xmlByte', piece.bytes)
      this.budget.release('wordElement', pageElements)
      this.budget.release('wordPropertyElement', properties)
    }
  }

  /** What headers and footers drawn on this many more pages cost. */
  private repeated(pages: number): { pageElements: number; properties: number; turns: number } {
    const out = { pageElements: 0, properties: 0, turns: 0 }
    for (const type of REPEATED_PART_TYPES) {
      const repeated = this.partsOf(type)
      const largest = repeated.reduce((max, part) => (part.elements > max.elements ? part : max), { elements: 0, properties: 0 })
      out.pageElements += pages * (largest.elements - largest.properties)
      out.properties += pages * largest.properties
      out.turns += pages * Math.max(0, ...repeated.map((part) => part.turns))
    }
    return out
  }

  /** The pages the renderer makes of the main document (or of its first piece). */
  pages(first?: PartCount): number {
    if (first === undefined) this.settle()
    const main = this.partsOf('officedocument')
    const body = first !== undefined ? [first] : main.length > 0 ? main : this.parts.filter((part) => part.name === DEFAULT_DOCUMENT)
    return wordPages(
      body.map((part) => part.pages),
      this.partsOf('styles').map((part) => part.pages),
    )
  }

  /**
   * Counts the main document charged whole (one not cut into pieces), a
   * chunk at a time, letting the page's thread go between: it may be
   * megabytes in one element. Refuses as soon as what is counted so far
   * cannot fit; stops where it lets the thread go once `signal` is aborted.
   */
  async countWhole(signal?: AbortSignal): Promise<void> {
    const name = this.pending
    if (name === null) return
    const bytes = this.texts.get(name)!
    const scan = new PartScan(name)
    let stepStart = performance.now()
    for (let at = 0; at < bytes.length; at += COUNT_CHUNK) {
      scan.push(bytes.subarray(at, at + COUNT_CHUNK))
      this.check(this.bytes + scan.count.bytes, this.elements + scan.count.elements)
      if (performance.now() - stepStart > COUNT_STEP_MS) {
        await nextTask(signal)
        stepStart = performance.now()
      }
    }
    if (this.pending !== name) return
    this.parts.push(scan.end())
    this.pending = null
  }

  private settle(): void {
    if (this.pending === null) return
    this.parts.push(countPiece(this.pending, this.texts.get(this.pending)!))
    this.pending = null
  }

  private mainName(): string {
    return this.partsOf('officedocument')[0]?.name ?? DEFAULT_DOCUMENT
  }

  private partsOf(type: string): PartCount[] {
    const names = partsOfTypes(this.relationships, new Set([type]))
    return this.parts.filter((part) => names.has(part.name))
  }

  private check(bytes: number, elements: number): void {
    const units = ['wordElement', 'wordPropertyElement', 'wordPartElement'] as const
    if (!units.some((unit) => this.budget.fitsStep({ xmlByte: bytes, [unit]: elements }))) {
      throw new PreviewTooLargeError(`${bytes} bytes of XML, ${elements} elements`)
    }
  }
}

/** Refuses a page part whose tables nest deeper than the frame lays out in reasonable time. */
function refuseDeepTables(part: PartCount): void {
  if (part.tableDepth > MAX_TABLE_NESTING) throw new PreviewTooLargeError(`tables nested ${part.tableDepth} deep`)
}

// A part's text as it is inflated: written into one buffer of its declared
// size, or gathered in chunks and joined at the end (no size declared, or
// more than declared).
class HeldText {
  private buffer: Uint8Array | null
  private filled = 0
  private readonly chunks: Uint8Array[] = []

  constructor(declaredSize: number) {
    this.buffer = declaredSize > 0 ? new Uint8Array(declaredSize) : null
  }

  push(chunk: Uint8Array): void {
    if (this.buffer !== null && this.filled + chunk.length <= this.buffer.length) {
      this.buffer.set(chunk, this.filled)
      this.filled += chunk.length
      return
    }
    if (this.buffer !== null) {
      this.chunks.push(this.buffer.slice(0, this.filled))
      this.buffer = null
    }
    this.chunks.push(chunk.slice())
  }

  bytes(): Uint8Array {
    if (this.buffer === null) return concat(this.chunks)
    return this.filled === this.buffer.length ? this.buffer : this.buffer.slice(0, this.filled)
  }
}

/** A part's counts, taken as its XML comes: its elements, and unless `whole` is false, its properties, pages and changes of direction. */
class PartScan {
  readonly count: XmlPartCount
  private readonly properties = new PropertyCount()
  private readonly pages = new WordPageScan()
  private readonly directions = new WordDirectionScan()
  private readonly tables = new TableNesting()

  constructor(
    private readonly name: string,
    private readonly whole = true,
  ) {
    this.count = new XmlPartCount(name, 'markup-first')
  }

  push(chunk: Uint8Array): void {
    this.count.push(chunk)
    if (!this.whole) return
    this.properties.push(chunk)
    this.pages.push(chunk)
    this.directions.push(chunk)
    this.tables.push(chunk)
  }

  end(): PartCount {
    this.count.end()
    this.properties.end()
    const { bytes, elements } = this.count
    return {
      name: this.name,
      bytes,
      elements,
      properties: Math.min(this.properties.elements, elements),
      pages: this.pages,
      turns: this.directions.cost,
      tableDepth: this.tables.deepest,
    }
  }
}

/** Counts a piece of the main document (a document of its own) as a part. */
export function countPiece(name: string, bytes: Uint8Array): PartCount {
  const scan = new PartScan(name)
  scan.push(bytes)
  return scan.end()
}
