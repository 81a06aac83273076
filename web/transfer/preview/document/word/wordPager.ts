// A long Word document is rendered a piece of its body at a time, all by one
// renderer: its pages, headers, footers, notes and list counters go on from
// one piece to the next as they do in the document built whole. The
// renderer's own loop over a body's pages starts again with every body it
// is given (its first page, its notes, its last page); this one keeps where
// it stands between pieces, and leaves the last page of a piece open for the
// next to go on in. What a later piece adds to a page laid out before it is
// marked to join that page (and a table cut between its rows, that table).
import { defaultOptions, renderDocument, type WordDocument } from 'docx-preview'
import { JOINS_ATTRIBUTE } from '../frameSlices'
import type { PageDrawing, PageFields } from './pageFields'

// The renderer's model and methods the pages are built with (its own, not a
// published interface: checked where it is captured).
type SectionProps = { headerRefs?: unknown; footerRefs?: unknown; [key: string]: unknown }
interface Section {
  sectProps: SectionProps | null | undefined
  elements: unknown[]
  pageBreak: boolean
}
interface Body {
  children: unknown[]
  props?: SectionProps
  cssStyle?: Record<string, string>
}
interface Renderer {
  className: string
  options: { renderHeaders: boolean; renderFooters: boolean; renderFootnotes: boolean; renderEndnotes: boolean; ignoreLastRenderedPageBreak: boolean }
  currentFootnoteIds: string[]
  currentEndnoteIds: string[]
  footnoteMap: Record<string, unknown>
  endnoteMap: Record<string, unknown>
  tasks: Promise<unknown>[]
  processElement(element: Body): void
  splitBySection(elements: unknown[], defaultProps: SectionProps | undefined): Section[]
  isPageBreakSection(prev: SectionProps | null | undefined, next: SectionProps | null | undefined): boolean
  createPageElement(className: string, props: SectionProps | null | undefined, docStyle: Record<string, string> | undefined): HTMLElement
  createSectionContent(props: SectionProps | null | undefined): HTMLElement
  renderElements(elements: unknown[], into?: Element): Node[]
  renderNotes(ids: string[], notes: Record<string, unknown>): HTMLElement | undefined
  renderHeaderFooter(refs: unknown, props: SectionProps | null | undefined, page: number, firstOfSection: boolean, into: Element): void
  renderSections(body: Body): HTMLElement[]
}

const RENDERER_METHODS = ['processElement', 'splitBySection', 'isPageBreakSection', 'createPageElement', 'createSectionContent', 'renderElements', 'renderNotes', 'renderHeaderFooter'] as const

/** What the pager needs to know of a piece: where it stands in the document. */
export interface PieceAt {
  /** The ordinal of the first section properties at or after the piece's start (they name its sections). */
  firstSection: number
  /** The document's last piece: its last page is closed, with the endnotes. */
  last: boolean
  /** The piece starts inside a table cut between its rows: its first table goes on from the one before. */
  inTable: boolean
}

interface OpenPage {
  /** The page's element, or a carrier joining the page laid out before. */
  page: HTMLElement
  /** The content of the page's last section, or null once that section has ended. */
  article: HTMLElement | null
  props: SectionProps | null | undefined
  section: number
}

function marked<T extends HTMLElement>(element: T): T {
  element.setAttribute(JOINS_ATTRIBUTE, '')
  return element
}

/**
 * Renders the package, handing `capture` the renderer before it lays out any
 * page: it builds every node through the element factory it is given, as its
 * own method, the style text first.
 */
export async function renderCaptured(parsed: WordDocument, options: object, capture: (renderer: unknown) => void): Promise<Node[]> {
  let captured = false
  const factory = defaultOptions.h
  const h = function (this: unknown, node: Parameters<typeof factory>[0]): Node {
    if (!captured) {
      captured = true
      capture(this)
    }
    return factory(node)
  }
  const nodes = await renderDocument(parsed, { ...options, h })
  if (!captured) throw new Error('文档渲染器的结构与预期不符')
  return nodes
}

export class WordPager {
  private renderer: Renderer | null = null
  // Every piece's section properties by their place in the document, for the fields.
  private readonly sectionOrdinals = new WeakMap<object, number>()
  private pages = 0
  // The section of the page before the open one (-2: none yet).
  private previousSection = -2
  // The section properties of the last section laid out, for the renderer's own page-size rule.
  private previousProps: SectionProps | null | undefined = null
  private open: OpenPage | null = null

  /** `fields` follows the pages as they are laid out. */
  constructor(private readonly fields?: PageFields) {}

  /**
   * Renders the package with its first piece: the style text, and the
   * wrapper holding the piece's pages. The renderer is kept for the pieces
   * after it.
   */
  async first(parsed: WordDocument, options: object, piece: PieceAt): Promise<Node[]> {
    return renderCaptured(parsed, options, (renderer) => this.capture(renderer as Renderer, piece))
  }

