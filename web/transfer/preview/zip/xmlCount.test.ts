import { describe, expect, it } from 'vitest'
import { png } from '../tests/testImages'
import { XmlPartCount, type XmlPartRule } from './xmlCount'

const enc = new TextEncoder()
const utf16le = (text: string) => new Uint8Array(Buffer.from('\uFEFF' + text, 'utf16le'))

function count(name: string, rule: XmlPartRule, bytes: Uint8Array, piece = bytes.length): { bytes: number; elements: number; isXml: boolean } {
  const part = new XmlPartCount(name, rule)
  for (let at = 0; at < bytes.length; at += piece) part.push(bytes.subarray(at, at + piece))
  part.end()
  return { bytes: part.bytes, elements: part.elements, isXml: part.isXml }
}

const svg = '<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>'
const xml = '<?xml version="1.0"?>\n<!-- <skip> --><a:doc x="<"><p/><p>t</p><_q/><![CDATA[x]]></a:doc>'

describe('XML parts as their readers parse them', () => {
  it.each([1, 2, 5, 1000])('counts the same elements however the part is split (pieces of %i)', (piece) => {
    // a:doc, p, p, _q, and the "skip" inside the comment (erring high).
    expect(count('x.xml', 'markup-first', enc.encode(xml), piece)).toEqual({ bytes: xml.length, elements: 5, isXml: true })
  })

  it.each<[string, string, XmlPartRule, Uint8Array, { bytes: number; elements: number } | null]>([
    ['UTF-16 text counts its markup as UTF-8 does', 'x.xml', 'any-text', utf16le(xml), { bytes: utf16le(xml).length, elements: 5 }],
    ['leading white space and a byte order mark', 'x.xml', 'markup-first', enc.encode('\uFEFF \n\t' + xml), { bytes: xml.length + 6, elements: 5 }],
    ['white space alone counts while it may still come to markup', 'x.xml', 'markup-first', enc.encode(' '.repeat(5000)), { bytes: 5000, elements: 0 }],
    ['a part that begins with other bytes is not XML to a parser that refuses it', 'f.odttf', 'markup-first', enc.encode('x' + xml), null],
    ['a picture is not XML', 'image1.png', 'any-text', png(10, 10), null],
    ['nor is a large one, whatever pieces it comes in', 'image1.png', 'any-text', new Uint8Array([...png(10, 10), ...enc.encode(xml)]), null],
    // An SVG picture is parsed as XML when it is checked and shown.
    ['an SVG picture is XML, though it is a picture', 'image1.svg', 'any-text', enc.encode(svg), { bytes: svg.length, elements: 2 }],
    ['and so to a parser that takes markup first', 'image1.svg', 'markup-first', enc.encode(svg), { bytes: svg.length, elements: 2 }],
    ['a binary part is not XML', 'sheet1.bin', 'any-text', enc.encode(xml), null],
    ['any other text is, wherever its markup starts', 'sheet1.xml', 'any-text', enc.encode('x' + xml), { bytes: xml.length + 1, elements: 5 }],
  ])('%s', (_label, name, rule, bytes, counted) => {
    const result = count(name, rule, bytes, 3)
    expect(result).toEqual(counted ? { ...counted, isXml: true } : { bytes: 0, elements: 0, isXml: false })
  })
})

describe('element names past ASCII', () => {
  it('counts an element whose name begins past ASCII, in UTF-8 and UTF-16', () => {
    const named = '<?xml version="1.0"?><データ><élément/><_x/></データ>'
    expect(count('x.xml', 'markup-first', enc.encode(named), 2)).toMatchObject({ elements: 3, isXml: true })
    expect(count('x.xml', 'any-text', utf16le(named), 2)).toMatchObject({ elements: 3, isXml: true })
  })
})
