// @vitest-environment jsdom
// Text the Word renderer would drop on its own: text boxes in groups of
// shapes, or with no fallback; a simple field's result; a content control
// around table cells. Each is shown where it stands in the document.
import { crc32, deflateRawSync } from 'node:zlib'
import { beforeAll, describe, expect, it } from 'vitest'
import { writeZip } from '../../tests/testZip'
import { docxDocument } from './renderDocx'
import { writtenOut } from './sandboxDocument'
import { parseStrictZip } from '../../zip/strictZip'
import { rebuiltWith } from '../../zip/rebuildZip'
import { checkZipEntries } from '../../zip/zipContainer'
import { pagePartsForRenderer, xmlForRenderer } from './xmlForRenderer'

const enc = new TextEncoder()
const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
const R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
const NS =
  `xmlns:w="${W}" xmlns:r="${R}" xmlns:v="urn:schemas-microsoft-com:vml" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" ` +
  'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" ' +
  'xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" xmlns:wpg="http://schemas.microsoft.com/office/word/2010/wordprocessingGroup"'
const rels = (items: string) => `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${items}</Relationships>`
const para = (text: string) => `<w:p><w:r><w:t xml:space="preserve">${text}</w:t></w:r></w:p>`

// Deflated, as writers pack the parts.
const packed = (text: string) => new Uint8Array(deflateRawSync(enc.encode(text)))

function word(body: string, footer?: string): Uint8Array {
  const sectPr = footer === undefined ? '' : '<w:sectPr><w:footerReference w:type="default" r:id="rIdF"/></w:sectPr>'
  return writeZip([
    { name: '_rels/.rels', stored: true, data: enc.encode(rels(`<Relationship Id="rId1" Type="${R}/officeDocument" Target="word/document.xml"/>`)) },
    {
      name: 'word/_rels/document.xml.rels',
      stored: true,
      data: enc.encode(rels(footer === undefined ? '' : `<Relationship Id="rIdF" Type="${R}/footer" Target="footer1.xml"/>`)),
    },
    { name: 'word/document.xml', data: packed(`<?xml version="1.0"?><w:document ${NS}><w:body>${body}${sectPr}</w:body></w:document>`) },
    ...(footer === undefined ? [] : [{ name: 'word/footer1.xml', data: packed(`<?xml version="1.0"?><w:ftr ${NS}>${footer}</w:ftr>`) }]),
  ])
}

const xfrm = (x: number, y: number, cx: number, cy: number, children = '') =>
  `<a:xfrm><a:off x="${x}" y="${y}"/><a:ext cx="${cx}" cy="${cy}"/>${children}</a:xfrm>`
const shape = (text: string, x: number, y: number, cx: number, cy: number) =>
  `<wps:wsp><wps:cNvSpPr txBox="1"/><wps:spPr>${xfrm(x, y, cx, cy)}<a:prstGeom prst="rect"/></wps:spPr>` +
  `<wps:txbx><w:txbxContent>${para(text)}</w:txbxContent></wps:txbx><wps:bodyPr/></wps:wsp>`
// As Word writes a group: 2 inches square on the page at 1 inch across, its
// children's frame half as large (so each of their units is two EMU).
const IN = 914400
const group = (kind: 'anchor' | 'inline', ...texts: string[]) => {
  const frame =
    kind === 'anchor'
      ? `<wp:anchor simplePos="0" behindDoc="0" locked="0" layoutInCell="1" allowOverlap="1" relativeHeight="1"><wp:simplePos x="0" y="0"/>` +
        `<wp:positionH relativeFrom="column"><wp:posOffset>${IN}</wp:posOffset></wp:positionH><wp:positionV relativeFrom="paragraph"><wp:posOffset>0</wp:posOffset></wp:positionV>`
      : '<wp:inline>'
  const shapes = texts.map((text, i) => shape(text, 0, (i * IN) / 2, IN, IN / 2)).join('')
  return (
    `<w:r><mc:AlternateContent><mc:Choice Requires="wpg"><w:drawing>${frame}<wp:extent cx="${2 * IN}" cy="${2 * IN}"/><wp:docPr id="1" name="Group 1"/>` +
    `<a:graphic><a:graphicData uri="http://schemas.microsoft.com/office/word/2010/wordprocessingGroup"><wpg:wgp><wpg:cNvGrpSpPr/>` +
    `<wpg:grpSpPr>${xfrm(0, 0, 2 * IN, 2 * IN, `<a:chOff x="0" y="0"/><a:chExt cx="${IN}" cy="${IN}"/>`)}</wpg:grpSpPr>${shapes}</wpg:wgp></a:graphicData></a:graphic>` +
    `</wp:${kind}></w:drawing></mc:Choice><mc:Fallback><w:pict><v:group style="position:absolute;width:144pt;height:144pt" coordsize="1000,1000">` +
    texts.map((text) => `<v:shape style="position:absolute;width:1000;height:500"><v:textbox><w:txbxContent>${para(text)}</w:txbxContent></v:textbox></v:shape>`).join('') +
    `</v:group></w:pict></mc:Fallback></mc:AlternateContent></w:r>`
  )
}
// A group as older writers leave it: VML alone, the same boxes in the same places.
const vmlGroup = (...texts: string[]) =>
  `<w:r><w:pict><v:group style="position:absolute;margin-left:72pt;margin-top:0;width:144pt;height:144pt" coordorigin="0,0" coordsize="1000,1000">` +
  texts.map((text, i) => `<v:shape style="position:absolute;left:0;top:${i * 500};width:1000;height:500"><v:textbox><w:txbxContent>${para(text)}</w:txbxContent></v:textbox></v:shape>`).join('') +
  `</v:group></w:pict></w:r>`
