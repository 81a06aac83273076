import { describe, expect, it } from 'vitest'
import { declaredObjects } from './pdfObjects'

const enc = new TextEncoder()
const reader = (file: string) => {
  const bytes = enc.encode(file)
  return { size: bytes.length, read: async (start: number, end: number) => bytes.slice(start, end + 1) }
}
const body = '%PDF-1.7\n' + '1 0 obj\n<< /Type /Catalog >>\nendobj\n'.repeat(60)

describe('the object count a PDF declares', () => {
  it.each([
    ['in the trailer before the last startxref', `${body}xref\n0 3\ntrailer\n<< /Size 300103 /Root 1 0 R >>\nstartxref\n9\n%%EOF\n`, 300103],
    ['in the last of several trailers (an updated file)', `${body}trailer\n<< /Size 12 >>\nstartxref\n9\n%%EOF\n${body}trailer\n<< /Size 40 /Prev 9 >>\nstartxref\n20\n%%EOF`, 40],
    // The old trailer lies within the tail: the count is the newer section's, after it.
    ['in a cross-reference stream that updates a file with a trailer', `${body}trailer\n<< /Size 12 >>\nstartxref\n9\n%%EOF\n60 0 obj\n<< /Type /XRef /Size 61 /Prev 9 /W [1 3 1] /Length 5 >>\nstream\n12345\nendstream\nendobj\nstartxref\n${body.length + 41}\n%%EOF\n`, 61],
    ['in a cross-reference stream', `${body}55 0 obj\n<< /Type /XRef /Size 77000 /W [1 3 1] /Length 5 >>\nstream\n/Size 1\nendstream\nendobj\nstartxref\n${body.length}\n%%EOF\n`, 77000],
    ['nowhere (no startxref)', `${body}trailer\n<< /Size 5 >>\n%%EOF`, null],
    ['behind an offset past the file', `${body}startxref\n99999999\n%%EOF`, null],
  ])('%s', async (_label, file, expected) => {
    const { size, read } = reader(file)
    expect(await declaredObjects(size, read)).toBe(expected)
  })
})
