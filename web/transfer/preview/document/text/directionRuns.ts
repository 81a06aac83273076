// The engine lays a paragraph out run by run, a run being a stretch of one
// embedding level as the bidirectional algorithm resolves it: text that
// changes direction at every character is laid out a character at a time,
// and costs many times what the same text in one direction does. This counts
// those changes the way the algorithm makes them, in a left-to-right
// paragraph (a right-to-left one makes as many or fewer):
// - Latin and other left-to-right letters are at level 0, Hebrew and Arabic
//   letters at 1;
// - a digit after a left-to-right letter is one of its run, but a digit after
//   Hebrew or Arabic (and an Arabic digit anywhere) is at level 2, a run of
//   its own between the letters;
// - spaces and punctuation join the runs on both sides when those are right
//   to left, else the paragraph's level;
// - combining marks go with their letter; explicit direction marks count as
//   right to left, each may start a run.
// A line or paragraph break starts afresh.

const enum Kind {
  Neutral,
  Left,
  Right,
  EuropeanDigit,
  ArabicDigit,
  Mark,
  Break,
}

// The kind of each ASCII character.
const ASCII_KINDS: Kind[] = Array.from({ length: 0x80 }, (_, code) => {
  if (code === 0x0a || code === 0x0d || (code >= 0x1c && code <= 0x1e)) return Kind.Break
  if (code >= 0x30 && code <= 0x39) return Kind.EuropeanDigit
  if ((code >= 0x41 && code <= 0x5a) || (code >= 0x61 && code <= 0x7a)) return Kind.Left
  return Kind.Neutral
})

function kindOf(code: number): Kind {
  if (code < 0x80) return ASCII_KINDS[code]
  if (code < 0x0300) {
    if (code === 0x85) return Kind.Break
    if (code === 0xb2 || code === 0xb3 || code === 0xb9) return Kind.EuropeanDigit
    return code >= 0xc0 && code !== 0xd7 && code !== 0xf7 ? Kind.Left : Kind.Neutral
  }
  if (code < 0x0370) return Kind.Mark
  if (code < 0x0590) return Kind.Left
  if (code < 0x0900) {
    if ((code >= 0x0660 && code <= 0x0669) || code === 0x066b || code === 0x066c || (code >= 0x0600 && code <= 0x0605)) return Kind.ArabicDigit
    if (code >= 0x06f0 && code <= 0x06f9) return Kind.EuropeanDigit
    return Kind.Right
  }
  if (code >= 0x2000 && code <= 0x2bff) {
    if (code === 0x200e) return Kind.Left
    if (code === 0x200f || (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069)) return Kind.Right
    if (code === 0x2029) return Kind.Break
    if ((code >= 0x2070 && code <= 0x2079) || (code >= 0x2080 && code <= 0x2089)) return Kind.EuropeanDigit
    if (code >= 0x20d0 && code <= 0x20ff) return Kind.Mark
    return Kind.Neutral
  }
  if ((code >= 0x1ab0 && code <= 0x1aff) || (code >= 0x1dc0 && code <= 0x1dff) || (code >= 0xfe20 && code <= 0xfe2f)) return Kind.Mark
  if ((code >= 0x3000 && code <= 0x303f) || (code >= 0xfe00 && code <= 0xfe1f) || (code >= 0xfe30 && code <= 0xfe6f)) return Kind.Neutral
  if (code === 0xfeff || (code >= 0xd800 && code <= 0xdfff)) return Kind.Neutral
  if ((code >= 0xfb1d && code <= 0xfdff) || (code >= 0xfe70 && code <= 0xfefe)) return Kind.Right
  if (code >= 0xff10 && code <= 0xff19) return Kind.EuropeanDigit
  if (code >= 0xff00 && code <= 0xff20) return Kind.Neutral
  if ((code >= 0x10800 && code <= 0x10fff) || (code >= 0x1e800 && code <= 0x1efff)) return Kind.Right
  if (code >= 0x1f000 && code <= 0x1fbff) return Kind.Neutral
  return Kind.Left
}

/** Counts the changes of level in text fed to it in pieces, a character or a string at a time. */
export class DirectionRuns {
  /** Changes counted so far. */
  turns = 0
  // The level of the text so far (-1 before the paragraph's first letter or digit).
  private level = -1
  // Whether the last letter was right to left (a digit after it is a run of its own).
  private afterRight = false
  // Whether the last letter or digit counts as right to left for the spaces after it.
  private rightSide = false
  private spaces = false
  private highSurrogate = 0

  /** One character by its code point. */
  add(code: number): void {
    // Most text is ASCII letters and spaces: looked up without the rest.
    if (code < 0x80) {
      const kind = ASCII_KINDS[code]
      if (kind === Kind.Neutral) {
        if (this.level !== -1) this.spaces = true
        return
      }
      if (kind === Kind.Left && this.level === 0 && !this.spaces) {
        this.afterRight = false
        this.rightSide = false
        return
      }
    }
    const kind = kindOf(code)
    let level: number
    let right: boolean
    switch (kind) {
      case Kind.Mark:
        return
      case Kind.Break:
        this.breakParagraph()
        return
      case Kind.Neutral:
        if (this.level !== -1) this.spaces = true
        return
      case Kind.Left:
        level = 0
        right = false
        this.afterRight = false
        break
      case Kind.Right:
        level = 1
        right = true
        this.afterRight = true
        break
      case Kind.EuropeanDigit:
        level = this.afterRight ? 2 : 0
        right = this.afterRight
        break
      default:
        level = 2
        right = true
    }
    if (this.spaces) {
      const between = this.rightSide && right ? 1 : 0
      if (between !== this.level) this.turns++
      this.level = between
      this.spaces = false
    }
    if (this.level !== -1 && level !== this.level) this.turns++
    this.level = level
    this.rightSide = right
  }

  /** Text of UTF-16 code units; a surrogate pair may be split between two calls. */
  addText(text: string): void {
    for (let i = 0; i < text.length; i++) {
      const unit = text.charCodeAt(i)
      if (unit >= 0xd800 && unit <= 0xdbff) {
        this.highSurrogate = unit
        continue
      }
      if (unit >= 0xdc00 && unit <= 0xdfff && this.highSurrogate !== 0) {
        this.add(0x10000 + ((this.highSurrogate - 0xd800) << 10) + (unit - 0xdc00))
      } else {
        this.add(unit)
      }
      this.highSurrogate = 0
    }
  }

  /** A paragraph ends: the next text starts afresh. */
  breakParagraph(): void {
    this.level = -1
    this.afterRight = false
    this.rightSide = false
    this.spaces = false
  }
}

// The right-to-left letters, digits and controls of kindOf, for a quick look.
const RIGHT_TO_LEFT = /[\u0590-\u08ff\u200f\u202a-\u202e\u2066-\u2069\ufb1d-\ufdff\ufe70-\ufefe]|[\ud802\ud803\ud83a\ud83b]/

/** Whether the text holds anything right-to-left: text without changes direction nowhere. */
export function hasRightToLeft(text: string): boolean {
  return RIGHT_TO_LEFT.test(text)
}

/** The changes of direction in a text. */
export function directionChanges(text: string): number {
  const runs = new DirectionRuns()
  runs.addText(text)
  return runs.turns
}
