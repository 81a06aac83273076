// Word packages for the tests: a main document and the parts its pages draw
// on (a footer on every page, notes, settings), stored.
import { writeZip } from './testZip'

export const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
export const R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
export const M = 'http://schemas.openxmlformats.org/officeDocument/2006/math'
const NS = `xmlns:w="${W}" xmlns:r="${R}" xmlns:m="${M}"`
const HEAD = '<?xml version="1.0"?>'

export interface WordFixture {
  /** The body's content, its section breaks included, before the last section's properties. */
  body: string
  /** The last section's properties beyond its footer reference. */
  lastSection?: string
  /** The footer's content, drawn on every page (each section properties written with `footerReference`). */
  footer?: string
  /** The footnotes (`w:footnote` elements). */
  footnotes?: string
}

/** The reference every section makes to the fixture's footer. */
export const footerReference = '<w:footerReference w:type="default" r:id="rIdF"/>'

/** One paragraph of one run of the text, with the run's further content. */
export const wordPara = (text: string, after = '') => `<w:p><w:r><w:t xml:space="preserve">${text}</w:t>${after}</w:r></w:p>`
export const pageBreak = '<w:br w:type="page"/>'

export function wordFile({ body, lastSection = '', footer, footnotes }: WordFixture): Uint8Array {
  const enc = new TextEncoder()
  const stored = (name: string, text: string) => ({ name, data: enc.encode(text), stored: true })
  const rels = (items: string) => `${HEAD}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${items}</Relationships>`
  const link = (id: string, type: string, target: string) => `<Relationship Id="${id}" Type="${R}/${type}" Target="${target}"/>`
  const parts = [
    stored('_rels/.rels', rels(link('rId1', 'officeDocument', 'word/document.xml'))),
    stored('word/_rels/document.xml.rels', rels((footer === undefined ? '' : link('rIdF', 'footer', 'footer1.xml')) + (footnotes === undefined ? '' : link('rIdN', 'footnotes', 'footnotes.xml')))),
    stored('word/document.xml', `${HEAD}<w:document ${NS}><w:body>${body}<w:sectPr>${footer === undefined ? '' : footerReference}${lastSection}</w:sectPr></w:body></w:document>`),
  ]
  if (footer !== undefined) parts.push(stored('word/footer1.xml', `${HEAD}<w:ftr ${NS}>${footer}</w:ftr>`))
  if (footnotes !== undefined) parts.push(stored('word/footnotes.xml', `${HEAD}<w:footnotes ${NS}>${footnotes}</w:footnotes>`))
  return writeZip(parts)
}
