// Text, Markdown and Word output become a document of their own, shown in a
// frame that runs no script and reaches nothing of the page.
import DOMPurify, { type Config } from 'dompurify'
import { PreviewBudget } from '../../budget'
import { embeddedImageAllowed, IMAGE_PLACEHOLDER, styleHasRefusedImage } from './embeddedImages'
import { clampTableSpans, tableGridSlots } from '../text/tableGrid'
import { ELEMENT_WEIGHT, FIRST_SLICE_WEIGHT, weightOf } from '../frameSlices'
import { keepMathAttributes, MATH_TAGS, mathAttributeAllowed } from './mathsAllowed'

export const SANDBOX_PERMISSIONS = 'allow-popups allow-popups-to-escape-sandbox'
/**
 * A document laid out in slices is appended to by the page, which needs
 * same-origin access to the frame; still no scripts (and its policy allows
 * none either), no forms.
 */
export const SLICED_SANDBOX_PERMISSIONS = SANDBOX_PERMISSIONS + ' allow-same-origin'
const NO_SCRIPTS = `<meta http-equiv="Content-Security-Policy" content="script-src 'none'; object-src 'none'">`

interface SandboxOptions {
  /** Word output: keeps inline styles, and the document may load nothing but data addresses. */
  offline?: boolean
  /** Word output: keeps the maths the renderer draws (MathML's presentation elements). */
  maths?: boolean
  /** Leaves out the base style (the caller brings its own). */
  bare?: boolean
  extraStyle?: string
  /** Style text whose pictures were checked and charged already (the shared pictures' rules). */
  checkedStyle?: string
  /** The preview's budget, which the elements of SVG pictures are charged to; a document of its own without one. */
  budget?: PreviewBudget
  /** The body is our own markup around escaped text: nothing in it to sanitise or load. */
  ownMarkup?: boolean
  /**
   * Given markup, called with the body the parser built from it before that
   * is sanitised: the caller charges what the parser made (it may throw).
   */
  parsed?: (body: HTMLElement) => void
  /**
   * The markup goes on from a piece of the document before it: parsed as
   * content of a body from its start (what would open the document's head
   * stays in the body, as it does after content).
   */
  goesOn?: boolean
  /** Leaves the body to the slices even when it is short: more pieces of it follow. */
  sliced?: boolean
}

const SANS = "'Segoe UI', 'PingFang SC', 'Microsoft YaHei', system-ui, sans-serif"
const MONO = "Consolas, 'SFMono-Regular', Menlo, 'DejaVu Sans Mono', monospace"

const BASE_STYLE = `:root{color-scheme:dark}
html,body{margin:0;background:#0b0716;color:#e8e6f3}
body{padding:24px 32px;font:15px/1.7 ${SANS};overflow-wrap:anywhere}
a{color:#c084fc}
img,video{max-width:100%;height:auto}
pre{background:#150f26;border:1px solid #2a2340;border-radius:10px;padding:12px 14px;overflow:auto}
code{font-family:${MONO};font-size:13px}
:not(pre)>code{background:#1d1533;border-radius:6px;padding:1px 6px}
table{border-collapse:collapse;margin:12px 0}
th,td{border:1px solid #2a2340;padding:6px 10px}
blockquote{margin:12px 0;padding:4px 16px;border-left:3px solid #7c3aed;color:#b6b2cc}
hr{border:0;border-top:1px solid #2a2340}
h1,h2{border-bottom:1px solid #2a2340;padding-bottom:6px}`

export const HIGHLIGHT_STYLE = `.hljs{color:#e8e6f3}
.hljs-comment,.hljs-quote{color:#7d7896;font-style:italic}
.hljs-keyword,.hljs-selector-tag,.hljs-meta .hljs-keyword,.hljs-doctag{color:#c084fc}
.hljs-string,.hljs-regexp,.hljs-addition,.hljs-attribute .hljs-string{color:#86efac}
.hljs-number,.hljs-literal,.hljs-symbol,.hljs-bullet{color:#fbbf24}
.hljs-title,.hljs-title.function_,.hljs-section{color:#67e8f9}
.hljs-attr,.hljs-attribute,.hljs-variable,.hljs-template-variable,.hljs-property{color:#f9a8d4}
.hljs-type,.hljs-built_in,.hljs-title.class_{color:#fda4af}
.hljs-tag,.hljs-name,.hljs-selector-id,.hljs-selector-class{color:#93c5fd}
.hljs-meta{color:#a5b4fc}
.hljs-deletion{color:#fca5a5}
.hljs-emphasis{font-style:italic}
.hljs-strong{font-weight:600}`

