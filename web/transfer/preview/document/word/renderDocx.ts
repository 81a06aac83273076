// A Word document as a generated document: rendered by the document renderer,
// with every picture checked before the renderer hands out its address.
import { parseAsync, type WordDocument } from 'docx-preview'
import { PreviewBudget, type BudgetLimits } from '../../budget'
import { nextTask, stopIfAborted } from '../../nextTask'
import { rebuiltWith } from '../../zip/rebuildZip'
import { checkZipEntries, type EntryWatcher } from '../../zip/zipContainer'
import { bodyPieces, pieceXml, type BodyPieces, type PieceLimits } from './bodyPieces'
import { embeddedImageAllowed, IMAGE_PLACEHOLDER } from './embeddedImages'
import { buildSlicedDocument, sanitisedTree, type SlicedDocument } from './sandboxDocument'
import { NotesOnce } from './notesOnce'
import { SharedPictures } from './sharedPictures'
import { keepTextBoxes } from './textBoxes'
import { countPiece, WordXmlCost } from './wordXmlCost'
import { PageFields, type PageDrawing } from './pageFields'
import { renderCaptured, WordPager } from './wordPager'
import { pagePartsForRenderer, partForRenderer } from './xmlForRenderer'

const OPTIONS = {
  inWrapper: true,
  useBase64URL: true,
  renderComments: false,
  renderChanges: false,
  experimental: false,
} as const

const FRAME_STYLE =
  'html,body{margin:0;background:#1a1528}' +
  '.docx-wrapper{background:#1a1528 !important;padding:24px 0 !important}' +
  '.docx-wrapper>section.docx{box-shadow:0 6px 24px rgba(0,0,0,.45) !important;margin-bottom:24px !important}'

// A long document's XML repeats itself, and packs tighter than other
// archives: what it unpacks to is charged as it is inflated in any case.
const WORD_PACKING_RATIO = 250

type PictureLoader = (...args: unknown[]) => Promise<string | null>

interface PackageLike {
  documentPart?: unknown
  numberingPart?: unknown
  getPathById?: (part: unknown, id: unknown) => string | null
}

// The part a picture loader's call reads: a header drawn on every page asks
// for the same picture again on each one.
function picturePart(parsed: PackageLike, loader: string, args: unknown[]): string | null {
  if (typeof parsed.getPathById !== 'function') return null
  const part = loader === 'loadNumberingImage' ? parsed.numberingPart : (args[1] ?? parsed.documentPart)
  try {
    return part ? parsed.getPathById(part, args[0]) : null
  } catch {
    return null
  }
}

// The renderer sets a picture's address on a live element as soon as it has
// it, so the check sits in front of its picture loaders. Those elements are
// never shown: the pictures are charged to the preview's budget once, where
// the frame's document is built, and one past it is the placeholder there.
// Each picture part is read, made a data address and checked once, and the
// document's pictures are shared by every element that shows them (a
// numbering's picture is the renderer's style text's, and stays its own).
function checkPictures(parsed: Record<string, unknown>, limits: BudgetLimits, shared: SharedPictures): void {
  const addresses = new Map<string, Promise<string | null>>()
  for (const name of ['loadDocumentImage', 'loadNumberingImage']) {
    const load = parsed[name]
    if (typeof load !== 'function') continue
    const original = (load as PictureLoader).bind(parsed)
    const checked = async (args: unknown[]) => {
      const url = await original(...args)
      if (!url || !embeddedImageAllowed(url, new PreviewBudget(limits))) return url && IMAGE_PLACEHOLDER
      return name === 'loadDocumentImage' ? shared.standIn(url) : url
    }
    parsed[name] = (...args: unknown[]) => {
      const part = picturePart(parsed as PackageLike, name, args)
      let url = part === null ? undefined : addresses.get(part)
      if (url === undefined) {
        url = checked(args)
        if (part !== null) addresses.set(part, url)
      }
      return url
    }
  }
}

interface RenderedBody {
  body: HTMLElement
  styles: string
}

