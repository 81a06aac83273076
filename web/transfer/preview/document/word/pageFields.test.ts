// @vitest-environment jsdom
// Page-number fields in a Word document: each shows the page it stands on,
// the document's page count or its section's, in the field's format or its
// section's, whether the document is built whole or a piece at a time; what
// a document cut short cannot know stays as the document stored it.
import { describe, expect, it } from 'vitest'
import { PreviewBudget } from '../../budget'
import { footerReference, pageBreak, wordFile, wordPara, type WordFixture } from '../../tests/testWord'
import { SliceCursor } from '../frameSlices'
import { docxDocument } from './renderDocx'
import { formatPageNumber } from './fieldInstruction'

const text = (t: string) => `<w:r><w:t xml:space="preserve">${t}</w:t></w:r>`
const complex = (instruction: string, ...stored: string[]) =>
  `<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> ${instruction} </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>` +
  stored.map(text).join('') +
  '<w:r><w:fldChar w:fldCharType="end"/></w:r>'
const simple = (instruction: string, stored?: string) =>
  stored === undefined ? `<w:fldSimple w:instr=" ${instruction} "/>` : `<w:fldSimple w:instr=" ${instruction} ">${text(stored)}</w:fldSimple>`
const line = (...runs: string[]) => `<w:p>${runs.join('')}</w:p>`
const pageOf = (field: typeof complex) => line(text('page '), field('PAGE', '1'), text(' of '), field('NUMPAGES', '9'))
// Pages of one paragraph each, a page break ending each but the last.
const pages = (n: number, from = 1) => Array.from({ length: n }, (_, i) => wordPara(`Text ${from + i}`, i < n - 1 ? pageBreak : '')).join('')
const numbers = (section: string) => `<w:pgNumType ${section}/>`
// A section of two pages ending in a section break, its footer the document's.
const firstSection = wordPara('Text 1', pageBreak) + `<w:p><w:pPr><w:sectPr>${footerReference}</w:sectPr></w:pPr>${text('Text 2')}</w:p>`

const whole = { one: Number.POSITIVE_INFINITY, first: 0, other: 0 }
const inPieces = { one: 0, first: 200, other: 200 }
const unbounded = () => new PreviewBudget({ bytes: Number.POSITIVE_INFINITY, stepMicros: Number.POSITIVE_INFINITY })

// The document laid out as the frame lays it out: pieces until none is left,
// or until `stop` says the budget ran out after that many.
async function laidOut(fixture: WordFixture, pieces: typeof whole, budget = unbounded(), stop = Number.POSITIVE_INFINITY) {
  const doc = await docxDocument(wordFile(fixture), budget, pieces)
  const shown = document.createElement('div')
  new SliceCursor(doc.rest ?? new DOMParser().parseFromString(doc.html, 'text/html').body, shown).next(Number.POSITIVE_INFINITY)
  let count = 1
  for (; count < stop; count++) {
    const piece = await doc.more?.()
    if (!piece) break
    new SliceCursor(piece, shown).next(Number.POSITIVE_INFINITY)
  }
  const footers = [...shown.querySelectorAll('section.docx > footer')].map((footer) => footer.textContent)
  const bodies = [...shown.querySelectorAll('section.docx')].map((page) => [...page.querySelectorAll(':scope > article')].map((article) => article.textContent).join(''))
  return { doc, count, footers, bodies }
}

