// The body of a long Word document is cut into pieces as it is scanned:
// what the cut keeps grows with the pieces, never with the elements.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { bodyPieces, pieceXml } from './bodyPieces'

const enc = new TextEncoder()
const dec = new TextDecoder()
const documentOf = (body: string) => enc.encode(`<?xml version="1.0"?><w:document xmlns:w="urn:w"><w:body>${body}<w:sectPr/></w:body></w:document>`)
const limits = { one: 0, first: 4_000, other: 16_000 }

afterEach(() => vi.restoreAllMocks())

describe('the pieces of a long body', () => {
  it.each([
    ['empty paragraphs', '<w:p/>'],
    ['empty paragraphs with white space between', '<w:p/>\n  '],
    ['short paragraphs on lines of their own', '<w:p><w:r><w:t>a</w:t></w:r></w:p>\r\n'],
  ])('%s: each piece a part or two, together the whole body in order', async (_label, element) => {
    const count = 40_000
    const file = documentOf(element.repeat(count))
    const split = (await bodyPieces(file, limits))!
    expect(split.pieces.length).toBeGreaterThan(10)
    for (const piece of split.pieces) expect(piece.parts.length).toBeLessThanOrEqual(2)
    const bodies = split.pieces.map((_, i) => /<w:body>(.*)<w:sectPr\/><\/w:body>/s.exec(dec.decode(pieceXml(split, i)))![1])
    expect(bodies.join('').split('<w:p').length - 1).toBe(count)
  })

  it('stops where its scan lets the thread go once its viewer went away', async () => {
    // Every stretch of the scan takes long enough to let the thread go after it.
    let clock = 0
    vi.spyOn(performance, 'now').mockImplementation(() => (clock += 1_000))
    const closed = new AbortController()
    closed.abort()
    await expect(bodyPieces(documentOf('<w:p/>'.repeat(40_000)), limits, closed.signal)).rejects.toThrow(/abort|closed/i)
  })
})