// The renderer's elements and style text for what the parsed package holds.
// Its pictures are shown through the document's shared rules.
function renderedNodes(nodes: Node[], pictures: SharedPictures): RenderedBody {
  const body = document.createElement('div')
  const styles: string[] = []
  for (const node of nodes) {
    if (node.nodeName === 'STYLE') styles.push(node.textContent ?? '')
    else body.appendChild(node)
  }
  keepTextBoxes(body)
  pictures.apply(body)
  return { body, styles: styles.join('\n') }
}

// What one document's pieces share: the notes cited so far, the pictures and the page-number fields.
interface Shared {
  notes: NotesOnce
  pictures: SharedPictures
  fields: PageFields
}

const newShared = (): Shared => ({ notes: new NotesOnce(), pictures: new SharedPictures(), fields: new PageFields() })

// The package parsed for the renderer: its pictures checked once each, each
// note led to from one reference at most, its page-number fields marked.
async function parsedPackage(archive: Uint8Array, limits: BudgetLimits, shared: Shared): Promise<WordDocument> {
  const parsed = await parseAsync(archive, OPTIONS)
  checkPictures(parsed as unknown as Record<string, unknown>, limits, shared.pictures)
  shared.notes.headersAndFooters(parsed)
  shared.notes.body(parsed)
  shared.fields.parts(parsed)
  return parsed
}

// The renderer's own objects are let go when this returns: only the elements
// it built and its style text are kept.
async function rendered(archive: Uint8Array, limits: BudgetLimits, shared: Shared): Promise<RenderedBody> {
  const parsed = await parsedPackage(archive, limits, shared)
  // The renderer's own page loop draws the document whole.
  const nodes = await renderCaptured(parsed, OPTIONS, (renderer) => shared.fields.install(renderer as PageDrawing, (props) => props))
  shared.fields.finish()
  return renderedNodes(nodes, shared.pictures)
}

/**
 * A Word document for the frame; one built a piece at a time has its next
 * piece in `more`, and what its first piece holds (charged with the
 * document): the later ones are charged as they are laid out.
 */
export interface WordFrameDocument extends SlicedDocument {
  more?: () => Promise<Node | null>
  firstPiece?: { elements: number; characters: number; paragraphs: number }
}

// The renderer's parsed package and the parser it keeps: the document part
// parses a piece's XML with it into the body the renderer draws.
interface DocumentPartLike {
  parseXml(root: Element): void
  body?: Parameters<WordPager['next']>[0]
}

function documentPartOf(parsed: WordDocument): DocumentPartLike {
  const part = (parsed as unknown as { documentPart?: DocumentPartLike }).documentPart
  if (!part || typeof part.parseXml !== 'function') throw new Error('文档渲染器的结构与预期不符')
  return part
}

function parsedXml(bytes: Uint8Array): Element {
  const doc = new DOMParser().parseFromString(new TextDecoder().decode(bytes).replace(/^\uFEFF/, ''), 'application/xml')
  const error = doc.getElementsByTagName('parsererror')[0]
  if (error !== undefined || doc.documentElement === null) throw new Error(error?.textContent ?? 'XML')
  return doc.documentElement
}

