// Three of marked's inline rules, matched by hand: the inline link, the
// mask the lexer uses to find links, code spans and tags in a paragraph, and
// the run of plain text.
//
// This engine cannot compile these patterns (groups nested three deep and
// repeated, a named back-reference, lookbehinds) and runs them in its
// interpreter, which pays about a millisecond for each link tried whatever
// its length: a 64 KB changelog spent 1.5 s in the link rule and 0.66 s in
// the mask. Each class below matches exactly what its pattern matches, with
// the same groups (the tests hold them to the patterns), by one scan: every
// part of the patterns but the link label's backtick runs can match only one
// way, so the scan backtracks over those alone.

const isSpace = (c: string) => c === ' ' || c === '\t' || c === '\n'
// What `.` does not match.
const isLineEnd = (c: string) => c === '\n' || c === '\r' || c === '\u2028' || c === '\u2029'
const isControl = (c: string) => c.charCodeAt(0) <= 0x1f

// A match as the lexer reads it: its groups and where it starts.
function execArray(index: number, groups: (string | undefined)[]): RegExpExecArray {
  const match = groups as RegExpExecArray
  match.index = index
  return match
}

function runEnd(src: string, at: number, c: string): number {
  while (src[at] === c) at++
  return at
}

// --- The inline link: !?[label](href "title") at the start of its input.

// `[(?:\\[\s\S]|[^\[\]\\])*]`, nested once more when `depth` allows: where it ends, or -1.
function bracketsEnd(src: string, at: number, depth: number): number {
  for (at++; at < src.length; ) {
    const c = src[at]
    if (c === ']') return at + 1
    if (c === '\\') {
      if (at + 1 >= src.length) return -1
      at += 2
    } else if (c === '[') {
      if (depth === 0) return -1
      at = bracketsEnd(src, at, depth - 1)
      if (at < 0) return -1
    } else at++
  }
  return -1
}

// One character of an address: `\\[^ \t\n\x00-\x1f]|\\(?=[ \t\n])|[^ \t\n\x00-\x1f\\()]`.
function hrefCharEnd(src: string, at: number): number {
  const c = src[at]
  if (c === undefined || c === '(' || c === ')' || isSpace(c) || isControl(c)) return -1
  if (c !== '\\') return at + 1
  const next = src[at + 1]
  if (next === undefined) return -1
  if (isSpace(next)) return at + 1
  return isControl(next) ? -1 : at + 2
}

// `\((?:char|group)*\)` with groups nested `depth` more deep.
function hrefGroupEnd(src: string, at: number, depth: number): number {
  for (at++; ; ) {
    if (src[at] === ')') return at + 1
    const end = src[at] === '(' ? (depth > 0 ? hrefGroupEnd(src, at, depth - 1) : -1) : hrefCharEnd(src, at)
    if (end < 0) return -1
    at = end
  }
}

// The address without angle brackets: `(?!<)(?:char|p3)+`, greedy; where it ends (at when empty).
function bareHrefEnd(src: string, at: number): number {
  if (src[at] === '<') return at
  for (;;) {
    const end = src[at] === '(' ? hrefGroupEnd(src, at, 2) : hrefCharEnd(src, at)
    if (end < 0) return at
    at = end
  }
}

// `<(?:\\.|[^\n<>\\])*>`, or -1.
function angleHrefEnd(src: string, at: number): number {
  for (at++; at < src.length; ) {
    const c = src[at]
    if (c === '>') return at + 1
    if (c === '\n' || c === '<') return -1
    if (c === '\\') {
      if (at + 1 >= src.length || isLineEnd(src[at + 1])) return -1
      at += 2
    } else at++
  }
  return -1
}

// A title in quotes or parentheses, with escapes; or -1.
function titleEnd(src: string, at: number): number {
  const open = src[at]
  const close = open === '(' ? ')' : open
  for (at++; at < src.length; ) {
    const c = src[at]
    if (c === close) return at + 1
    if (open === '(' && c === '(') return -1
    if (c === '\\') {
      if (at + 1 >= src.length) return -1
      at += 2
    } else at++
  }
  return -1
}

