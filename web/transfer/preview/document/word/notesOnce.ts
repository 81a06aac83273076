// The renderer writes a note out again for every reference to it, at the
// end of the page the reference stands on: a note cited hundreds of times
// would be built hundreds of times, while its part is charged once. A writer
// cites each note once; here a later reference to a note already cited, and
// any reference in a header or footer (drawn again on every page, and where
// a writer puts none), keeps its mark but leads to no copy of the note.

const REFERENCES = new Set(['footnoteReference', 'endnoteReference'])
// An id no note has: the renderer passes over a reference to it.
const NO_NOTE = '\u0000'

interface ModelNode {
  type?: string
  id?: string
  children?: unknown[]
}

interface ParsedLike {
  documentPart?: { body?: ModelNode }
  parts?: { rootElement?: ModelNode }[]
}

// Every node under `root`, without recursion.
function visit(root: ModelNode | undefined, each: (node: ModelNode) => void): void {
  const stack: unknown[] = root ? [root] : []
  while (stack.length > 0) {
    const node = stack.pop()
    if (node === null || typeof node !== 'object') continue
    const model = node as ModelNode
    each(model)
    if (Array.isArray(model.children)) for (let i = model.children.length - 1; i >= 0; i--) stack.push(model.children[i])
  }
}

/** The notes cited so far in one document, across the pieces it is built in. */
export class NotesOnce {
  private readonly cited = new Set<string>()

  /** Leads the references of headers and footers to no note. */
  headersAndFooters(parsed: unknown): void {
    for (const part of (parsed as ParsedLike).parts ?? []) {
      visit(part.rootElement, (node) => {
        if (node.type !== undefined && REFERENCES.has(node.type)) node.id = NO_NOTE
      })
    }
  }

  /** Leads each reference in the main document's body (as parsed now) to a note not cited before, or to none. */
  body(parsed: unknown): void {
    visit((parsed as ParsedLike).documentPart?.body, (node) => {
      if (node.type === undefined || !REFERENCES.has(node.type)) return
      const key = `${node.type} ${node.id}`
      if (this.cited.has(key)) node.id = NO_NOTE
      else this.cited.add(key)
    })
  }
}