// The renderer only ever gets the checked, rebuilt archive, its XML charged
// to the budget for what each part becomes. Its elements (never attached to
// the page) are sanitised where they stand, and written out once or, for a
// long document, handed to the frame to lay out a slice at a time. A long
// main document is parsed and rendered a piece of its body at a time: the
// package with the first piece, then each later piece with the same parsed
// package, charged before it is built, as the frame asks for it. Once
// `signal` is aborted (the viewer went away) the work stops at its next step:
// the inflating at its next output, the scans where they let the thread go.
export async function docxDocument(bytes: Uint8Array, budget: PreviewBudget = new PreviewBudget(), pieces?: PieceLimits, signal?: AbortSignal): Promise<WordFrameDocument> {
  stopIfAborted(signal)
  const xml = new WordXmlCost(budget)
  const watchEntry = (name: string, declaredSize: number): EntryWatcher => {
    stopIfAborted(signal)
    const watcher = xml.part(name, declaredSize)
    return {
      push: (chunk) => {
        stopIfAborted(signal)
        watcher.push(chunk)
      },
      end: () => watcher.end(),
    }
  }
  const { archive, entries } = await checkZipEntries(bytes, { copiesTailPerEntry: false, watchEntry, packingRatio: WORD_PACKING_RATIO })
  stopIfAborted(signal)
  const main = xml.mainDocument()
  const split = main && (await bodyPieces(main.bytes, pieces, signal))
  const options = { offline: true, bare: true, maths: true, budget }
  // The renderer is given the styles something names, before anything is charged.
  const givenStyles = await xml.namedStylesOnly()
  stopIfAborted(signal)
  // The page parts are rewritten for the renderer where it would drop text;
  // a long main document, a piece at a time as it is built.
  const pages = xml.partsOnPage()
  const forRenderer = async () => {
    const parts = await pagePartsForRenderer(pages, (name) => xml.partText(name), signal)
    stopIfAborted(signal)
    return new Map([...givenStyles, ...parts])
  }
  if (!main || !split) {
    await xml.countWhole(signal)
    xml.charge()
    const shared = newShared()
    const { body, styles } = await rendered(rebuiltWith(archive, entries, await forRenderer()), budget.limits, shared)
    stopIfAborted(signal)
    return buildSlicedDocument(body, { ...options, extraStyle: styles + '\n' + FRAME_STYLE, checkedStyle: shared.pictures.rules(budget) })
  }
  pages.delete(main.name)
  const first = partForRenderer(pieceXml(split, 0))
  xml.charge(countPiece(main.name, first))
  const replaced = await forRenderer()
  replaced.set(main.name, first)
  const shared = newShared()
  let parsed: WordDocument | null = await parsedPackage(rebuiltWith(archive, entries, replaced), budget.limits, shared)
  // One renderer lays out every piece: pages, notes and list counters go on
  // from piece to piece, and the style text is written once, with the first.
  const pager = new WordPager(shared.fields)
  const at = (index: number) => {
    const piece = split.pieces[index]
    return { firstSection: piece.firstSection, last: index === split.pieces.length - 1, inTable: piece.inTable }
  }
  const { body, styles } = renderedNodes(await pager.first(parsed, OPTIONS, at(0)), shared.pictures)
  stopIfAborted(signal)
  const doc = buildSlicedDocument(body, { ...options, extraStyle: styles + '\n' + FRAME_STYLE, checkedStyle: shared.pictures.rules(budget), sliced: true })
  const firstPiece = { elements: doc.elements, characters: doc.rest?.textContent?.length ?? 0, paragraphs: doc.rest?.getElementsByTagName('p').length ?? 0 }
  let next = 1
  // The document's text and the renderer, held for the pieces to come: let
  // go once none is to follow (the last built, one refused, or the viewer gone).
  let source: BodyPieces | null = split
  const release = () => {
    parsed = null
    source = null
    xml.release()
  }
  const nextPiece = async (split: BodyPieces, parsed: WordDocument, index: number): Promise<Node> => {
    const piece = partForRenderer(pieceXml(split, index))
    const counted = countPiece(main.name, piece)
    const built = xml.chargePiece(counted)
    // Each stage of a piece's build in a task of its own.
    await nextTask(signal)
    const root = parsedXml(piece)
    await nextTask(signal)
    const part = documentPartOf(parsed)
    part.parseXml(root)
    shared.notes.body(parsed)
    shared.fields.body(parsed)
    const out = document.createElement('div')
    out.appendChild(await pager.next(part.body!, at(index)))
    part.body = undefined
    // Its last page drawn, the counts are known: the pages laid out before show them too.
    if (at(index).last) shared.fields.finish()
    keepTextBoxes(out)
    shared.pictures.apply(out)
    // The piece's parsed XML and the renderer's model are let go once it is
    // rendered; what it keeps is charged as it is laid out.
    built()
    await nextTask(signal)
    const tree = sanitisedTree(out, options, budget)
    // The rules of the pictures this piece shows first go before it.
    const rules = shared.pictures.rules(budget)
    if (rules) {
      const style = tree.ownerDocument.createElement('style')
      style.textContent = rules
      tree.prepend(style)
    }
    return tree
  }
  const more = async (): Promise<Node | null> => {
    if (parsed === null || source === null || next >= source.pieces.length || signal?.aborted) {
      release()
      stopIfAborted(signal)
      return null
    }
    try {
      return await nextPiece(source, parsed, next++)
    } catch (error) {
      release()
      throw error
    }
  }
  return { ...doc, more, firstPiece }
}
