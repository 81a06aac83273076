// Tables nested in tables' cells: a few kilobytes of them nested 128 deep
// held the page's thread for minutes once the renderer's tables reached the
// frame, while 96 deep took milliseconds. Writers nest a table in a table a
// few levels at most, so a part nested deeper than MAX_TABLE_NESTING is
// refused before the renderer reads it. The depth is read from the XML as it
// comes: the greatest number of table elements open at once.

/** The deepest tables a Word part may nest. */
export const MAX_TABLE_NESTING = 32

const LT = 0x3c
const GT = 0x3e
const SLASH = 0x2f
const QUOTE = 0x22
const APOS = 0x27
const COLON = 0x3a
const TBL = [0x74, 0x62, 0x6c]

const enum State {
  Text,
  Name,
  Attributes,
}

export class TableNesting {
  /** The most tables open at once so far. */
  deepest = 0
  private depth = 0
  private state = State.Text
  private closing = false
  // How much of the name read so far ends in ":tbl" (or is "tbl"): its
  // length, and whether it is still a table's name.
  private length = 0
  private table = false
  private quote = 0
  private last = 0

  push(chunk: Uint8Array): void {
    for (let i = 0; i < chunk.length; i++) {
      const b = chunk[i]
      switch (this.state) {
        case State.Text:
          if (b === LT) {
            this.state = State.Name
            this.closing = false
            this.length = 0
            this.table = false
          }
          break
        case State.Name:
          if (b === SLASH && this.length === 0 && !this.closing) {
            this.closing = true
          } else if (b === GT || b === SLASH || b <= 0x20) {
            this.state = State.Attributes
            this.quote = 0
            this.last = b
            if (b === GT) this.endTag()
          } else if (b === COLON) {
            this.length = 0
            this.table = false
          } else {
            this.table = this.length < TBL.length && b === TBL[this.length] && (this.length === 0 || this.table)
            this.length++
          }
          break
        case State.Attributes:
          if (this.quote !== 0) {
            if (b === this.quote) this.quote = 0
          } else if (b === QUOTE || b === APOS) {
            this.quote = b
          } else if (b === GT) {
            this.endTag()
          } else if (b > 0x20) {
            this.last = b
          }
          break
      }
    }
  }

  private endTag(): void {
    this.state = State.Text
    if (!this.table || this.length !== TBL.length) return
    if (this.closing) {
      this.depth = Math.max(0, this.depth - 1)
    } else if (this.last !== SLASH) {
      this.depth++
      this.deepest = Math.max(this.deepest, this.depth)
    }
  }
}