/** The destination and title after `](`, as the link pattern takes them: [end, href, title] or null. */
function destination(src: string, at: number): [number, string, string | undefined] | null {
  while (isSpace(src[at] ?? '')) at++
  const start = at
  const hrefEnd = src[start] === '<' ? angleHrefEnd(src, start) : bareHrefEnd(src, start)
  // An empty address only right before the closing parenthesis.
  if (hrefEnd < 0 || (hrefEnd === start && src[start] !== ')')) return null
  const href = src.slice(start, hrefEnd)
  at = hrefEnd
  let newlines = 0
  while (isSpace(src[at] ?? '')) newlines += src[at++] === '\n' ? 1 : 0
  if (src[at] === ')') return [at + 1, href, undefined]
  // A title after spaces holding one line break at most.
  const opener = src[at]
  if (at === hrefEnd || newlines > 1 || (opener !== '"' && opener !== "'" && opener !== '(')) return null
  const end = titleEnd(src, at)
  if (end < 0) return null
  let close = end
  while (isSpace(src[close] ?? '')) close++
  return src[close] === ')' ? [close + 1, href, src.slice(at, end)] : null
}

/** `^!?\[(label)\]\((href)(title)?\)` of marked's inline link rule, matched at the input's start. */
export function matchInlineLink(src: string): RegExpExecArray | null {
  const open = src[0] === '!' ? 1 : 0
  if (src[open] !== '[') return null
  const labelStart = open + 1
  // Where to go on when the way taken fails: a run of backticks taken
  // otherwise, as the label's end. Each such end is tried once.
  let choices: number[] | null = null
  let tried: Set<number> | null = null
  let at = labelStart
  for (;;) {
    const c = src[at]
    if (c === ']') {
      if (!tried?.has(at)) {
        const rest = src[at + 1] === '(' ? destination(src, at + 2) : null
        if (rest) return execArray(0, [src.slice(0, rest[0]), src.slice(labelStart, at), rest[1], rest[2]])
        ;(tried ??= new Set()).add(at)
      }
      at = -1
    } else if (c === '[') {
      at = bracketsEnd(src, at, 1)
    } else if (c === '\\') {
      at = at + 1 < src.length ? at + 2 : -1
    } else if (c === '`') {
      const run = runEnd(src, at, '`')
      // Two backticks or more may end the label right before its `]`.
      const before = run - at >= 2 && src[run] === ']' ? run : -1
      // A code span first: the run, anything but backticks, and the next run whole.
      const next = src.indexOf('`', run)
      if (next >= 0) {
        if (before >= 0) (choices ??= []).push(before)
        at = runEnd(src, next, '`')
      } else at = before
    } else at = c === undefined ? -1 : at + 1
    if (at < 0) {
      const back = choices?.pop()
      if (back === undefined) return null
      at = back
    }
  }
}

/** marked's inline link rule, matched by hand at the start of the input. */
export class InlineLinkRule extends RegExp {
  override exec(input: string): RegExpExecArray | null {
    this.lastIndex = 0
    return matchInlineLink(input)
  }
}

// --- The mask: links, code spans and tags anywhere in the text (a global pattern).

// `\[(?:[^\[\]`]|(`+)[^`]+\1(?!`))*?\]\((?:\\[\s\S]|[^\\()]|\((?:\\[\s\S]|[^\\()])*\))*\)`, or -1.
function maskLinkEnd(src: string, at: number): number {
  for (at++; ; ) {
    const c = src[at]
    if (c === undefined || c === '[') return -1
    if (c === ']') break
    if (c === '`') {
      at = maskCodeEnd(src, at)
      if (at < 0) return -1
    } else at++
  }
  if (src[at + 1] !== '(') return -1
  for (at += 2; at < src.length; ) {
    const c = src[at]
    if (c === ')') return at + 1
    if (c === '\\') {
      if (at + 1 >= src.length) return -1
      at += 2
    } else if (c === '(') {
      let inner = at + 1
      while (inner < src.length && src[inner] !== ')' && src[inner] !== '(') inner += src[inner] === '\\' ? 2 : 1
      if (src[inner] !== ')') return -1
      at = inner + 1
    } else at++
  }
  return -1
}