const FORBIDDEN_TAGS = ['style', 'form', 'input', 'button', 'iframe', 'object', 'embed']

// The frame decodes every picture it shows in full: a picture is shown only
// when its size was read and allowed, and the attributes that load pictures
// past that check are dropped. Sound and video cannot be checked and would
// be fetched from wherever the document points: they become the placeholder
// as a remote picture does, and no other element keeps an address to load.
function checkPictures(root: Element, budget: PreviewBudget): void {
  for (const element of root.querySelectorAll('video, audio')) {
    const placeholder = root.ownerDocument.createElement('img')
    placeholder.setAttribute('src', IMAGE_PLACEHOLDER)
    placeholder.setAttribute('alt', '')
    element.replaceWith(placeholder)
  }
  for (const element of root.querySelectorAll('*')) {
    for (const name of ['srcset', 'poster', 'background']) element.removeAttribute(name)
    if (element.nodeName === 'IMG') {
      const src = element.getAttribute('src')
      if (src !== null && !embeddedImageAllowed(src, budget)) element.setAttribute('src', IMAGE_PLACEHOLDER)
    } else {
      element.removeAttribute('src')
    }
    const style = element.getAttribute('style')
    if (style !== null && styleHasRefusedImage(style, budget)) element.removeAttribute('style')
  }
}

const PICTURE_CARRIERS = 'img, video, audio, [src], [srcset], [poster], [background], [style]'

// Tables keep the spans the rows and columns they have, and the grid left is
// charged; pictures are checked. The pass works on the sanitised tree itself,
// which is written out once: every parse and copy of a large document costs
// the page as much again.
function checkTree(root: Element, budget: PreviewBudget, maths: boolean): void {
  if (maths) keepMathAttributes(root)
  if (root.querySelector('table') !== null) {
    clampTableSpans(root)
    budget.require('gridSlot', tableGridSlots(root, budget.room('gridSlot')), 'table grid slots')
  }
  if (root.querySelector(PICTURE_CARRIERS) !== null) checkPictures(root, budget)
}

// The sanitiser parses the markup, then walks every node: the caller sees
// the parsed body before the walk, at the first node.
function sanitisedMarkup(markup: string, config: Config, parsed?: (body: HTMLElement) => void): Node | null {
  if (!parsed) return DOMPurify.sanitize(markup, { ...config, RETURN_DOM: true })
  let seen = false
  const first = (node: Node) => {
    if (seen) return
    seen = true
    const body = node.ownerDocument?.body
    if (body) parsed(body)
  }
  DOMPurify.addHook('beforeSanitizeElements', first)
  try {
    return DOMPurify.sanitize(markup, { ...config, RETURN_DOM: true })
  } finally {
    DOMPurify.removeHook('beforeSanitizeElements', first)
  }
}

/** The sanitised, checked tree of the body (a tree already built is cleaned where it stands). */
export function sanitisedTree(body: string | Element, options: SandboxOptions, budget: PreviewBudget): Element {
  const config: Config = {
    USE_PROFILES: { html: true },
    FORBID_TAGS: FORBIDDEN_TAGS,
    FORBID_ATTR: options.offline ? [] : ['style'],
  }
  if (options.maths) {
    config.ADD_TAGS = MATH_TAGS
    config.ADD_ATTR = mathAttributeAllowed
  }
  if (options.goesOn) config.FORCE_BODY = true
  // Markup is parsed once into an inert document; a tree already built (the
  // Word renderer's, never attached) is cleaned where it stands.
  const root =
    typeof body === 'string'
      ? sanitisedMarkup(body, config, options.parsed)
      : DOMPurify.sanitize(body, { ...config, IN_PLACE: true })
  checkTree(root as Element, budget, options.maths === true)
  return root as Element
}

