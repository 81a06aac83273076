// marked's lexer with its start-anchored rules tried at the start only.
//
// This engine cannot compile some of marked's rules (those with a lookbehind,
// or a group repeated a counted number of times, as `(?:-[ \t]*){3,}` for a
// rule line, which several block rules hold) and runs them in its
// interpreter. The interpreter tries a pattern anchored with `^` at every
// position of its input, failing at once each time, and the lexer matches its
// block rules against all of the note not yet read, block after block: the
// time grows with the square of the note (a 145 KB changelog took 4.9 s in the
// window, 0.23 s this way). A sticky copy of such a rule is tried at the one
// position, and matches what the rule matches.
import { Lexer, type MarkedExtension, type MarkedOptions, type Rules, type Token } from 'marked'
import { MARKUP_PAST_LIMITS } from './markupCost'
import { InlineLinkRule, InlineMaskRule, InlineTextRule, ReferenceSearchRule } from './markdownInline'

/** True when every alternative at the pattern's top level starts with `^`. */
export function anchoredAtStart(source: string): boolean {
  let depth = 0
  let inClass = false
  let altStart = true
  for (let at = 0; at < source.length; at++) {
    const c = source[at]
    if (altStart) {
      if (c !== '^') return false
      altStart = false
    } else if (c === '\\') at++
    else if (inClass) inClass = c !== ']'
    else if (c === '[') inClass = true
    else if (c === '(') depth++
    else if (c === ')') depth--
    else if (c === '|' && depth === 0) altStart = true
  }
  return !altStart
}

/** A sticky pattern that always starts at the input's start, as `^` without the `m` flag does. */
class StartOnlyRegExp extends RegExp {
  override exec(input: string): RegExpExecArray | null {
    this.lastIndex = 0
    return super.exec(input)
  }
}

function startOnly(pattern: RegExp): RegExp {
  if (pattern.sticky || pattern.global || pattern.multiline || !anchoredAtStart(pattern.source)) return pattern
  return new StartOnlyRegExp(pattern.source, pattern.flags + 'y')
}

const converted = new WeakMap<object, object>()

function startOnlyRules<T extends object>(rules: T): T {
  let out = converted.get(rules) as T | undefined
  if (!out) {
    out = Object.fromEntries(
      Object.entries(rules).map(([name, rule]) => [name, rule instanceof RegExp ? startOnly(rule) : rule]),
    ) as T
    converted.set(rules, out)
  }
  return out
}

// The inline link, the mask and plain text are matched by hand
// (markdownInline.ts) where they are the patterns the hand-made rules match.
const LINK = Lexer.rules.inline.gfm.link
const MASK = Lexer.rules.inline.gfm.blockSkip
const TEXT = Lexer.rules.inline.gfm.text

function inlineRules(rules: Rules['inline']): Rules['inline'] {
  let out = converted.get(rules) as Rules['inline'] | undefined
  if (!out) {
    out = { ...startOnlyRules(rules) }
    if (rules.link.source === LINK.source) out.link = new InlineLinkRule(LINK.source, 'y')
    if (rules.blockSkip.source === MASK.source) out.blockSkip = new InlineMaskRule(MASK.source, MASK.flags)
    if (rules.text.source === TEXT.source) out.text = new InlineTextRule(TEXT.source, 'y')
    converted.set(rules, out)
  }
  return out
}

/**
 * The work a lexer may do, counted in characters read: the text handed to
 * each of its block and inline passes (a quote or a list item is read once
 * more for each level it stands in), and where emphasis or a strike is tried
 * at a `*`, `_` or `~`, the text its search for the other end read (to that
 * end when found, else all the text after it), and what the text rule read
 * (looking ahead for an address, as far as the characters of one go). The count, not the clock, bounds a note
 * that would take the lexer minutes: it stops the same way on a busy
 * machine as on a quiet one.
 */
export class LexerWork {
  constructor(private left: number) {}

  spend(characters: number): void {
    this.left -= characters
    if (this.left < 0) throw new Error(`${MARKUP_PAST_LIMITS}: more lexing than the note's length allows`)
  }
}

const STARTS_DELIMITER = (src: string, delimiters: string) => delimiters.includes(src.charAt(0))

// The work each lexer counts against, and the tokenizers (shared by the
// lexers of one renderer) whose searches for emphasis and strikes count.
const works = new WeakMap<object, LexerWork>()
const countedTokenizers = new WeakSet<object>()

// Counts the lexer's passes and its searches for emphasis and strikes.
function counted(lexer: Lexer, work: LexerWork): void {
  works.set(lexer, work)
  const { blockTokens, inlineTokens } = lexer
  lexer.blockTokens = ((src: string, ...rest: unknown[]) => {
    work.spend(src.length)
    return (blockTokens as (...args: unknown[]) => Token[]).call(lexer, src, ...rest)
  }) as Lexer['blockTokens']
  lexer.inlineTokens = ((src: string, ...rest: unknown[]) => {
    work.spend(src.length)
    return (inlineTokens as (...args: unknown[]) => Token[]).call(lexer, src, ...rest)
  }) as Lexer['inlineTokens']
  type Searches = Record<'emStrong' | 'del', (src: string, ...rest: unknown[]) => unknown> & { lexer: object }
  const tokenizer = (lexer as unknown as { tokenizer: Searches }).tokenizer
  if (countedTokenizers.has(tokenizer)) return
  countedTokenizers.add(tokenizer)
  for (const [rule, delimiters] of [['emStrong', '*_'], ['del', '~']] as const) {
    const own = tokenizer[rule]
    tokenizer[rule] = (src, ...rest) => {
      const token = own.call(tokenizer, src, ...rest) as { raw: string } | undefined
      // Found, the search read to its end; else it may have read to the end of the text.
      if (STARTS_DELIMITER(src, delimiters)) works.get(tokenizer.lexer)?.spend(token ? token.raw.length : src.length)
      return token
    }
  }
}