describe('page-number fields', () => {
  const threePages = (n: number, each: (page: number) => string) => Array.from({ length: n }, (_, i) => each(i + 1))
  it.each<[string, WordFixture, string[]]>([
    ['complex fields "page {PAGE} of {NUMPAGES}"', { body: pages(3), footer: pageOf(complex) }, threePages(3, (n) => `page ${n} of 3`)],
    ['simple fields "page {PAGE} of {NUMPAGES}"', { body: pages(3), footer: pageOf(simple) }, threePages(3, (n) => `page ${n} of 3`)],
    ['simple fields with no stored result', { body: pages(3), footer: line(text('p'), simple('PAGE'), text('/'), simple('NUMPAGES')) }, threePages(3, (n) => `p${n}/3`)],
    [
      'a complex field with no result',
      { body: pages(3), footer: line(text('p'), '<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>') },
      threePages(3, (n) => `p${n}`),
    ],
    ['a stored result in two runs, and switches that only keep formatting', { body: pages(3), footer: line(complex('PAGE \\* MERGEFORMAT', '1', '0')) }, ['1', '2', '3']],
    ['"\\* ROMAN", "\\* roman"', { body: pages(3), footer: line(complex('PAGE \\* ROMAN', '1'), text(' '), simple('PAGE  \\*  roman', '1')) }, ['I i', 'II ii', 'III iii']],
    ['"\\* ALPHABETIC", "\\* alphabetic"', { body: pages(3), footer: line(simple('PAGE \\* ALPHABETIC', '1'), text(' '), complex('page \\* alphabetic', '1')) }, ['A a', 'B b', 'C c']],
    ['the section\'s restart and format', { body: pages(3), lastSection: numbers('w:start="4" w:fmt="lowerRoman"'), footer: pageOf(simple) }, ['page iv of 3', 'page v of 3', 'page vi of 3']],
    ['"\\* Arabic" over the section\'s letters', { body: pages(3), lastSection: numbers('w:fmt="upperLetter"'), footer: line(complex('PAGE', '1'), text(' '), complex('PAGE \\* Arabic', '1')) }, ['A 1', 'B 2', 'C 3']],
    [
      'a second section restarting at 1 in roman, with "{PAGE}/{SECTIONPAGES}/{NUMPAGES}"',
      { body: firstSection + pages(3, 3), lastSection: numbers('w:start="1" w:fmt="lowerRoman"'), footer: line(simple('PAGE', '1'), text('/'), complex('SECTIONPAGES', '7'), text('/'), simple('NUMPAGES', '7')) },
      ['1/2/5', '2/2/5', 'i/3/5', 'ii/3/5', 'iii/3/5'],
    ],
    [
      'fields it does not number (a date, an ordinal) as stored beside one it does',
      { body: pages(3), footer: line(complex('DATE \\@ "yyyy"', '2019'), text(' '), simple('PAGE \\* Ordinal', '1st'), text(' '), complex('PAGE', '1')) },
      ['2019 1st 1', '2019 1st 2', '2019 1st 3'],
    ],
  ])('%s', async (_label, fixture, expected) => {
    expect((await laidOut(fixture, whole)).footers).toEqual(expected)
    const cut = await laidOut(fixture, inPieces)
    expect(cut.count).toBeGreaterThan(1)
    expect(cut.footers).toEqual(expected)
  })

  it('a field in the body shows the page it stands on', async () => {
    const body = [1, 2, 3].map((n) => line(text('On page '), complex('PAGE', '1'), n < 3 ? `<w:r>${pageBreak}</w:r>` : '')).join('')
    for (const pieces of [whole, inPieces]) expect((await laidOut({ body }, pieces)).bodies).toEqual(['On page 1', 'On page 2', 'On page 3'])
  })

  it('a document cut short shows its pages\' own numbers and the count as stored', async () => {
    const budget = new PreviewBudget()
    const { doc, footers } = await laidOut({ body: pages(6), footer: pageOf(complex) }, inPieces, budget, 1)
    expect(footers.length).toBeGreaterThan(0)
    expect(footers.length).toBeLessThan(6)
    expect(footers).toEqual(footers.map((_, i) => `page ${i + 1} of 9`))
    while (budget.room('element') > 0) budget.require('element', budget.room('element'))
    await expect(doc.more!()).rejects.toThrow(/PREVIEW_TOO_LARGE/)
  })
})

describe('page numbers in each format', () => {
  it.each<[string, [number, string][]]>([
    ['decimal', [[1, '1'], [0, '0'], [42, '42']]],
    ['upperRoman', [[4, 'IV'], [9, 'IX'], [14, 'XIV'], [1999, 'MCMXCIX'], [0, '0'], [2_000_000_000, '2000000000']]],
    ['lowerRoman', [[3, 'iii'], [40, 'xl']]],
    ['upperLetter', [[1, 'A'], [26, 'Z'], [27, 'AA'], [28, 'BB'], [53, 'AAA']]],
    ['lowerLetter', [[2, 'b'], [52, 'zz'], [0, '0'], [2_000_000_000, '2000000000']]],
  ])('%s', (format, cases) => {
    for (const [n, shown] of cases) expect(formatPageNumber(n, format), `${n}`).toBe(shown)
  })
})