function sanitised(body: string | Element, options: SandboxOptions, budget: PreviewBudget): string {
  const root = sanitisedTree(body, options, budget)
  const markup = root.innerHTML
  // The tree is let go as soon as it is written out.
  root.replaceChildren()
  return markup
}

/** The style text without the rules that would show a picture the check turns down. */
function withoutRefusedImages(style: string, budget: PreviewBudget): string {
  if (!styleHasRefusedImage(style, budget)) return style
  return style
    .split(/(?<=\})/)
    .filter((rule) => !styleHasRefusedImage(rule, budget))
    .join('')
}

/**
 * The frame's document around the body: markup, or an element whose children
 * are the body (cleaned in place and emptied once written out).
 */
export function buildSandboxedDocument(body: string | Element, options: SandboxOptions = {}): string {
  const budget = options.budget ?? new PreviewBudget()
  // Sanitising parses and writes the whole body again on the page's thread: a
  // plain text of megabytes is spared that, having no markup but ours.
  const clean = options.ownMarkup && typeof body === 'string' ? body : sanitised(body, options, budget)
  return documentAround(clean, options, budget)
}

/**
 * A document laid out in slices: the frame's document, and the sanitised
 * tree whose content the frame appends to its body a slice at a time (null
 * when the document is short enough to be written out whole).
 */
export interface SlicedDocument {
  html: string
  rest: Element | null
  /** The elements of the tree, counted before layout. */
  elements: number
}

/** As buildSandboxedDocument, with a long body left as a tree for the frame to lay out in slices. */
export function buildSlicedDocument(body: string | Element, options: SandboxOptions = {}): SlicedDocument {
  const budget = options.budget ?? new PreviewBudget()
  const started = performance.now()
  const root = sanitisedTree(body, options, budget)
  // One step of the page's thread, however long the document: recorded beside the slices'.
  performance.measure('hb-preview-sanitise', { start: started })
  const elements = root.getElementsByTagName('*').length
  if (!options.sliced && weightOf(root) - ELEMENT_WEIGHT <= FIRST_SLICE_WEIGHT) {
    const markup = root.innerHTML
    root.replaceChildren()
    return { html: documentAround(markup, options, budget), rest: null, elements }
  }
  return { html: documentAround('', options, budget, true), rest: root, elements }
}

/**
 * A later piece of a document built a piece at a time (its markup going on
 * from the pieces before): the sanitised, checked tree whose content the
 * frame appends to its body.
 */
export function sanitisedPiece(markup: string, options: SandboxOptions = {}): Element {
  const budget = options.budget ?? new PreviewBudget()
  const started = performance.now()
  const root = sanitisedTree(markup, { ...options, goesOn: true }, budget)
  performance.measure('hb-preview-sanitise', { start: started })
  return root
}

/** The whole document as one text, the rest written into its body (for the tools that read a document whole). */
export function writtenOut(doc: { html: string; rest: Element | null }): string {
  return doc.rest === null ? doc.html : doc.html.replace('<body></body>', () => '<body>' + doc.rest!.innerHTML + '</body>')
}

function documentAround(clean: string, options: SandboxOptions, budget: PreviewBudget, sliced = false): string {
  const style = ((options.bare ? '' : BASE_STYLE) + withoutRefusedImages(options.extraStyle ?? '', budget) + (options.checkedStyle ?? '')).replace(
    /<\/(style)/gi,
    (_match, word: string) => '<\\/' + word,
  )
  const policy = options.offline
    ? `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; font-src data:; style-src 'unsafe-inline'">`
    : sliced
      ? NO_SCRIPTS
      : ''
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    policy +
    '<base target="_blank"><meta name="referrer" content="no-referrer"><style>' +
    style +
    '</style></head><body>' +
    clean +
    '</body></html>'
  )
}