// The hand-made text rule counting what it reads (its look ahead for an address may read far past its match).
const countedText = (rules: Rules['inline'], work?: LexerWork) =>
  work && rules.text.source === TEXT.source ? { text: new InlineTextRule(TEXT.source, 'y', (n) => work.spend(n)) } : {}

// marked's lexer with the rules above, its work counted against `work`.
function fastLexer(options?: MarkedOptions, work?: LexerWork): Lexer {
  const lexer = new Lexer(options)
  if (work) counted(lexer, work)
  const tokenizer = (lexer as unknown as { tokenizer: { rules: Rules } }).tokenizer
  const { other, block: blockRules, inline } = tokenizer.rules
  const refs = inline.reflinkSearch
  tokenizer.rules = {
    other: startOnlyRules(other),
    block: startOnlyRules(blockRules),
    // The search for reference links is tried only when the note defines one (the interpreter again).
    inline: { ...inlineRules(inline), ...countedText(inline, work), reflinkSearch: new ReferenceSearchRule(refs.source, refs.flags, lexer.tokens.links) },
  }
  return lexer
}

/** Tokens of a note (or of one line of inline text), as marked's own lexer makes them; `work` bounds the lexing. */
export function lexMarkdown(block = true, work?: LexerWork): (src: string, options?: MarkedOptions) => Token[] {
  return (src, options) => {
    const lexer = fastLexer(options, work)
    return block ? lexer.lex(src) : lexer.inlineTokens(src)
  }
}

// A run of inline text once lexed: let go.
const LEXED = { src: '', tokens: [] }

/**
 * A note's top-level tokens, as marked's own lexer makes them, each handed
 * to `each` once its inline text is lexed and let go after: the tokens of a
 * whole note are never held at once (200,000 short paragraphs held some 300
 * MiB in this engine). A block is final once the next one begins. Where the
 * note may define a link reference (a `]:` anywhere), the definitions must
 * all be read before any text is: its blocks are all read first.
 */
export function eachBlockToken(src: string, options: MarkedOptions, work: LexerWork, each: (token: Token) => void): void {
  const lexer = fastLexer(options, work)
  const queue = lexer.inlineQueue
  const tokens: Token[] = []
  // For each token, how many runs of inline text were queued once it was
  // pushed: its own come after those of the tokens before it (a token that
  // takes in the next one only ever takes in runs of text into its own).
  const queued: number[] = []
  let handed = 0
  let lexed = 0
  const handOn = (count: number) => {
    for (; handed < count; handed++) {
      for (; lexed < queued[handed]; lexed++) {
        const run = queue[lexed]
        queue[lexed] = LEXED
        // As marked's lexer does before each run.
        lexer.state.inRawBlock = false
        lexer.inlineTokens(run.src, run.tokens)
      }
      const token = tokens[handed]
      ;(tokens as (Token | undefined)[])[handed] = undefined
      each(token)
    }
  }
  const byBlock = !src.includes(']:')
  // The lexer pushes its top-level tokens one at a time.
  tokens.push = (token: Token) => {
    tokens[tokens.length] = token
    queued.push(queue.length)
    if (byBlock) handOn(tokens.length - 1)
    return tokens.length
  }
  lexer.blockTokens(src.replace(/\r\n|\r/g, '\n'), tokens)
  handOn(tokens.length)
}

const BLANK_LINE = /^\s*$/
const UNDERLINE = /^ {0,3}(?:=+|-+)[ \t]*$/
// A line that may start a block of its own, ending the paragraph: left to the rule.
const MAY_START_BLOCK = /^(?: {0,3}[-*+>#<|`~\d_=]| {4}|\t)/

/**
 * False when the text cannot start with a heading underlined by `=` or `-`:
 * no such line comes before the paragraph's first blank line. The rule for
 * such headings stays slow here even when tried at the start (it holds the
 * rule for a line of `-`), and the lexer tries it at every paragraph.
 */
export function mayBeSetextHeading(src: string): boolean {
  for (let at = src.indexOf('\n'); at !== -1; ) {
    const next = src.indexOf('\n', at + 1)
    const line = src.slice(at + 1, next === -1 ? src.length : next)
    if (BLANK_LINE.test(line)) return false
    if (UNDERLINE.test(line) || MAY_START_BLOCK.test(line)) return true
    at = next
  }
  return false
}

/** marked made fast in this engine: to give to `new Marked` before the caller's own options. */
export const FAST_MARKDOWN: MarkedExtension = {
  hooks: { provideLexer: lexMarkdown },
  // Not a heading (undefined) when it cannot be one; false leaves it to marked's rule.
  tokenizer: { lheading: (src) => (mayBeSetextHeading(src) ? false : undefined) },
}
