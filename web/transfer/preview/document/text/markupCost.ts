// What a text preview's markup may cost the page, and its cost counted from
// the markup's text without building a DOM (the page's thread would pay for
// that DOM before knowing whether to keep it).

/** What one markup job may make; the worker keeps within it and refuses past it. */
export interface MarkupLimits {
  /** Most characters highlighted in all: the source, or every fence of a Markdown note together. */
  highlightChars: number
  /** Most highlight spans made in all. */
  spans: number
  /** Longest markup the job may hand back, in characters. */
  length: number
}

export const NO_MARKUP_LIMITS: MarkupLimits = {
  highlightChars: Number.POSITIVE_INFINITY,
  spans: Number.POSITIVE_INFINITY,
  length: Number.POSITIVE_INFINITY,
}

/**
 * The characters a Markdown note's lexing may read (markdownLexer.ts), for
 * a note of `length`: an ordinary note reads each character a few times, a
 * paragraph full of emphasis its text once more for each; a note that
 * reads past this is shown plain.
 */
export const lexingAllowed = (length: number) => 32 * length + 4 * 1024 * 1024

/** How a job that outgrew its limits fails (the page then shows the text plain). */
export const MARKUP_PAST_LIMITS = 'markup past its limits'

function occurrences(markup: string, needle: string): number {
  let count = 0
  for (let at = markup.indexOf(needle); at !== -1; at = markup.indexOf(needle, at + needle.length)) count++
  return count
}

/** Spans in the markup: a highlighter makes nothing else. */
export function countSpans(markup: string): number {
  return occurrences(markup, '<span')
}

/**
 * Elements the markup makes: a tag opens with '<' and a letter (what the
 * parser adds on its own, such as a table's body, stays below one per tag).
 */
export function countTags(markup: string): number {
  let count = 0
  for (let at = markup.indexOf('<'); at !== -1; at = markup.indexOf('<', at + 1)) {
    const next = markup.charCodeAt(at + 1) | 0x20
    if (next >= 0x61 && next <= 0x7a) count++
  }
  return count
}

// Formatting elements the parser keeps in its list of active ones: closed
// with a block they are in, each is opened again where the text goes on.
const FORMATTING = new Set(['a', 'b', 'big', 'code', 'em', 'font', 'i', 'nobr', 's', 'small', 'strike', 'strong', 'tt', 'u'])
const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'param', 'source', 'track', 'wbr'])
const TAG = /<(\/?)([a-zA-Z][a-zA-Z0-9]*)[^>]*>/g

/**
 * At most how many elements the parser opens again beyond the markup's tags:
 * formatting elements left open when the block they are in closes are opened
 * again where the text goes on, N of them before P paragraphs making N x P
 * elements from a short note. Counted from the tags before anything is
 * parsed (the parser's own limit on copies of one element is left out, so
 * this may count more).
 */
export function reopenedElements(markup: string): number {
  // Formatting elements active, and how many of them a closed block left out of the open elements.
  let active = 0
  let detached = 0
  let reopened = 0
  // Other open elements, each with the formatting elements open when it opened.
  const open: { name: string; outside: number }[] = []
  const goOn = () => {
    reopened += detached
    detached = 0
  }
  let last = 0
  TAG.lastIndex = 0
  for (let match = TAG.exec(markup); match; match = TAG.exec(markup)) {
    if (detached > 0 && markup.slice(last, match.index).trim() !== '') goOn()
    last = TAG.lastIndex
    const name = match[2].toLowerCase()
    const end = match[1] === '/'
    if (FORMATTING.has(name)) {
      if (end) {
        active = Math.max(0, active - 1)
        detached = Math.min(detached, active)
      } else {
        goOn()
        active++
      }
    } else if (!end) {
      if (!VOID.has(name)) open.push({ name, outside: active - detached })
    } else {
      let at = open.length - 1
      while (at >= 0 && open[at].name !== name) at--
      if (at >= 0) {
        detached = Math.max(detached, active - open[at].outside)
        open.length = at
      }
    }
  }
  if (detached > 0 && markup.slice(last).trim() !== '') goOn()
  return reopened
}
