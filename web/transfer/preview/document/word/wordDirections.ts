// The changes of direction in a Word part's text, read from its XML as the
// zip check inflates it: the text between tags (and in CDATA sections), its
// character references resolved, each paragraph starting afresh. Text that is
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
const COLON = 0x3a
const P = 0x70
const CDATA_OPEN = [...'![CDATA['].map((c) => c.charCodeAt(0))
const MAX_REFERENCE = 10
const QUADRATIC = 64

const enum State {
  Text,
  Tag,
  Reference,
  Cdata,
}

export class WordDirectionScan {
  private readonly runs = new DirectionRuns()
  private state = State.Text
  // UTF-8: the code point so far and the bytes it still needs.
  private code = 0
  private needs = 0
  // The tag's name as far as it matters: the length of its local part, the
  // local part's first byte, how many bytes of a CDATA section's opening it
  // matches, whether it is still being read, and the quote the tag is in.
  private local = 0
  private first = 0
  private cdata = 0
  private naming = false
  private quote = 0
  private reference = ''
  // Within a CDATA section: how many "]" were just seen.
  private brackets = 0
  // The paragraphs' charge so far, and the changes before the paragraph open now.
  private charged = 0
  private paragraphStart = 0

  /** Changes of direction in the text. */
  get turns(): number {
    return this.runs.turns
  }

  /** What the changes cost to lay out, in changes: each paragraph's, and their square over QUADRATIC. */
  get cost(): number {
    const open = this.runs.turns - this.paragraphStart
    return Math.ceil(this.charged + open + (open * open) / QUADRATIC)
  }

  private endParagraph(): void {
    const turns = this.runs.turns - this.paragraphStart
    this.charged += turns + (turns * turns) / QUADRATIC
    this.runs.breakParagraph()
    this.paragraphStart = this.runs.turns
  }

  push(chunk: Uint8Array): void {
    const runs = this.runs
    for (let i = 0; i < chunk.length; i++) {
      const b = chunk[i]
      if (b === 0) continue
      switch (this.state) {
        case State.Text:
          if (b === LT) {
            this.state = State.Tag
            this.local = 0
            this.cdata = 0
            this.naming = true
            this.quote = 0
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
          if (this.quote !== 0) {
            if (b === this.quote) this.quote = 0
          } else if (b === GT) {
            if (this.local === 1 && this.first === P) this.endParagraph()
            this.state = State.Text
          } else if (b === QUOTE || b === APOS) {
            this.naming = false
            this.quote = b
          } else if (this.naming) {
            this.name(b)
          }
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

  // One byte of a tag's name.
  private name(b: number): void {
    if (b <= 0x20 || (b === SLASH && (this.local > 0 || this.cdata > 0))) {
      this.naming = false
      return
    }
    if (b === SLASH) return
    if (this.cdata >= 0 && b === CDATA_OPEN[this.cdata]) {
      if (++this.cdata === CDATA_OPEN.length) {
        this.state = State.Cdata
        this.brackets = 0
        return
      }
    } else {
      this.cdata = -1
    }
    if (b === COLON) {
      this.local = 0
    } else if (++this.local === 1) {
      this.first = b
    }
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