// `(`+)[^`]+\1(?!`)` from the start of a run of backticks, or -1.
function maskCodeEnd(src: string, at: number): number {
  const run = runEnd(src, at, '`')
  if (run >= src.length) return -1
  const next = src.indexOf('`', run)
  if (next < 0 || next === run) return -1
  const close = runEnd(src, next, '`')
  return close - next === run - at ? close : -1
}

// `<(?! )[^<>]*?>`, or -1.
function maskTagEnd(src: string, at: number): number {
  if (src[at + 1] === ' ') return -1
  for (let i = at + 1; i < src.length; i++) {
    if (src[i] === '>') return i + 1
    if (src[i] === '<') return -1
  }
  return -1
}

const MASK_STARTS = /[[`<]/g

/** Where the mask pattern next matches from `from`: [index, end, is a code span] or null. */
function nextMaskMatch(src: string, from: number): [number, number, boolean] | null {
  MASK_STARTS.lastIndex = from
  for (let found = MASK_STARTS.exec(src); found; found = MASK_STARTS.exec(src)) {
    const at = found.index
    const c = src[at]
    let end = -1
    if (c === '[') end = maskLinkEnd(src, at)
    else if (c === '<') end = maskTagEnd(src, at)
    else if (at === 0 || src[at - 1] !== '`') end = maskCodeEnd(src, at)
    if (end >= 0) return [at, end, c === '`']
    MASK_STARTS.lastIndex = at + 1
  }
  return null
}

/** marked's inline mask rule (global), matched by hand; its groups as the pattern's. */
export class InlineMaskRule extends RegExp {
  override exec(input: string): RegExpExecArray | null {
    const found = this.lastIndex <= input.length ? nextMaskMatch(input, this.lastIndex) : null
    if (!found) {
      this.lastIndex = 0
      return null
    }
    const [index, end, code] = found
    const text = input.slice(index, end)
    this.lastIndex = end
    // Groups: the link's backticks (unused by the lexer), the empty group before a code span, its backticks.
    return execArray(index, [text, undefined, code ? '' : undefined, code ? text.slice(0, runEnd(text, 0, '`')) : undefined])
  }
}

// --- A run of plain text: up to where another inline rule may start.

