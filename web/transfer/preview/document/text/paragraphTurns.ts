// The changes of direction of a document's text, weighed as the engine lays
// them out: a paragraph at once, and more slowly the more changes the
// paragraph holds. A paragraph is the text between the edges of blocks (a
// Markdown paragraph's soft-wrapped lines are one), or a line of a `pre`.
import { directionChanges, hasRightToLeft } from './directionRuns'

// A paragraph's changes of direction cost more each the more of them it
// holds (20,000 in one paragraph took 12 times as long each as in paragraphs
// of 1,000): past that many, each weighs as much more as the paragraph holds.
const PARAGRAPH_CHANGES = 1000

// Elements laid out as blocks by default: their edges end a paragraph. A
// line break (`br`) does not, which errs high.
const BLOCKS = new Set([
  'address', 'article', 'aside', 'blockquote', 'body', 'caption', 'center', 'dd', 'details', 'dialog', 'dir', 'div', 'dl', 'dt', 'fieldset',
  'figcaption', 'figure', 'footer', 'form', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header', 'hgroup', 'hr', 'legend', 'li', 'listing', 'main',
  'menu', 'nav', 'ol', 'p', 'plaintext', 'pre', 'search', 'section', 'summary', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'ul', 'xmp',
])
// Blocks whose line breaks are kept: each of their lines is a paragraph.
const LINES_KEPT = new Set(['pre', 'listing', 'plaintext', 'textarea', 'xmp'])

/** Adds up paragraphs' weighed changes of direction, fed their text in order. */
class ParagraphWeights {
  weight = 0
  private paragraph: string[] = []

  text(text: string, linesKept: boolean): void {
    if (!linesKept) {
      this.paragraph.push(text)
      return
    }
    const lines = text.split('\n')
    for (let i = 0; i < lines.length; i++) {
      if (i > 0) this.end()
      this.paragraph.push(lines[i])
    }
  }

  end(): void {
    if (this.paragraph.length === 0) return
    const changes = directionChanges(this.paragraph.join(''))
    this.weight += changes * Math.max(1, changes / PARAGRAPH_CHANGES)
    this.paragraph = []
  }

  total(): number {
    this.end()
    return Math.ceil(this.weight)
  }
}

/** The weighed changes of direction of a parsed tree's text. */
export function parsedTurns(root: Element): number {
  if (!hasRightToLeft(root.textContent ?? '')) return 0
  const weights = new ParagraphWeights()
  const visit = (node: Node, linesKept: boolean) => {
    if (node.nodeType === 3) weights.text((node as Text).data, linesKept)
    if (node.nodeType !== 1) return
    const name = (node as Element).localName
    const block = BLOCKS.has(name)
    if (block) weights.end()
    const kept = linesKept || LINES_KEPT.has(name)
    for (let child = node.firstChild; child; child = child.nextSibling) visit(child, kept)
    if (block) weights.end()
  }
  visit(root, false)
  return weights.total()
}

const TAG = /<(\/?)([a-zA-Z][^\s/>]*)[^>]*>/g

/**
 * The same counted from markup before it is parsed: its tags read for the
 * blocks' edges, a character reference one neutral character (a few more
 * than the parsed text's, where a tag's attribute holds '>').
 */
export function markupTurns(markup: string): number {
  if (!hasRightToLeft(markup)) return 0
  const weights = new ParagraphWeights()
  let linesKept = 0
  let last = 0
  const text = (end: number) => weights.text(markup.slice(last, end).replace(/<[^>]*>/g, '').replace(/&#?\w+;/g, ' '), linesKept > 0)
  TAG.lastIndex = 0
  for (let match = TAG.exec(markup); match; match = TAG.exec(markup)) {
    text(match.index)
    last = TAG.lastIndex
    const name = match[2].toLowerCase()
    if (BLOCKS.has(name)) weights.end()
    if (LINES_KEPT.has(name)) linesKept = Math.max(0, linesKept + (match[1] === '/' ? -1 : 1))
  }
  text(markup.length)
  return weights.total()
}
