// The engine lays a paragraph out run by run, a run being a stretch of text
// at one level as the bidirectional algorithm resolves it: text whose
// direction changes at every character is laid out a character at a time,
// at many times the cost of the same text in one direction. This counts the
// boundaries between such runs in a left-to-right paragraph:
// - left-to-right letters make one run, Hebrew and Arabic letters another;
// - a digit after a left-to-right letter (or before any letter) joins its
//   run, but digits after a Hebrew or Arabic letter, and Arabic digits
//   anywhere, are a run of their own, between letters of the same direction
//   too;
// - spaces, punctuation and marks join the runs beside them;
// - each explicit embedding or isolate starts a run.

const NEUTRAL = 0
const LEFT = 1
const RIGHT = 2
const DIGIT = 3
const ARABIC_DIGIT = 4
const EXPLICIT = 5

function kindOf(code: number): number {
  if (code < 0x80) {
    if (code >= 0x30 && code <= 0x39) return DIGIT
    return (code >= 0x41 && code <= 0x5a) || (code >= 0x61 && code <= 0x7a) ? LEFT : NEUTRAL
  }
  if (code < 0x0300) return code >= 0xc0 && code !== 0xd7 && code !== 0xf7 ? LEFT : NEUTRAL
  // Combining marks go with their letter.
  if (code < 0x0370) return NEUTRAL
  if (code < 0x0590) return LEFT
  if (code < 0x0900) {
    if ((code >= 0x0660 && code <= 0x0669) || code === 0x066b || code === 0x066c || (code >= 0x0600 && code <= 0x0605)) return ARABIC_DIGIT
    if (code >= 0x06f0 && code <= 0x06f9) return DIGIT
    // Hebrew and Arabic marks between their letters change nothing either way.
    return RIGHT
  }
  if (code >= 0x2000 && code <= 0x2bff) {
    if (code === 0x200e) return LEFT
    if (code === 0x200f) return RIGHT
    if ((code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069)) return EXPLICIT
    return NEUTRAL
  }
  if ((code >= 0xfb1d && code <= 0xfdff) || (code >= 0xfe70 && code <= 0xfefe)) return RIGHT
  if (code >= 0xff10 && code <= 0xff19) return DIGIT
  // Spaces and punctuation of East Asian text, variation selectors and
  // half marks, full-width punctuation.
  if ((code >= 0x3000 && code <= 0x303f) || (code >= 0xfe00 && code <= 0xfe6f) || (code >= 0xff00 && code <= 0xff20) || code === 0xfeff) return NEUTRAL
  // A surrogate: the high half of Hebrew-like scripts' planes (U+10800-10FFF,
  // U+1E800-1EFFF) is right to left, of pictographs neutral; other planes
  // hold left-to-right letters. The low half goes with the high.
  if (code >= 0xd800 && code <= 0xdfff) {
    if (code >= 0xdc00) return NEUTRAL
    if (code === 0xd802 || code === 0xd803 || code === 0xd83a || code === 0xd83b) return RIGHT
    return code >= 0xd83c && code <= 0xd83e ? NEUTRAL : LEFT
  }
  return LEFT
}

/** Boundaries between the runs the engine lays out apart in the text. */
export function countDirectionChanges(text: string): number {
  let changes = 0
  // The run so far (NEUTRAL before the first letter or digit), and whether
  // the last letter was right to left.
  let run = NEUTRAL
  let afterRight = false
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i)
    // Spaces and ASCII punctuation: nothing changes.
    if (code < 0x30 || (code > 0x39 && code < 0x41)) continue
    let kind = kindOf(code)
    if (kind === NEUTRAL) continue
    if (kind === EXPLICIT) {
      changes++
      continue
    }
    if (kind === LEFT) afterRight = false
    else if (kind === RIGHT) afterRight = true
    // A digit after a left-to-right letter (or first) is of its run.
    else if (kind === DIGIT && !afterRight) kind = LEFT
    else kind = ARABIC_DIGIT
    if (run !== NEUTRAL && kind !== run) changes++
    run = kind
  }
  return changes
}
