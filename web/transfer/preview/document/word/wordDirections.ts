// The changes of direction in a Word part's text, read from its XML as the
// zip check inflates it: the text between tags (and in CDATA sections), its
// character references resolved, each paragraph starting afresh. A paragraph
// is WordprocessingML's, as its namespace declarations resolve it, and one
// inside another (a text box's) ends no more than itself: the renderer reads
// a paragraph by its local name only where a paragraph may stand, and lays
// out the one around as one whatever stands in it. Text that is
// not shown (field codes, a text box's second copy for other readers) is
// counted too, which errs high. Line breaks in the XML are spaces to the
// page, which lays a paragraph out as one: a paragraph's changes cost more
// the more of them it holds (laying out 1,000 of them held the page 0.09 s,
// 4,000 2.8 s, 30,000 past 150 s), so each paragraph is charged its changes
// and their square over QUADRATIC as much again.
import { DirectionRuns } from '../text/directionRuns'

const LT = 0x3c
const GT = 0x3e
const AMP = 0x26
const SEMI = 0x3b
const QUOTE = 0x22
const APOS = 0x27
const SLASH = 0x2f
const EQUALS = 0x3d
const COLON = 0x3a
const P = 0x70
const BANG = 0x21
const QUESTION = 0x3f
const CDATA_OPEN = [...'![CDATA['].map((c) => c.charCodeAt(0))
const MAX_REFERENCE = 10
const MAX_NAME = 64
const MAX_VALUE = 256
const QUADRATIC = 64
// The main namespace of WordprocessingML, transitional and strict.
const WORD_NAMESPACES = new Set(['http://schemas.openxmlformats.org/wordprocessingml/2006/main', 'http://purl.oclc.org/ooxml/wordprocessingml/main'])

const enum State {
  Text,
  Tag,
  Reference,
  Cdata,
}

const enum TagPart {
  /** The element's name. */
  Name,
  /** Between attributes, or in an attribute's name. */
  Attributes,
  /** In a quoted value. */
  Value,
}

interface Binding {
  depth: number
  prefix: string
  word: boolean
}

const text = (bytes: ArrayLike<number>) => String.fromCharCode(...Array.from(bytes))
const XMLNS = [...'xmlns'].map((c) => c.charCodeAt(0))

// An attribute name that declares a namespace: "xmlns", or "xmlns:" and a prefix.
function isDeclaration(name: Uint8Array, length: number): boolean {
  return length >= 5 && XMLNS.every((c, i) => name[i] === c) && (length === 5 || name[5] === COLON)
}

export class WordDirectionScan {
  private readonly runs = new DirectionRuns()
  private state = State.Text
  // UTF-8: the code point so far and the bytes it still needs.
  private code = 0
  private needs = 0
  private reference = ''
  // Within a CDATA section: how many "]" were just seen.
  private brackets = 0

  // The tag being read: its name, whether it closes an element or is no
  // element (a declaration, instruction or comment), how many bytes of a
  // CDATA section's opening it matches, the quote it is in, the last byte
  // that was no space, and the namespace declaration being read.
  private part = TagPart.Name
  private readonly name = new Uint8Array(MAX_NAME)
  private nameLength = 0
  private closing = false
  private special = false
  private cdata = 0
  private quote = 0
  private last = 0
  private readonly attribute = new Uint8Array(MAX_NAME)
  private attributeLength = 0
  private spaced = false
  private value: number[] | null = null
  private declared: { prefix: string; uri: string }[] = []

  // The open elements' depth, the namespace prefixes declared in them, and
  // the turns before each WordprocessingML paragraph open now.
  private depth = 0
  private readonly bindings: Binding[] = [{ depth: 0, prefix: '', word: false }]
  private readonly paragraphs: number[] = []
  // The paragraphs' charge so far, and the turns since the outermost one ended.
  private charged = 0
  private outside = 0

  /** Changes of direction in the text. */
  get turns(): number {
    return this.runs.turns
  }

  /** What the changes cost to lay out, in changes: each paragraph's, and their square over QUADRATIC. */
  get cost(): number {
    const open = this.runs.turns - (this.paragraphs.length > 0 ? this.paragraphs[0] : this.outside)
    return Math.ceil(this.charged + open + (open * open) / QUADRATIC)
  }

  private charge(turns: number): void {
    this.charged += turns + (turns * turns) / QUADRATIC
  }

  private startParagraph(): void {
    if (this.paragraphs.length === 0) {
      // Text outside any paragraph is laid out as one of its own.
      this.charge(this.runs.turns - this.outside)
      this.runs.breakParagraph()
    }
    this.paragraphs.push(this.runs.turns)
  }

  private endParagraph(): void {
    const start = this.paragraphs.pop()
    if (start === undefined) return
    this.charge(this.runs.turns - start)
    if (this.paragraphs.length > 0) return
    this.runs.breakParagraph()
    this.outside = this.runs.turns
  }

