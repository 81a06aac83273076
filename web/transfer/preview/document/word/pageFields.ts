// Page-number fields of a Word document. The renderer writes a field's
// stored result (a simple field's too, kept for it in its run: see
// xmlForRenderer), the number of whatever page the document was last saved
// at, on every page. Here the result of each PAGE, NUMPAGES and SECTIONPAGES
// field is marked in the renderer's model, and its text is written as the
// page it stands on is drawn: the page's number at once, a count once it is
// known (a section's when the next section begins, the document's when its
// last page is drawn). A document cut short before then keeps the count it
// stored.
import { formatPageNumber, pageField, type PageField } from './fieldInstruction'

// The renderer's model, as far as fields go (its own objects, not a published interface).
interface ModelNode {
  type?: string
  children?: ModelNode[]
  text?: string
  charType?: string
  instruction?: string
  fieldRun?: boolean
}

// A section's properties as the renderer reads them, as far as page numbers go.
interface SectionNumbers {
  pageNumber?: { start?: number | null; format?: string | null } | null
}

type Props = SectionNumbers | null | undefined

/** The renderer's methods the pages are drawn with, which the fields follow. */
export interface PageDrawing {
  createPageElement(className: string, props: Props, docStyle: unknown): HTMLElement
  createSectionContent(props: Props): HTMLElement
  renderHeaderFooter(refs: unknown, props: Props, page: number, firstOfSection: boolean, into: Element): void
  renderText(elem: ModelNode): Node | null
}

const DRAWING_METHODS = ['createPageElement', 'createSectionContent', 'renderHeaderFooter', 'renderText'] as const

// A field whose result is being read: its instruction, whether its result has begun, the result's texts.
interface OpenField {
  instruction: string
  result: boolean
  texts: ModelNode[]
}

// The first text of a field's result (shown as the number), or one after it (shown as nothing).
type Mark = { field: PageField; stored: string } | 'rest'

// A count's text in the page, written once the count is known.
interface Waiting {
  field: PageField
  node: Node
}

const NO_SECTION = Symbol('none')

export class PageFields {
  private readonly marks = new WeakMap<ModelNode, Mark>()
  private keyOf: (props: Props) => unknown = (props) => props
  private pages = 0
  private number = 0
  // The section whose content, header or footer is being drawn.
  private current: Props = null
  private last: unknown = NO_SECTION
  private readonly started = new Set<unknown>()
  private onPage = new Set<unknown>()
  private readonly sections = new Map<unknown, { pages: number; waiting: Waiting[] }>()
  private readonly documentCounts: Waiting[] = []

  /** Marks the fields of the parts drawn on pages (headers, footers, notes) and of the body as parsed now. */
  parts(parsed: unknown): void {
    for (const part of (parsed as { parts?: { rootElement?: ModelNode; notes?: ModelNode[] }[] }).parts ?? []) {
      this.mark(part.rootElement)
      for (const note of part.notes ?? []) this.mark(note)
    }
    this.body(parsed)
  }

  /** Marks the fields of the main document's body as parsed now (a piece of it, built a piece at a time). */
  body(parsed: unknown): void {
    this.mark((parsed as { documentPart?: { body?: ModelNode } }).documentPart?.body)
  }

  /**
   * Follows the pages the renderer draws: `keyOf` names a section by its
   * properties (the same section may be read again for each piece).
   */
  install(renderer: PageDrawing, keyOf: (props: Props) => unknown): void {
    if (DRAWING_METHODS.some((name) => typeof renderer[name] !== 'function')) throw new Error('文档渲染器的结构与预期不符')
    this.keyOf = keyOf
    const { createPageElement, createSectionContent, renderHeaderFooter, renderText } = renderer
    renderer.createPageElement = (className, props, docStyle) => {
      const page = createPageElement.call(renderer, className, props, docStyle)
      this.pageStarts(props)
      return page
    }
    renderer.createSectionContent = (props) => {
      const content = createSectionContent.call(renderer, props)
      this.sectionDrawn(props)
      return content
    }
    renderer.renderHeaderFooter = (refs, props, page, first, into) => {
      const drawing = this.current
      this.current = props
      try {
        renderHeaderFooter.call(renderer, refs, props, page, first, into)
      } finally {
        this.current = drawing
      }
    }
    renderer.renderText = (elem) => {
      const mark = this.marks.get(elem)
      if (mark === undefined) return renderText.call(renderer, elem)
      if (mark === 'rest') return null
      const node = renderText.call(renderer, { type: 'text', text: mark.stored })
      if (node !== null) this.show(mark.field, node)
      return node
    }
  }

  /** The document is drawn whole: its count and its last section's are known. */
  finish(): void {
    for (const waiting of this.documentCounts) write(waiting, this.pages)
    this.documentCounts.length = 0
    for (const key of this.sections.keys()) this.sectionEnds(key)
  }

