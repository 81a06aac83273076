import { describe, expect, it } from 'vitest'
import { namedStyles, stylesForRenderer } from './stylesForRenderer'

const enc = new TextEncoder()
const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
const style = (id: string, inner = '', attributes = '') => `<w:style w:type="paragraph"${attributes} w:styleId="${id}"><w:name w:val="${id}"/>${inner}<w:rPr><w:b/></w:rPr></w:style>`
const part = (body: string) => enc.encode(`<?xml version="1.0"?><w:document xmlns:w="${W}"><w:body>${body}</w:body></w:document>`)
const p = (pStyle: string) => `<w:p><w:pPr><w:pStyle w:val="${pStyle}"/></w:pPr><w:r><w:t>x</w:t></w:r></w:p>`

// The ids of the styles the renderer is given, in order (null: the part as it stands).
async function given(parts: Uint8Array[], styles: string): Promise<string[] | null> {
  const text = `<?xml version="1.0"?><w:styles xmlns:w="${W}"><w:docDefaults><w:rPrDefault/></w:docDefaults><w:latentStyles><w:lsdException w:name="x"/></w:latentStyles>${styles}</w:styles>`
  const out = stylesForRenderer(enc.encode(text), await namedStyles(parts))
  if (out === null) return null
  const kept = new TextDecoder().decode(out)
  // What is not a style stands as it was.
  expect(kept).toContain('<w:docDefaults><w:rPrDefault/></w:docDefaults><w:latentStyles>')
  return [...kept.matchAll(/styleId=["']([^"']*)/g)].map((m) => m[1])
}

describe('the styles a Word document\'s renderer is given', () => {
  const unused = Array.from({ length: 5 }, (_, i) => style(`Unused${i}`)).join('')
  it.each<[string, Uint8Array[], string, string[] | null]>([
    ['those the body names, not the others', [part(p('Heading1'))], style('Heading1') + unused, ['Heading1']],
    ['the defaults, named or not', [part(p('Heading1'))], style('Normal', '', ' w:default="1"') + style('Plain', '', " w:default='true'") + style('Heading1') + unused, ['Normal', 'Plain', 'Heading1']],
    ['what a named style is based on, and on, and its linked style', [part(p('C'))], style('A') + style('B', '<w:basedOn w:val="A"/>') + style('C', '<w:basedOn w:val="B"/><w:link w:val="CChar"/>') + style('CChar') + unused, ['A', 'B', 'C', 'CChar']],
    ['styles named by runs and tables', [part(`<w:p><w:r><w:rPr><w:rStyle w:val="Strong"/></w:rPr></w:r></w:p><w:tbl><w:tblPr><w:tblStyle w:val='Grid &amp; Co'/></w:tblPr></w:tbl>`)], style('Strong') + style('Grid &amp; Co') + unused, ['Strong', 'Grid &amp; Co']],
    ['styles named by another part (a header, the numbering)', [part(p('Body')), enc.encode(`<w:numbering><w:lvl w:ilvl="0"><w:pStyle w:val="ListHeading"/></w:lvl><w:abstractNum><w:numStyleLink w:val="Outline"/></w:abstractNum></w:numbering>`)], style('ListHeading') + style('Outline') + unused + style('Body'), ['ListHeading', 'Outline', 'Body']],
    ['a style element written empty, or under another prefix', [part(p('Empty'))], `<w:style w:type="paragraph" w:styleId="Empty"/><s:style s:styleId="Other"></s:style>` + style('Kept', '', ' w:default="1"'), ['Empty', 'Kept']],
    ['all of them named: the part as it stands', [part(p('A') + p('B'))], style('A') + style('B'), null],
  ])('%s', async (_label, parts, styles, expected) => {
    expect(await given(parts, styles)).toEqual(expected)
  })

  it('finds a style named across the chunks a long part is read in', async () => {
    const MiB = 1024 * 1024
    const filler = '<w:p><w:r><w:t>é</w:t></w:r></w:p>'
    // The paragraph naming it starts 60 bytes before the first chunk's end,
    // then later by 7 bytes at a time, a two-byte character just before it.
    for (let shift = 0; shift < 63; shift += 7) {
      const before = MiB - 60 + shift - part('').length + '</w:body></w:document>'.length
      const fill = filler.repeat(Math.floor((before - 2) / 36))
      const body = fill + 'x'.repeat(before - 2 - enc.encode(fill).length) + 'é' + p('Late')
      const bytes = part(body)
      expect(new TextDecoder().decode(bytes.subarray(MiB - 60 + shift, MiB - 60 + shift + 5))).toBe('<w:p>')
      expect([...(await namedStyles([bytes]))]).toEqual(['Late'])
    }
  })
})