  /** The pages of a later piece, as the content of a wrapper that joins the one laid out before. */
  async next(body: Body, piece: PieceAt): Promise<HTMLElement> {
    const renderer = this.renderer
    if (renderer === null) throw new Error('文档渲染器的结构与预期不符')
    renderer.tasks = []
    const pages = this.render(body, piece)
    // Pictures are read as the renderer builds them: the piece is done once they are.
    await Promise.allSettled(renderer.tasks)
    renderer.tasks = []
    const wrapper = marked(document.createElement('div'))
    wrapper.className = `${renderer.className}-wrapper`
    wrapper.append(...pages)
    return wrapper
  }

  private capture(renderer: Renderer, piece: PieceAt): void {
    if (RENDERER_METHODS.some((name) => typeof renderer[name] !== 'function')) throw new Error('文档渲染器的结构与预期不符')
    this.renderer = renderer
    renderer.renderSections = (body) => this.render(body, piece)
    this.fields?.install(renderer as unknown as PageDrawing, (props) => (props == null ? -1 : (this.sectionOrdinals.get(props) ?? props)))
  }

  // The pages a piece's body makes, going on from the pieces before.
  private render(body: Body, piece: PieceAt): HTMLElement[] {
    const r = this.renderer!
    r.processElement(body)
    const sections = r.splitBySection(body.children, body.props)
    // The section properties a piece parses are its own objects: named by
    // their place in the document (they come in its order), so that a
    // section going on from the piece before is known as the same.
    const ordinals = new Map<unknown, number>()
    const sectionOf = (props: SectionProps | null | undefined): number => {
      if (props == null) return -1
      let ordinal = ordinals.get(props)
      if (ordinal === undefined) {
        ordinals.set(props, (ordinal = piece.firstSection + ordinals.size))
        this.sectionOrdinals.set(props, ordinal)
      }
      return ordinal
    }
    const out: HTMLElement[] = []
    sections.forEach((section, i) => {
      const ordinal = sectionOf(section.sectProps)
      const goesOn = i === 0 && this.open?.article != null
      if (!goesOn) this.startSection(section, ordinal, body, out)
      const open = this.open!
      const article = this.article(open, out)
      const before = article.childElementCount
      r.renderElements(section.elements, article)
      if (goesOn && piece.inTable) this.joinTable(article, before)
      open.props = section.sectProps
      open.section = ordinal
      const lastOfPiece = i === sections.length - 1
      if (lastOfPiece && !piece.last) return
      open.article = null
      const breaks = r.options.ignoreLastRenderedPageBreak || section.pageBreak || r.isPageBreakSection(this.previousProps, section.sectProps)
      this.previousProps = section.sectProps
      if (lastOfPiece || breaks) this.closePage(out, lastOfPiece)
    })
    return out
  }

  // A new section: on a new page unless the open one goes on.
  private startSection(section: Section, ordinal: number, body: Body, out: HTMLElement[]): void {
    const r = this.renderer!
    if (this.open === null) {
      r.currentFootnoteIds = []
      const page = r.createPageElement(r.className, section.sectProps, body.cssStyle)
      if (r.options.renderHeaders) r.renderHeaderFooter(section.sectProps?.headerRefs, section.sectProps, this.pages, this.previousSection !== ordinal, page)
      out.push(page)
      this.open = { page, article: null, props: section.sectProps, section: ordinal }
    }
    const open = this.open
    open.article = r.createSectionContent(section.sectProps)
    this.pageTarget(open, out).appendChild(open.article)
  }

  // The open page's element in this piece: itself, or a carrier joining it.
  private pageTarget(open: OpenPage, out: HTMLElement[]): HTMLElement {
    if (!out.includes(open.page)) {
      open.page = marked(document.createElement('section'))
      out.push(open.page)
    }
    return open.page
  }

  // The open section's content in this piece: itself, or a carrier joining it.
  private article(open: OpenPage, out: HTMLElement[]): HTMLElement {
    const page = this.pageTarget(open, out)
    if (open.article === null || open.article.parentNode !== page) {
      open.article = marked(document.createElement('article'))
      page.appendChild(open.article)
    }
    return open.article
  }

  // The rows of a table cut between pieces join the table before: its column
  // widths are that table's already.
  private joinTable(article: HTMLElement, before: number): void {
    const table = article.children[before]
    if (before !== 0 || table?.nodeName !== 'TABLE') return
    for (const columns of [...table.children].filter((child) => child.nodeName === 'COLGROUP')) columns.remove()
    marked(table as HTMLElement)
  }

  // Ends the open page: its footnotes, the endnotes on the last, its footer.
  private closePage(out: HTMLElement[], last: boolean): void {
    const r = this.renderer!
    const open = this.open!
    const page = this.pageTarget(open, out)
    if (r.options.renderFootnotes) {
      const notes = r.renderNotes(r.currentFootnoteIds, r.footnoteMap)
      if (notes) page.appendChild(notes)
    }
    if (last && r.options.renderEndnotes) {
      const notes = r.renderNotes(r.currentEndnoteIds, r.endnoteMap)
      if (notes) page.appendChild(notes)
    }
    if (r.options.renderFooters) r.renderHeaderFooter(open.props?.footerRefs, open.props, this.pages, this.previousSection !== open.section, page)
    this.pages++
    this.previousSection = open.section
    r.currentFootnoteIds = []
    this.open = null
  }
}
