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