  push(chunk: Uint8Array): void {
    const runs = this.runs
    for (let i = 0; i < chunk.length; i++) {
      const b = chunk[i]
      if (b === 0) continue
      switch (this.state) {
        case State.Text:
          if (b === LT) {
            this.startTag()
          } else if (b === AMP) {
            this.state = State.Reference
            this.reference = ''
          } else if (b < 0x80) {
            this.needs = 0
            runs.add(b < 0x20 ? 0x20 : b)
          } else {
            this.byte(b)
          }
          break
        case State.Tag:
          this.tagByte(b)
          break
        case State.Reference:
          if (b === SEMI) {
            this.resolve()
            this.state = State.Text
          } else if (this.reference.length < MAX_REFERENCE) {
            this.reference += String.fromCharCode(b)
          }
          break
        case State.Cdata:
          if (b === GT && this.brackets >= 2) {
            this.state = State.Text
          } else {
            // Its closing brackets are neutral text, as far as direction goes.
            this.brackets = b === 0x5d ? this.brackets + 1 : 0
            this.byte(b)
          }
          break
      }
    }
  }

  private startTag(): void {
    this.state = State.Tag
    this.part = TagPart.Name
    this.nameLength = 0
    this.closing = false
    this.special = false
    this.cdata = 0
    this.quote = 0
    this.last = 0
    this.attributeLength = 0
    this.spaced = false
    this.value = null
    if (this.declared.length > 0) this.declared = []
  }

  // One byte of a tag, after its "<".
  private tagByte(b: number): void {
    if (this.part === TagPart.Value) {
      if (b === this.quote) {
        if (this.value !== null) this.declared.push({ prefix: text(this.attribute.subarray(6, this.attributeLength)), uri: text(this.value) })
        this.part = TagPart.Attributes
        this.attributeLength = 0
        this.spaced = false
        this.value = null
      } else if (this.value !== null && this.value.length < MAX_VALUE) {
        this.value.push(b)
      }
      return
    }
    if (b === GT) {
      this.endTag()
      return
    }
    if (b > 0x20) this.last = b
    if (this.part === TagPart.Name) {
      if (this.nameLength === 0 && !this.closing && !this.special) {
        if (b === SLASH) {
          this.closing = true
          return
        }
        if (b === BANG || b === QUESTION) this.special = true
      }
      if (this.cdata >= 0 && b === CDATA_OPEN[this.cdata]) {
        if (++this.cdata === CDATA_OPEN.length) {
          this.state = State.Cdata
          this.brackets = 0
          return
        }
      } else {
        this.cdata = -1
      }
      if (b <= 0x20 || b === SLASH) {
        this.part = TagPart.Attributes
      } else if (this.nameLength < MAX_NAME) {
        this.name[this.nameLength++] = b
      }
      return
    }
    // Between attributes: a namespace declaration's value is kept.
    if (b === QUOTE || b === APOS) {
      this.value = !this.special && isDeclaration(this.attribute, this.attributeLength) ? [] : null
      this.quote = b
      this.part = TagPart.Value
    } else if (b === EQUALS) {
      // The name ends here; its value's quote comes next.
    } else if (b <= 0x20) {
      this.spaced = this.attributeLength > 0
    } else {
      if (this.spaced) this.attributeLength = 0
      this.spaced = false
      if (this.attributeLength < MAX_NAME) this.attribute[this.attributeLength++] = b
    }
  }

  private endTag(): void {
    this.state = State.Text
    const name = this.name
    const length = this.nameLength
    if (this.special || length === 0) return
    // Only a name whose local part is "p" is read as text.
    const paragraph = name[length - 1] === P && (length === 1 || name[length - 2] === COLON)
    const prefix = paragraph ? text(name.subarray(0, Math.max(0, length - 2))) : ''
    if (this.closing) {
      if (paragraph && this.isWord(prefix)) this.endParagraph()
      this.leave()
      return
    }
    this.depth++
    for (const { prefix: declared, uri } of this.declared) this.bindings.push({ depth: this.depth, prefix: declared, word: WORD_NAMESPACES.has(uri) })
    const word = paragraph && this.isWord(prefix)
    if (word) this.startParagraph()
    if (this.last === SLASH) {
      if (word) this.endParagraph()
      this.leave()
    }
  }

  // The element open now ends: its declarations go out of scope.
  private leave(): void {
    while (this.bindings.length > 1 && this.bindings[this.bindings.length - 1].depth >= this.depth) this.bindings.pop()
    this.depth = Math.max(0, this.depth - 1)
  }

  private isWord(prefix: string): boolean {
    for (let i = this.bindings.length - 1; i >= 0; i--) if (this.bindings[i].prefix === prefix) return this.bindings[i].word
    return false
  }

  private resolve(): void {
    const text = this.reference
    const code = text.startsWith('#x') || text.startsWith('#X') ? parseInt(text.slice(2), 16) : text.startsWith('#') ? parseInt(text.slice(1), 10) : 0x26
    if (Number.isFinite(code) && code >= 0 && code <= 0x10ffff) this.runs.add(code < 0x20 || code === 0x85 || code === 0x2029 ? 0x20 : code)
  }

  // One byte of UTF-8 text.
  private byte(b: number): void {
    if (b < 0x80) {
      this.needs = 0
      this.runs.add(b < 0x20 ? 0x20 : b)
    } else if (b < 0xc0) {
      if (this.needs === 0) return
      this.code = (this.code << 6) | (b & 0x3f)
      if (--this.needs === 0) this.runs.add(this.code === 0x85 || this.code === 0x2029 ? 0x20 : this.code)
    } else if (b < 0xe0) {
      this.code = b & 0x1f
      this.needs = 1
    } else if (b < 0xf0) {
      this.code = b & 0x0f
      this.needs = 2
    } else {
      this.code = b & 0x07
      this.needs = 3
    }
  }
}
