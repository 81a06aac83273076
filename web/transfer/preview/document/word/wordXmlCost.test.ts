import { describe, expect, it } from 'vitest'
import { WordDirectionScan } from './wordDirections'
import { pageParts, PropertyCount } from './wordXmlCost'

const enc = new TextEncoder()
const R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
const rels = (...items: string[]) => `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${items.join('')}</Relationships>`

describe('which parts a Word document builds its page from', () => {
  it.each<[string, Record<string, string>, string[]]>([
    ['the default document alone, without relationships', {}, ['word/document.xml']],
    [
      'the main document, headers, footers and notes, resolved from their source folder',
      {
        '_rels/.rels': rels(`<Relationship Id="a" Type="${R}/officeDocument" Target="doc/main.xml"/>`),
        'doc/_rels/main.xml.rels': rels(
          `<Relationship Id="b" Type="${R}/header" Target="header1.xml"/>`,
          `<Relationship Id="c" Type='${R}/footer' Target='../parts/f&amp;1.xml'/>`,
          `<Relationship Id="d" Type="${R}/footnotes" Target="/doc/notes.xml"/>`,
          `<Relationship Id="e" Type="${R}/styles" Target="styles.xml"/>`,
          `<Relationship Id="f" Type="${R}/image" Target="media/header9.xml"/>`,
        ),
      },
      ['word/document.xml', 'doc/main.xml', 'doc/header1.xml', 'parts/f&1.xml', 'doc/notes.xml'],
    ],
    // Strict documents name their types at another address; the last segment decides.
    ['a strict document\'s main part', { '_rels/.rels': rels(`<Relationship Id="a" Type="http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument" Target="word/main.xml"/>`) }, ['word/document.xml', 'word/main.xml']],
  ])('%s', (_label, parts, expected) => {
    const found = pageParts(new Map(Object.entries(parts)))
    for (const name of expected) expect(found).toContain(name)
    expect(found).not.toContain('doc/styles.xml')
    expect(found).not.toContain('doc/media/header9.xml')
  })
})

describe('the properties among a page part\'s elements', () => {
  // p, pPr, jc, pageBreakBefore, sectPr, pgSz, r, rPr, b, t, tbl, tblPr, tr, tc, tcPr, tcW:
  // 8 properties; "w:bCs" in the text is no element; a page break before and
  // section properties start pages, which are page elements.
  const xml = '<w:p><w:pPr><w:jc w:val="center"/><w:pageBreakBefore/><w:sectPr><w:pgSz w:w="11906"/></w:sectPr></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>w:bCs</w:t></w:r></w:p><w:tbl><w:tblPr/><w:tr><w:tc><w:tcPr><w:tcW w:w="1"/></w:tcPr></w:tc></w:tr></w:tbl><w:tabs/>'
  it.each([1, 2, 3, 1000])('counts the same however the part is split (pieces of %i)', (piece) => {
    const count = new PropertyCount()
    const bytes = enc.encode(xml)
    for (let at = 0; at < bytes.length; at += piece) count.push(bytes.subarray(at, at + piece))
    count.end()
    // (tabs: not a property's name here, counted as a page element, which errs high.)
    expect(count.elements).toBe(8)
  })
})

describe('the changes of direction in a Word part\'s text', () => {
  const p = (text: string) => `<w:p><w:r><w:t xml:space="preserve">${text}</w:t></w:r></w:p>`
  it.each<[string, string, number]>([
    ['text in one direction', p('Scene 12, take 3') + p('\u05e1\u05e6\u05e0\u05d4 \u05e9\u05e0\u05d9\u05d4'), 0],
    ['Hebrew and Latin alternating', p('a\u05d0'.repeat(50)), 99],
    ['Hebrew and digits alternating', p('\u05d01'.repeat(50)), 99],
    ['written as character references', p('a&#x5D0;b&#1488;c&amp;'), 4],
    ['in a CDATA section', `<w:p><w:r><w:t><![CDATA[a\u05d0]]b\u05d0]]></w:t></w:r></w:p>`, 3],
    ['each paragraph starting afresh', p('a\u05d0') + p('b\u05d0') + `<w:p><w:pPr/><w:r><w:t>c</w:t></w:r><w:r><w:t>\u05d0</w:t></w:r></w:p>`, 3],
    ['across line breaks between runs', `<w:p>\n<w:r><w:t>a</w:t></w:r>\r\n<w:r><w:t>\u05d0</w:t></w:r>&#10;<w:r><w:t>b</w:t></w:r></w:p>`, 2],
    ['not in attributes', `<w:p w14:paraId="a\u05d0b\u05d0" w:rsidR='\u05d0a'><w:r><w:t>x</w:t></w:r></w:p>`, 0],
  ])('%s', (_label, xml, turns) => {
    for (const piece of [1, 2, 3, 1000]) expect(scanned(xml, piece).turns).toBe(turns)
  })

  // Ten changes of direction, then something that may look like a paragraph's end.
  const ten = 'a\u05d0'.repeat(5) + 'b'
  const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
  it.each<[string, string, number]>([
    ['paragraphs of the main namespace', p(ten).repeat(100), 100 * (10 + 100 / 64)],
    ['paragraphs under another prefix for it, or as the default namespace', `<m:p xmlns:m="${W}"><w:r><w:t>${ten}</w:t></w:r></m:p>`.repeat(50) + `<p xmlns="${W}"><w:r><w:t>${ten}</w:t></w:r></p>`.repeat(50), 100 * (10 + 100 / 64)],
    ['an empty "p" of another namespace after every ten', `<w:p><w:r><w:t>${ten}</w:t></w:r>` + `<x:p xmlns:x="urn:x"/><w:r><w:t>${ten}</w:t></w:r>`.repeat(99) + '</w:p>', 1000 + 1000 ** 2 / 64],
    ['the prefix of the main namespace bound to another one', `<w:p><w:r><w:t>${ten}</w:t></w:r>` + `<w:sdt xmlns:w="urn:x"><w:p/></w:sdt><w:r><w:t>${ten}</w:t></w:r>`.repeat(99) + '</w:p>', 1000 + 1000 ** 2 / 64],
    ['an empty paragraph of the main namespace inside one', `<w:p><w:r><w:t>${ten}</w:t></w:r>` + `<w:r><w:p/><w:t>${ten}</w:t></w:r>`.repeat(99) + '</w:p>', 1000 + 1000 ** 2 / 64],
  ])('charges a paragraph its changes and their square: %s', (_label, xml, cost) => {
    for (const piece of [1, 7, 1000]) expect(scanned(xml, piece).cost).toBeGreaterThanOrEqual(Math.ceil(cost))
    // Within one paragraph's charge of what it should be.
    expect(scanned(xml, 1000).cost).toBeLessThanOrEqual(Math.ceil(cost) + 10 + 100 / 64 + 1)
  })
})

function scanned(xml: string, piece: number): WordDirectionScan {
  const bytes = enc.encode(`<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${xml}</w:body></w:document>`)
  const scan = new WordDirectionScan()
  for (let at = 0; at < bytes.length; at += piece) scan.push(bytes.subarray(at, at + piece))
  return scan
}