// ASCII classes of the text pattern, one bit each.
const ALNUM = 1
const LETTER = 2
// `[a-zA-Z0-9.!#$%&'*+\/=?_`{|}~-]`: what an address before an `@` is made of.
const EMAIL = 4
// `[A-Za-z0-9.+-]`
const LOCAL = 8
// `[\\<!\[`*~_]`: where another rule may start.
const STOP = 16
const CLASSES = new Uint8Array(128)
for (let code = 0; code < 128; code++) {
  const c = String.fromCharCode(code)
  CLASSES[code] =
    (/[a-zA-Z0-9]/.test(c) ? ALNUM : 0) |
    (/[a-zA-Z]/.test(c) ? LETTER : 0) |
    (/[a-zA-Z0-9.!#$%&'*+/=?_`{|}~-]/.test(c) ? EMAIL : 0) |
    (/[A-Za-z0-9.+-]/.test(c) ? LOCAL : 0) |
    (/[\\<![`*~_]/.test(c) ? STOP : 0)
}
const is = (src: string, at: number, bit: number) => {
  const code = src.charCodeAt(at)
  return code < 128 && (CLASSES[code] & bit) !== 0
}

// The furthest the text match under way looked ahead (a look ahead for an
// address may read on far past the text it matches).
let lookedTo = 0

// `(?=[email chars]+@)`
function addressAhead(src: string, at: number): boolean {
  const start = at
  while (is(src, at, EMAIL)) at++
  lookedTo = Math.max(lookedTo, at)
  return at > start && src[at] === '@'
}

// `(?=(?:mailto|xmpp):)`
const schemeAhead = (src: string, at: number) => src.startsWith('mailto:', at) || src.startsWith('xmpp:', at)

// `(?= {2,}\n)`
function hardBreakAhead(src: string, at: number): boolean {
  if (src[at] !== ' ' || src[at + 1] !== ' ') return false
  while (src[at] === ' ') at++
  lookedTo = Math.max(lookedTo, at)
  return src[at] === '\n'
}

// `(?:[hH][tT][tT][pP][sS]?|[fF][tT][pP]):\/\/`
function protocolAt(src: string, at: number): boolean {
  const lower = (i: number) => {
    const code = src.charCodeAt(at + i)
    return code >= 0x41 && code <= 0x5a ? code | 0x20 : code
  }
  const word = (letters: string) => {
    for (let i = 0; i < letters.length; i++) if (lower(i) !== letters.charCodeAt(i)) return -1
    return letters.length
  }
  let end = word('https')
  if (end < 0) end = word('http')
  if (end < 0) end = word('ftp')
  return end > 0 && src.startsWith('://', at + end)
}

const WWW_AFTER = /[\s*_~(]/

/** marked's inline text pattern (GitHub flavour), matched at the input's start: [text, its first character or run] */
export function matchInlineText(src: string): RegExpExecArray | null {
  if (src.length === 0) return null
  // Part of an address before its `@`, or a character before a mail scheme.
  let local = 0
  while (is(src, local, LOCAL)) local++
  lookedTo = local
  if (local > 0 && src[local] === '@') return execArray(0, [src.slice(0, local), undefined])
  if (!is(src, 0, ALNUM) && schemeAhead(src, 1)) return execArray(0, [src[0], undefined])
  // A run of backticks or tildes, or one character; then text up to where another rule may start.
  const first = src[0] === '`' || src[0] === '~' ? runEnd(src, 0, src[0]) : 1
  const found = (end: number) => execArray(0, [src.slice(0, end), src.slice(0, first)])
  if (src[first] === '`' || src[first] === '~' || hardBreakAhead(src, first) || addressAhead(src, first)) return found(first)
  // Each check is tried only at a character it can start at.
  for (let at = first; ; at++) {
    if (at >= src.length) return found(at)
    const code = src.charCodeAt(at)
    const classes = code < 128 ? CLASSES[code] : 0
    if (classes & STOP) return found(at)
    const lower = code | 0x20
    if ((lower === 0x68 || lower === 0x66) && !is(src, at - 1, LETTER) && protocolAt(src, at)) return found(at)
    if (code === 0x77 && src.startsWith('www.', at) && WWW_AFTER.test(src[at - 1])) return found(at)
    const next = src.charCodeAt(at + 1)
    if (next === 0x20 && code !== 0x20 && hardBreakAhead(src, at + 1)) return found(at + 1)
    if ((next === 0x6d || next === 0x78) && !(classes & ALNUM) && schemeAhead(src, at + 1)) return found(at + 1)
    if (!(classes & EMAIL) && next < 128 && CLASSES[next] & EMAIL && addressAhead(src, at + 1)) return found(at + 1)
  }
}

/**
 * marked's inline text rule, matched by hand at the start of the input;
 * `read` is told how far each match read (what it matched, or further where
 * it looked ahead).
 */
export class InlineTextRule extends RegExp {
  constructor(
    pattern: string | RegExp,
    flags?: string,
    private readonly read?: (characters: number) => void,
  ) {
    super(pattern, flags)
  }

  override exec(input: string): RegExpExecArray | null {
    this.lastIndex = 0
    const match = matchInlineText(input)
    this.read?.(Math.max(lookedTo, match?.[0].length ?? 0))
    return match
  }
}

/**
 * The search for reference links, which finds nothing to change while the
 * note defines no reference (the lexer looks each one found up): the pattern
 * is run only when there is one. `links` is the lexer's own.
 */
export class ReferenceSearchRule extends RegExp {
  constructor(
    pattern: string | RegExp,
    flags?: string,
    private readonly links?: Record<string, unknown>,
  ) {
    super(pattern, flags)
  }

  override exec(input: string): RegExpExecArray | null {
    if (this.links) {
      let any = false
      for (const _ in this.links) any = true
      if (!any) {
        this.lastIndex = 0
        return null
      }
    }
    return super.exec(input)
  }
}