// A text box as some writers leave it: the drawing alone, no fallback.
const bareTextBox = (text: string) =>
  `<w:r><w:drawing><wp:inline><wp:extent cx="${IN}" cy="${IN / 2}"/><wp:docPr id="2" name="Text Box 2"/><a:graphic>` +
  `<a:graphicData uri="http://schemas.microsoft.com/office/word/2010/wordprocessingShape">${shape(text, 0, 0, IN, IN / 2)}</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>`
const cell = (content: string) => `<w:tc><w:tcPr><w:tcW w:w="2000" w:type="dxa"/></w:tcPr>${content}</w:tc>`
const sdt = (content: string) => `<w:sdt><w:sdtPr><w:alias w:val="Loop"/><w:id w:val="5"/></w:sdtPr><w:sdtContent>${content}</w:sdtContent></w:sdt>`

const shown = (doc: string) => new DOMParser().parseFromString(doc, 'text/html').body
const flat = (text: string | null | undefined) => (text ?? '').replace(/\s+/g, ' ').trim()

describe('text the renderer would drop', () => {
  // The renderer measures each shape in a later frame; the test's document lays nothing out.
  beforeAll(() => {
    const proto = SVGElement.prototype as SVGElement & { getBBox?: () => DOMRect }
    proto.getBBox ??= () => ({ x: 0, y: 0, width: 0, height: 0 }) as DOMRect
  })

  it.each<[string, Uint8Array, string[]]>([
    ['text boxes in a group of shapes', word(para('Before') + `<w:p>${group('anchor', 'First box', 'Second box')}</w:p>` + para('After')), ['Before', 'First box', 'Second box', 'After']],
    ['an inline group, with text after it', word(`<w:p>${group('inline', 'Boxed')}</w:p>` + para('After')), ['Boxed', 'After']],
    ['a group\'s text box in the footer', word(para('Body'), `<w:p>${group('anchor', '{TODAY}')}</w:p>`), ['Body', '{TODAY}']],
    ['text boxes in a VML group', word(para('Before') + `<w:p>${vmlGroup('First box', 'Second box')}</w:p>`), ['Before', 'First box', 'Second box']],
    ['a text box with no fallback', word(`<w:p>${bareTextBox('Unfallen')}</w:p>`), ['Unfallen']],
    [
      'a simple field\'s result',
      word('<w:p><w:r><w:t xml:space="preserve">See § </w:t></w:r><w:fldSimple w:instr="REF b1 \\r \\h"><w:r><w:t>5.1.4</w:t></w:r></w:fldSimple><w:r><w:t xml:space="preserve"> here</w:t></w:r></w:p>'),
      ['See § 5.1.4 here'],
    ],
    [
      'content controls around a table\'s cell, row and a cell\'s paragraph',
      word(`<w:tbl><w:tblGrid><w:gridCol w:w="2000"/><w:gridCol w:w="2000"/></w:tblGrid><w:tr>${sdt(cell(para('{#loop}XXX')))}${cell(para('{data}'))}</w:tr>` +
        `${sdt(`<w:tr>${cell(sdt(para('{/}')))}${cell(para('end'))}</w:tr>`)}</w:tbl>`),
      ['{#loop}XXX', '{data}', '{/}', 'end'],
    ],
  ])('%s: shown, in order', async (_label, file, expected) => {
    const body = shown(writtenOut(await docxDocument(file)))
    // The paragraphs' text, a text box's apart from the paragraph it stands in.
    const paragraphs = [...body.querySelectorAll('p')].filter((p) => !p.querySelector('p'))
    expect(paragraphs.map((p) => flat(p.textContent)).filter(Boolean)).toEqual(expected)
  })

  it.each([
    ['a group of shapes', group('anchor', 'First box', 'Second box')],
    ['a VML group', vmlGroup('First box', 'Second box')],
  ])('places the text boxes of %s where they stand in it', async (_label, drawing) => {
    const body = shown(writtenOut(await docxDocument(word(`<w:p>${drawing}</w:p>`))))
    const boxes = [...body.querySelectorAll<HTMLElement>('div[style]')].filter((div) => div.style.position === 'absolute')
    // An inch (72pt) across; the second box an inch down; each 2 by 1 inches.
    expect(boxes.map((box) => [flat(box.textContent), box.style.marginLeft, box.style.marginTop, box.style.width, box.style.height])).toEqual([
      ['First box', '72pt', '0pt', '144pt', '72pt'],
      ['Second box', '72pt', '72pt', '144pt', '72pt'],
    ])
  })

  it('keeps a table cell\'s text in its cell', async () => {
    const body = shown(writtenOut(await docxDocument(word(`<w:tbl><w:tr>${sdt(cell(para('in the cell')))}${cell(para('next'))}</w:tr></w:tbl>`))))
    expect([...body.querySelectorAll('td')].map((td) => flat(td.textContent))).toEqual(['in the cell', 'next'])
  })

  // A long document is built a piece at a time: each piece is rewritten as it is built.
  it('shows a text box in a later piece of a long document', async () => {
    const lines = Array.from({ length: 40 }, (_, i) => para(`line ${i}`)).join('')
    const doc = await docxDocument(word(lines + `<w:p>${group('anchor', 'Late box')}</w:p>`), undefined, { one: 0, first: 600, other: 600 })
    let later = ''
    for (let piece = await doc.more?.(); piece; piece = await doc.more!()) later += piece.textContent
    expect(flat(later)).toContain('Late box')
  })

  // What the part was charged for covers the rewritten one.
  it('never leaves a part with more elements than it had', () => {
    const parts = [group('anchor', 'a', 'b'), group('inline', 'c'), vmlGroup('f', 'g'), bareTextBox('d'), sdt(para('e')), `<w:p><w:fldSimple w:instr="PAGE">${para('1')}</w:fldSimple></w:p>`]
    for (const part of parts) {
      const before = `<w:document ${NS}><w:body><w:p>${part}</w:p></w:body></w:document>`
      const after = xmlForRenderer(before)
      const count = (xml: string) => new DOMParser().parseFromString(xml, 'application/xml').getElementsByTagName('*').length
      expect(after).not.toBeNull()
      expect(count(after!)).toBeLessThanOrEqual(count(before))
    }
  })

  it('hands the renderer an archive whose rewritten part checks out', async () => {
    const chunks: Uint8Array[] = []
    const watchEntry = (name: string) => (name === 'word/document.xml' ? { push: (chunk: Uint8Array) => void chunks.push(chunk.slice()), end: () => {} } : null)
    const { archive, entries } = await checkZipEntries(word(`<w:p>${group('anchor', 'Boxed')}</w:p>`), { copiesTailPerEntry: false, watchEntry })
    const text = Buffer.concat(chunks)
    const rewritten = await pagePartsForRenderer(['word/document.xml', 'word/header1.xml'], (name) => (name === 'word/document.xml' ? text : undefined))
    const parts = parseStrictZip(rebuiltWith(archive, entries, rewritten))
    const part = parts.find((entry) => new TextDecoder().decode(entry.name) === 'word/document.xml')!
    expect(part.method).toBe(0)
    expect([part.crc, part.declaredSize]).toEqual([crc32(part.data), part.data.byteLength])
    expect(new TextDecoder().decode(part.data)).toMatch(/^(?!.*AlternateContent).*Boxed/s)
    expect(parts.map((entry) => new TextDecoder().decode(entry.name)).sort()).toEqual(['_rels/.rels', 'word/_rels/document.xml.rels', 'word/document.xml'])
  })
})
