// What a Word field's instruction asks for, where it is a page number: the
// page the field stands on, the document's page count or its section's, and
// the format to write it in.

export type PageFieldKind = 'PAGE' | 'NUMPAGES' | 'SECTIONPAGES'

export interface PageField {
  kind: PageFieldKind
  /** The number format the field asks for (as section properties name them); null: the page's own. */
  format: string | null
}

const KINDS = new Set<string>(['PAGE', 'NUMPAGES', 'SECTIONPAGES'])
// Switches that keep the result's formatting: nothing for the number.
const FORMATTING = new Set(['MERGEFORMAT', 'CHARFORMAT'])

// The format a "\*" switch names: letters and roman numerals are capitals
// unless the switch is written in lower case.
function switchFormat(name: string): string | null {
  const lower = name === name.toLowerCase()
  switch (name.toUpperCase()) {
    case 'ARABIC':
      return 'decimal'
    case 'ROMAN':
      return lower ? 'lowerRoman' : 'upperRoman'
    case 'ALPHABETIC':
      return lower ? 'lowerLetter' : 'upperLetter'
  }
  return null
}

/**
 * The page-number field an instruction sets out, or null for any other field
 * and for one whose switches ask for what is not written here (a numeric
 * picture, ordinals, words, a letter case): that one keeps the result the document stored.
 */
export function pageField(instruction: string): PageField | null {
  const words = instruction.match(/"[^"]*"|\S+/g) ?? []
  const kind = words[0]?.toUpperCase() ?? ''
  if (!KINDS.has(kind)) return null
  const field: PageField = { kind: kind as PageFieldKind, format: null }
  for (let i = 1; i < words.length; i++) {
    const word = words[i]
    if (!word.startsWith('\\*')) return null
    const name = (word.length > 2 ? word.slice(2) : (words[++i] ?? '')).replace(/^"|"$/g, '')
    if (FORMATTING.has(name.toUpperCase())) continue
    if ((field.format = switchFormat(name)) === null) return null
  }
  return field
}

const ROMAN: [number, string][] = [
  [1000, 'M'], [900, 'CM'], [500, 'D'], [400, 'CD'], [100, 'C'], [90, 'XC'],
  [50, 'L'], [40, 'XL'], [10, 'X'], [9, 'IX'], [5, 'V'], [4, 'IV'], [1, 'I'],
]

function roman(n: number): string {
  let out = ''
  for (const [value, letters] of ROMAN) {
    for (; n >= value; n -= value) out += letters
  }
  return out
}

// Letters as Word counts pages with them: a to z, then aa to zz, aaa...
function letters(n: number): string {
  return String.fromCharCode(0x41 + ((n - 1) % 26)).repeat(Math.ceil(n / 26))
}

// Numbers spelled in numerals or letters up to this; a section may start its
// pages at any number, and one of billions would spell out millions of letters.
const MAX_SPELLED = 9999

/** A page number in a section's number format; null for a format not written here. Numbers below 1, or too large to spell, stay digits. */
export function formatPageNumber(n: number, format: string): string | null {
  if (format === 'decimal' || ((n < 1 || n > MAX_SPELLED) && /^(upper|lower)(Roman|Letter)$/.test(format))) return String(n)
  switch (format) {
    case 'upperRoman':
      return roman(n)
    case 'lowerRoman':
      return roman(n).toLowerCase()
    case 'upperLetter':
      return letters(n)
    case 'lowerLetter':
      return letters(n).toLowerCase()
  }
  return null
}
