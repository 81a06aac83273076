// The changes of direction in a Word part's text, read from its XML as the
// zip check inflates it: the text between tags (and in CDATA sections), its
// character references resolved, each paragraph starting afresh. Text that is
// not shown (field codes, a text box's second copy for other readers) is
// counted too, which errs high.
import { DirectionRuns } from '../text/directionRuns'

const LT = 0x3c
const GT = 0x3e
const AMP = 0x26
const SEMI = 0x3b
const QUOTE = 0x22
const APOS = 0x27
const SLASH = 0x2f
const COLON = 0x3a
const CDATA_OPEN = [...'![CDATA['].map((c) => c.charCodeAt(0))
const MAX_REFERENCE = 10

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
  // The tag's local name so far (its first bytes), whether it is still being read, and the quote it is in.
  private name: number[] = []
  private naming = false
  private quote = 0
  private reference: number[] = []
  // Within a CDATA section: how many "]" were just seen.
  private brackets = 0

  get turns(): number {
    return this.runs.turns
  }

  push(chunk: Uint8Array): void {
    for (let i = 0; i < chunk.length; i++) {
      const b = chunk[i]
      if (b === 0) continue
      switch (this.state) {
        case State.Text:
          if (b === LT) this.startTag()
          else if (b === AMP) {
            this.state = State.Reference
            this.reference = []
          } else this.byte(b)
          break
        case State.Tag:
          this.tagByte(b)
          break
        case State.Reference:
          if (b === SEMI) {
            this.resolve()
            this.state = State.Text
          } else if (this.reference.length < MAX_REFERENCE) {
            this.reference.push(b)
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
    this.name = []
    this.naming = true
    this.quote = 0
  }

  private tagByte(b: number): void {
    if (this.quote !== 0) {
      if (b === this.quote) this.quote = 0
      return
    }
    if (b === GT) {
      if (this.localName() === 'p') this.runs.breakParagraph()
      this.state = State.Text
      return
    }
    if (b === QUOTE || b === APOS) {
      this.naming = false
      this.quote = b
      return
    }
    if (!this.naming) return
    if (b <= 0x20 || (b === SLASH && this.name.length > 0)) {
      this.naming = false
    } else if (b !== SLASH && this.name.length < 64) {
      this.name.push(b)
      if (this.name.length === CDATA_OPEN.length && this.name.every((c, i) => c === CDATA_OPEN[i])) {
        this.state = State.Cdata
        this.brackets = 0
      }
    }
  }

  private localName(): string {
    const colon = this.name.lastIndexOf(COLON)
    return String.fromCharCode(...this.name.slice(colon + 1))
  }

  private resolve(): void {
    const text = String.fromCharCode(...this.reference)
    const code = text.startsWith('#x') || text.startsWith('#X') ? parseInt(text.slice(2), 16) : text.startsWith('#') ? parseInt(text.slice(1), 10) : 0x26
    if (Number.isFinite(code) && code >= 0 && code <= 0x10ffff) this.runs.add(code)
  }

  // One byte of UTF-8 text.
  private byte(b: number): void {
    if (b < 0x80) {
      this.needs = 0
      this.runs.add(b)
    } else if (b < 0xc0) {
      if (this.needs === 0) return
      this.code = (this.code << 6) | (b & 0x3f)
      if (--this.needs === 0) this.runs.add(this.code)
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
