// A Word document as a generated document: rendered by the document renderer,
// with every picture checked before the renderer hands out its address.
import { parseAsync, renderDocument } from 'docx-preview'
import { PreviewBudget, type BudgetLimits } from '../../budget'
import { checkZipContainer } from '../../zip/zipContainer'
import { embeddedImageAllowed, IMAGE_PLACEHOLDER } from './embeddedImages'
import { buildSlicedDocument, type SlicedDocument } from './sandboxDocument'
import { keepTextBoxes } from './textBoxes'
import { WordXmlCost } from './wordXmlCost'
import { withTextForRenderer } from './xmlForRenderer'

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

type PictureLoader = (...args: unknown[]) => Promise<string | null>

// The renderer sets a picture's address on a live element as soon as it has
// it, so the check sits in front of its picture loaders. Those elements are
// never shown: the pictures are charged to the preview's budget once, where
// the frame's document is built, and one past it is the placeholder there.
function checkPictures(parsed: Record<string, unknown>, limits: BudgetLimits): void {
  for (const name of ['loadDocumentImage', 'loadNumberingImage']) {
    const load = parsed[name]
    if (typeof load !== 'function') continue
    const original = (load as PictureLoader).bind(parsed)
    parsed[name] = async (...args: unknown[]) => {
      const url = await original(...args)
      return url && !embeddedImageAllowed(url, new PreviewBudget(limits)) ? IMAGE_PLACEHOLDER : url
    }
  }
}

interface RenderedBody {
  body: HTMLElement
  styles: string
}

// The renderer's own objects are let go when this returns: only the elements
// it built and its style text are kept.
async function rendered(archive: Uint8Array, limits: BudgetLimits): Promise<RenderedBody> {
  const parsed = await parseAsync(archive, OPTIONS)
  checkPictures(parsed, limits)
  const nodes = await renderDocument(parsed, OPTIONS)
  const body = document.createElement('div')
  const styles: string[] = []
  for (const node of nodes) {
    if (node.nodeName === 'STYLE') styles.push(node.textContent ?? '')
    else body.appendChild(node)
  }
  keepTextBoxes(body)
  return { body, styles: styles.join('\n') }
}

// The renderer only ever gets the checked, rebuilt archive, its XML charged
// to the budget for what each part becomes. Its elements (never attached to
// the page) are sanitised where they stand, and written out once or, for a
// long document, handed to the frame to lay out a slice at a time.
export async function docxDocument(bytes: Uint8Array, budget: PreviewBudget = new PreviewBudget()): Promise<SlicedDocument> {
  const xml = new WordXmlCost(budget)
  const archive = await checkZipContainer(bytes, { copiesTailPerEntry: false, watchEntry: (name) => xml.part(name) })
  xml.charge()
  const { body, styles } = await rendered(await withTextForRenderer(archive, xml.partsOnPage()), budget.limits)
  return buildSlicedDocument(body, {
    offline: true,
    bare: true,
    extraStyle: styles + '\n' + FRAME_STYLE,
    budget,
  })
}