  private mark(root: ModelNode | undefined): void {
    const open: OpenField[] = []
    const stack: [ModelNode, ModelNode | null][] = root ? [[root, null]] : []
    while (stack.length > 0) {
      const [node, parent] = stack.pop()!
      if (node === null || typeof node !== 'object') continue
      if (node.type === 'run' && parent !== null) this.run(node, parent, open)
      const children = node.children
      if (Array.isArray(children)) for (let i = children.length - 1; i >= 0; i--) stack.push([children[i], node])
    }
  }

  // A run's part in the fields around it: a complex field's characters and
  // instruction, a simple field's instruction (its result the text after it
  // in the run), a result's texts.
  private run(run: ModelNode, parent: ModelNode, open: OpenField[]): void {
    const children = run.children ?? []
    // Texts given to results that have none, each after its field's mark.
    const inserts: [ModelNode, ModelNode][] = []
    let simple: { field: OpenField; marker: ModelNode } | null = null
    const endSimple = () => {
      if (simple === null) return
      const marker = simple.marker
      this.close(simple.field, open, (text) => inserts.push([marker, text]))
      simple = null
    }
    for (const child of children) {
      const top = open[open.length - 1]
      switch (child?.type) {
        case 'complexField':
          if (child.charType === 'begin') open.push({ instruction: '', result: false, texts: [] })
          else if (child.charType === 'separate' && top) top.result = true
          else if (child.charType === 'end' && top) {
            open.pop()
            // A field with no result shown gets a run of its own after it.
            this.close(top, open, (text) => parent.children?.splice(parent.children.indexOf(run) + 1, 0, { ...run, fieldRun: false, children: [text] }))
          }
          break
        case 'instruction':
          if (top && !top.result) top.instruction += child.text ?? ''
          break
        case 'simpleField':
          endSimple()
          simple = { field: { instruction: child.instruction ?? '', result: true, texts: [] }, marker: child }
          break
        case 'text':
          if (simple !== null) simple.field.texts.push(child)
          else if (top?.result && !run.fieldRun) top.texts.push(child)
          break
      }
    }
    endSimple()
    for (const [marker, text] of inserts) children.splice(children.indexOf(marker) + 1, 0, text)
  }

  // A field ends: a page-number field's result is marked (one with none
  // given a text to show); any other field's result is part of the result
  // of the field around it.
  private close(field: OpenField, open: OpenField[], insert: (text: ModelNode) => void): void {
    const page = pageField(field.instruction)
    if (page === null) {
      const outer = open[open.length - 1]
      if (outer?.result) outer.texts.push(...field.texts)
      return
    }
    let texts = field.texts
    if (texts.length === 0) {
      texts = [{ type: 'text', text: '' }]
      insert(texts[0])
    }
    this.marks.set(texts[0], { field: page, stored: texts.map((text) => text.text ?? '').join('') })
    for (const text of texts.slice(1)) this.marks.set(text, 'rest')
  }

  private pageStarts(props: Props): void {
    this.pages++
    const key = this.keyOf(props)
    const start = props?.pageNumber?.start
    // A section's restart counts from its first page.
    this.number = !this.started.has(key) && Number.isInteger(start) ? start! : this.number + 1
    this.started.add(key)
    this.onPage = new Set()
    this.sectionDrawn(props)
  }

  private sectionDrawn(props: Props): void {
    this.current = props
    const key = this.keyOf(props)
    if (key !== this.last && this.last !== NO_SECTION) this.sectionEnds(this.last)
    this.last = key
    if (this.onPage.has(key)) return
    this.onPage.add(key)
    this.section(key).pages++
  }

  private section(key: unknown): { pages: number; waiting: Waiting[] } {
    let section = this.sections.get(key)
    if (section === undefined) this.sections.set(key, (section = { pages: 0, waiting: [] }))
    return section
  }

  private sectionEnds(key: unknown): void {
    const section = this.section(key)
    for (const waiting of section.waiting) write(waiting, section.pages)
    section.waiting = []
  }

  private show(field: PageField, node: Node): void {
    if (field.kind === 'PAGE') write({ field, node }, this.number, this.current?.pageNumber?.format ?? 'decimal')
    else if (field.kind === 'NUMPAGES') this.documentCounts.push({ field, node })
    else this.section(this.keyOf(this.current)).waiting.push({ field, node })
  }
}

// A number written in the field's format, or the page's; a format not written here keeps the stored text.
function write({ field, node }: Waiting, n: number, pageFormat = 'decimal'): void {
  const text = formatPageNumber(n, field.format ?? pageFormat)
  if (text !== null) node.textContent = text
}
