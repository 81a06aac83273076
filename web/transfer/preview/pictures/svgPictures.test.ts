// @vitest-environment jsdom
// The engine parses an SVG with its XML parser; this DOM's parser is a
// conforming one (CDATA sections, undefined entities, duplicate attributes).
import { describe, expect, it } from 'vitest'
import { PreviewBudget } from '../budget'
import { probeImage } from './imageHeader'
import { checkImage } from './pictureFile'
import { checkSvg } from './svgPictures'
import { bytes, nestedUseSvg, png } from '../tests/testImages'

const ROOM = new PreviewBudget().room('element')
const asData = (type: string, data: Uint8Array) => `data:${type};base64,${Buffer.from(data).toString('base64')}`
const smallPng = asData('image/png', png(64, 48))
const bigPng = asData('image/png', png(8000, 50000))
const svg = (inner: string, padding = 0) =>
  `<?xml version="1.0" encoding="utf-8" standalone="no"?>\n<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="600" height="480">${' '.repeat(padding)}${inner}</svg>`
const source = (data: Uint8Array) => ({ size: data.length, read: async (start: number, end: number) => data.slice(start, end + 1) })
const verdictOf = async (data: Uint8Array) => checkImage(await probeImage(source(data)), ROOM).verdict

describe('an SVG is read as the engine reads it: only what loads is a picture', () => {
  it.each([
    ['a graph node labelled "data: raw input", with a remote link', svg('<g id="node1" class="node"><title>data: raw input</title><a xlink:href="https://example.org/metadata:1" xlink:title="data: raw input"><text x="5" y="5">data: raw input</text></a></g>')],
    ['plot titles written as comments and text, and a style sheet in CDATA', svg('<metadata><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"/></metadata><defs><style type="text/css"><![CDATA[*{stroke-linejoin: round}]]></style></defs><!-- Metadata: none --><!-- Data: sales 2024 --><text>Data: sales 2024</text>')],
    ['a chart titled "data: sin" and an empty <image>', svg('<image x="10" y="10" width="0" height="0"/><text><tspan font-family="Arial">data: sin</tspan></text>')],
    ['diagram labels as HTML in a <foreignObject>', svg('<foreignObject width="100" height="20"><div xmlns="http://www.w3.org/1999/xhtml" style="display:flex;font-size:12px"><span>data: input</span></div></foreignObject>')],
    ['style sheets imported from relative and remote addresses, which do not load in a picture', svg(`<style>@import url(fonts.css); @import "https://example.com/a.css" screen;\n@import url( 'b.css' );</style><rect/>`)],
    ['remote pictures, which do not load in a picture', svg('<image href="https://example.com/a.png" width="9" height="9"/><image xlink:href="http://example.com/b.png"/><rect style="fill:url(https://example.com/c.png)"/>')],
    ['a small embedded PNG', svg(`<image xlink:href="${smallPng}" width="64" height="48"/>`)],
    ['a small embedded PNG in a style url() and a presentation attribute', svg(`<rect style="fill:url(&quot;${smallPng}&quot;)" filter="url(${smallPng})"/>`)],
    ['a small PNG in the HTML of a <foreignObject>', svg(`<foreignObject><img xmlns="http://www.w3.org/1999/xhtml" src="${smallPng}"/></foreignObject>`)],
    ['an embedded font', svg(`<style>@font-face{font-family:f;src:url(data:font/woff2;base64,d09GMgABAAAA)}</style>`)],
    ['UTF-16 with its byte-order mark', new Uint8Array([0xff, 0xfe, ...Buffer.from(svg('<text>data: é</text>').replace('utf-8', 'utf-16'), 'utf16le')])],
    ['ISO-8859-1 text', Buffer.from(svg('<text>Données: été</text>').replace('utf-8', 'ISO-8859-1'), 'latin1')],
  ])('%s: shown', async (_label, text) => {
    expect(await verdictOf(typeof text === 'string' ? bytes(text) : text)).toBe('allowed')
  })

  it.each([
    ['an 8000 x 50000 data PNG in <image>', 'too-large', svg(`<image href="${bigPng}" width="8000" height="50000"/>`)],
    ['the same in <feImage>, past the first 64 KiB', 'too-large', svg(`<filter id="f"><feImage xlink:href="${bigPng}"/></filter>`, 70_000)],
    ['the same in a style url()', 'too-large', svg(`<rect style="fill:url(&quot;${bigPng}&quot;)"/>`)],
    ['the same in a presentation attribute', 'too-large', svg(`<rect fill="url(${bigPng})"/>`)],
    ['the same in a style sheet, in CDATA', 'too-large', svg(`<style><![CDATA[rect{fill:url(${bigPng})}]]></style>`)],
    ['the same as an HTML picture in a <foreignObject>', 'too-large', svg(`<foreignObject><img xmlns="http://www.w3.org/1999/xhtml" src="${bigPng}"/></foreignObject>`)],
    ['the same as an HTML background in a <foreignObject>', 'too-large', svg(`<foreignObject><div xmlns="http://www.w3.org/1999/xhtml" style="background:url('${bigPng}')"/></foreignObject>`)],
    ['a data address spelled with character references and a tab', 'unknown', svg('<a><rect style="fill:url(&#100;a&#9;ta:image/png;base64,AAAA)"/></a>')],
    ['a data address spelled with CSS escapes', 'unknown', svg('<style>rect{fill:url(d\\61ta:image/png;base64,AAAA)}</style>')],
    ['a data address of no picture in an <image>', 'unknown', svg('<image href="data:text/html,hello"/>')],
    ['a picture list in the HTML of a <foreignObject>', 'unknown', svg(`<foreignObject><img xmlns="http://www.w3.org/1999/xhtml" srcset="${smallPng} 1x"/></foreignObject>`)],
    ['a style sheet from a data address', 'unknown', '<?xml-stylesheet type="text/css" href="data:text/css,rect{fill:red}"?>' + svg('<rect/>').replace(/^<\?xml[^>]*>/, '')],
    ['an imported style sheet', 'unknown', svg('<style>@import url(data:text/css,rect{fill:red});</style>')],
    ['the same spelled with CSS escapes, after a comment', 'unknown', svg('<style>@\\69mport/* x */"d\\61ta:text/css,rect{fill:red}";</style>')],
    ['a style sheet imported from its own document', 'unknown', svg('<style>@import url( "#s" );</style>')],
    ['the same by an empty address', 'unknown', svg(`<style>@import '';</style>`)],
    ['an @import whose address cannot be read', 'unknown', svg('<style>@import src("a.css");</style>')],
    ['a <use> of another document', 'unknown', svg(`<use href="data:image/svg+xml,${encodeURIComponent(svg('<rect id="r"/>'))}#r"/>`)],
    ['an <image> of its own document', 'unknown', svg('<rect id="r"/><image href="#r"/>')],
    ['an entity that spells a data address', 'too-large', `<!DOCTYPE svg [<!ENTITY d "${bigPng}">]>` + svg('<image href="&d;"/>').replace(/^<\?xml[^>]*>/, '')],
    ['a parse error', 'unknown', svg('<rect>')],
    ['an undefined entity', 'unknown', svg('<text>&d;</text>')],
    ['an encoding that spells ASCII otherwise', 'unknown', '<?xml version="1.0" encoding="UTF-7"?><svg xmlns="http://www.w3.org/2000/svg"/>'],
    ['UTF-16 declared over 8-bit bytes', 'unknown', '<?xml version="1.0" encoding="UTF-16"?><svg xmlns="http://www.w3.org/2000/svg"/>'],
  ])('%s: %s', async (_label, verdict, text) => {
    expect(await verdictOf(bytes(text))).toBe(verdict)
  })

  it('checks an embedded SVG picture as an SVG, its elements counted with the outer ones', () => {
    const inner = asData('image/svg+xml', bytes(nestedUseSvg(2, 10)))
    expect(checkSvg(bytes(svg(`<image href="${inner}"/>`)), ROOM)).toEqual({ verdict: 'allowed', elements: 2 + 467 })
    expect(checkSvg(bytes(svg(`<image href="${inner}"/>`)), 400).verdict).toBe('too-large')
    const innerBomb = asData('image/svg+xml', bytes(nestedUseSvg(5, 10)))
    expect(checkSvg(bytes(svg(`<rect style="fill:url(${innerBomb})"/>`)), ROOM).verdict).toBe('too-large')
  })
})

describe('an SVG costs the elements the engine builds, each <use> a copy of its target', () => {
  it('counts nested copies: two levels of ten', () => {
    // svg, defs, rect; the first group 1 + 10 x 2; the second 1 + 10 x 22; the last <use> 1 + 221.
    expect(checkSvg(bytes(nestedUseSvg(2, 10)), ROOM)).toEqual({ verdict: 'allowed', elements: 467 })
  })

  it('stops once past the room: five levels of ten in about a kilobyte', () => {
    const bomb = bytes(nestedUseSvg(5, 10))
    expect(bomb.length).toBeLessThan(2048)
    expect(checkSvg(bomb, ROOM).verdict).toBe('too-large')
    expect(checkSvg(bomb, 500_000)).toEqual({ verdict: 'allowed', elements: 3 + 21 + 221 + 2221 + 22221 + 222221 + 222222 })
  })

  it.each([
    ['a <use> of its own group', svg('<g id="a"><rect/><use href="#a"/></g>'), 1 + 3],
    ['two groups using each other', svg('<g id="a"><use href="#b"/></g><g id="b"><use xlink:href="#a"/></g>'), 1 + (2 + 2) + (2 + 2)],
    ['a <use> of itself', svg('<use id="u" href="#u"/>'), 2],
  ])('a <use> on the way to itself builds nothing: %s', (_label, text, elements) => {
    expect(checkSvg(bytes(text), ROOM)).toEqual({ verdict: 'allowed', elements })
  })
})

describe('an SVG costs the text the engine draws, each run by the square of its length', () => {
  const words = (n: number) => 'Scene 12 take 3 '.repeat(Math.ceil(n / 16)).slice(0, n)

  it.each([
    ['one <text> line of 2,000 characters in 2 KB', svg(`<text x="0" y="20">${words(2000)}</text>`)],
    ['the same line along a <textPath>', svg(`<path id="p" d="M0 20H600"/><text><textPath href="#p">${words(2000)}</textPath></text>`)],
    ['a short line drawn by a hundred <use> copies', svg(`<defs><text id="t">${words(400)}</text></defs>${'<use href="#t"/>'.repeat(100)}`)],
  ])('%s: too large', (_label, text) => {
    expect(checkSvg(bytes(text), ROOM).verdict).toBe('too-large')
  })

  it.each([
    ['a graph of 500 labelled nodes', svg(Array.from({ length: 500 }, (_, i) => `<g class="node"><title>n${i}</title><ellipse rx="27" ry="18"/><text text-anchor="middle" x="${i}" y="9" font-family="Times,serif" font-size="14.00">node ${i}</text></g>`).join(''))],
    ['a plot caption of 300 characters', svg(`<text x="0" y="20">${words(300)}</text>`)],
    ['20,000 characters in <tspan>s of 100', svg(`<text x="0" y="20">${Array.from({ length: 200 }, () => `<tspan>${words(100)}</tspan>`).join('')}</text>`)],
    ['a long line in the HTML of a <foreignObject>', svg(`<foreignObject width="600" height="400"><p xmlns="http://www.w3.org/1999/xhtml">${words(20_000)}</p></foreignObject>`)],
  ])('%s: shown', (_label, text) => {
    expect(checkSvg(bytes(text), ROOM).verdict).toBe('allowed')
  })

  it('charges a line by its runs: 300 characters, 80 of them in a <tspan>', () => {
    // svg, text, tspan; runs of 100, 80 and 120 characters.
    const text = svg(`<text>${words(100)}<tspan>${words(80)}</tspan>${words(120)}<title>${words(5000)}</title></text>`)
    expect(checkSvg(bytes(text), ROOM)).toEqual({ verdict: 'allowed', elements: 4 + 125 + 80 + 180 })
  })
})

const illustrator = (entities: string, inner: string) =>
  `<?xml version="1.0" encoding="utf-8"?>
<!-- Generator: Adobe Illustrator 23.0.1, SVG Export Plug-In . SVG Version: 6.00 Build 0)  -->
<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd" [
${entities}
]>
<svg version="1.1" xmlns:x="&ns_extend;" xmlns:i="&ns_ai;" xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 10 10">${inner}</svg>`
const adobeEntities = `\t<!ENTITY ns_extend "http://ns.adobe.com/Extensibility/1.0/">\n\t<!-- the namespaces -->\n\t<!ENTITY ns_ai "http://ns.adobe.com/AdobeIllustrator/10.0/">`

describe('entities an SVG declares', () => {
  it('shows short plain-text entities, as Illustrator writes them, counting the text they add', () => {
    const text = illustrator(adobeEntities, '<g i:extraneous="self"><rect x:note="&ns_ai;" width="4" height="4"/></g>')
    // svg, g, rect; three references of 38, 42 and 42 characters, each character as an element.
    expect(checkSvg(bytes(text), ROOM)).toEqual({ verdict: 'allowed', elements: 3 + 122 })
  })

  it('counts every reference against the room, before the parser expands them', () => {
    const entity = `<!ENTITY ns_extend "${'x'.repeat(256)}"><!ENTITY ns_ai "a">`
    const lines = (n: number) => illustrator(entity, `<text>&ns_extend;</text>`.repeat(n))
    // svg and ten lines; the root's two references and one in each line; each line drawn, 256 * 256 / 80.
    expect(checkSvg(bytes(lines(10)), ROOM)).toEqual({ verdict: 'allowed', elements: 1 + 10 + 257 + 10 * 256 + 10 * 820 })
    const text = lines(Math.ceil(ROOM / 256))
    expect(text.length).toBeLessThan(200_000)
    expect(checkSvg(bytes(text), ROOM).verdict).toBe('too-large')
  })

  it('counts an entity declared twice by its first declaration, which is the one the parser binds', () => {
    const text = illustrator(`<!ENTITY ns_extend "e"><!ENTITY ns_ai "a"><!ENTITY ns_ai "${'x'.repeat(256)}">`, '<text>&ns_ai;</text>')
    const doc = new DOMParser().parseFromString(text, 'image/svg+xml')
    expect(doc.getElementsByTagName('text')[0].textContent).toBe('a')
    // svg and text; the root's two references and the line's, one character each; the line drawn, 1 * 1 / 80.
    expect(checkSvg(bytes(text), ROOM)).toEqual({ verdict: 'allowed', elements: 2 + 3 + 1 })
    // Declared the other way round, each reference to it adds 256.
    const swapped = illustrator(`<!ENTITY ns_extend "e"><!ENTITY ns_ai "${'x'.repeat(256)}"><!ENTITY ns_ai "a">`, '<text>&ns_ai;</text>')
    expect(checkSvg(bytes(swapped), ROOM)).toEqual({ verdict: 'allowed', elements: 2 + 1 + 2 * 256 + 820 })
  })

  it.each([
    ['an external entity', '<!ENTITY ns_extend SYSTEM "extend.xml">'],
    ['a public external entity', '<!ENTITY ns_extend PUBLIC "-//A//EN" "extend.xml">'],
    ['a parameter entity', '<!ENTITY % p "x">'],
    ['an entity naming another', '<!ENTITY ns_ai "a"><!ENTITY ns_extend "&ns_ai;&ns_ai;">'],
    ['an entity naming a parameter entity', '<!ENTITY ns_extend "%p;">'],
    ['an entity of markup', '<!ENTITY ns_extend "<rect/>">'],
    ['an entity of 257 characters', `<!ENTITY ns_extend "${'x'.repeat(257)}">`],
    ['an attribute list', '<!ATTLIST rect fill CDATA "red">'],
    ['an element declaration', '<!ELEMENT rect EMPTY>'],
    ['a processing instruction', '<?x y?>'],
  ])('refuses %s', (_label, declaration) => {
    expect(checkSvg(bytes(illustrator(`${adobeEntities}\n${declaration}`, '<rect/>')), ROOM).verdict).toBe('unknown')
  })

  it('refuses a declaration outside the DOCTYPE', () => {
    const text = illustrator(adobeEntities, '<style><![CDATA[<!ENTITY a "b">]]></style>')
    expect(checkSvg(bytes(text), ROOM).verdict).toBe('unknown')
  })
})

describe('an SVG is known by its root in the SVG namespace, whatever its prefix', () => {
  it.each([
    ['svg', '<svg:svg xmlns:svg="http://www.w3.org/2000/svg" viewBox="0 0 9 9"><svg:style>.a{fill:red}</svg:style><svg:rect class="a"/></svg:svg>'],
    ['ns0', `<?xml version='1.0' encoding='utf-8'?>\n<ns0:svg xmlns:ns0="http://www.w3.org/2000/svg" width="9px"><ns0:defs>\n</ns0:defs><ns0:path d="M0 0"/></ns0:svg>`],
  ])('a root prefixed %s', async (_prefix, text) => {
    expect(checkImage(await probeImage(source(bytes(text))), ROOM)).toEqual({ verdict: 'allowed', elements: 3 })
  })

  it('but not a prefixed root of another namespace', async () => {
    expect(await verdictOf(bytes('<svg:svg xmlns:svg="http://example.com/not-svg"><svg:rect/></svg:svg>'))).toBe('unknown')
  })
})

describe('what an SVG builds, however its names are written', () => {
  it('counts elements whose names are past ASCII', () => {
    const text = svg('<metadata><x:データ xmlns:x="urn:x"><x:élément/></x:データ></metadata><g><rect/></g>')
    expect(checkSvg(bytes(text), ROOM)).toEqual({ verdict: 'allowed', elements: 6 })
  })

  it('finds a <use> target named percent-encoded', () => {
    // svg, the group of one rect, and the <use> with its copy of both.
    const text = svg('<defs><g id="é 1"><rect/></g></defs><use href="#%C3%A9%201"/>')
    expect(checkSvg(bytes(text), ROOM)).toEqual({ verdict: 'allowed', elements: 1 + 1 + 2 + 1 + 2 })
    const bomb = nestedUseSvg(5, 10).replace(/id="g(\d)"/g, 'id="ü$1"').replace(/href="#g(\d)"/g, 'href="#%C3%BC$1"')
    expect(checkSvg(bytes(bomb), ROOM).verdict).toBe('too-large')
  })
})

describe('what filters cost: the pixels they cover, times what each primitive does to a pixel', () => {
  const sized = (width: number, height: number, inner: string) =>
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}">${inner}</svg>`
  const filtered = (primitives: string, rects: number, rect = 'width="100%" height="100%"', filter = '') =>
    sized(1600, 1000, `<filter id="f"${filter}>${primitives}</filter>` + `<rect ${rect} filter="url(#f)"/>`.repeat(rects))
  const kernel = (order: number) => `<feConvolveMatrix order="${order}" kernelMatrix="${Array(order * order).fill(1).join(' ')}"/>`

  it.each([
    ['41 full-size rectangles under turbulence of 10 octaves', filtered('<feTurbulence baseFrequency="0.05" numOctaves="10"/>', 41)],
    ['one full-size rectangle under a convolution of order 45', filtered(kernel(45), 1)],
    ['one full-size rectangle under a dilation of radius 300', filtered('<feMorphology operator="dilate" radius="300"/>', 1)],
    ['ten full-size rectangles blurred in a style attribute', sized(1600, 1000, '<filter id="f"><feGaussianBlur stdDeviation="4"/></filter>' + '<rect width="1600" height="1000" style="fill:red;filter:url(#f)"/>'.repeat(10))],
    ['ten full-size rectangles blurred by a style sheet', sized(1600, 1000, '<style>.b{filter:blur(4px)}</style>' + '<rect class="b" width="1600" height="1000"/>'.repeat(10))],
    // A group's box is taken to be the picture's: 288 elements a copy.
    ['a filtered group of a 200 x 200 picture copied by <use> 100 times', sized(200, 200, '<filter id="f"><feOffset dx="1"/></filter><g id="g" filter="url(#f)"><rect width="9" height="9"/></g>' + '<use href="#g"/>'.repeat(100))],
  ])('refuses %s as too large, before the engine draws it', (_label, text) => {
    expect(checkSvg(bytes(text), ROOM).verdict).toBe('too-large')
  })

  it.each([
    // svg, filter, primitive and rect; the region 120 x 120 px, a blur 2: 144 elements.
    ['a blurred 100 x 100 rectangle', filtered('<feGaussianBlur stdDeviation="4"/>', 1, 'x="10" y="10" width="100" height="100"'), 4 + 144],
    // Its region as the filter says: 100 x 100 px, a simple primitive: 50.
    ['the same, its region the box itself', filtered('<feColorMatrix type="saturate" values="0"/>', 1, 'width="100" height="100"', ' x="0" y="0" width="1" height="1"'), 4 + 50],
    // An icon drawn at its own 24 x 24, half its view box: the circle's box of 40 grown to 48, a shadow over 24 x 24 px.
    ['a 24 x 24 icon with a drop shadow', `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 48 48"><filter id="s"><feDropShadow dx="1" dy="1" stdDeviation="1"/></filter><circle cx="24" cy="24" r="20" filter="url(#s)"/></svg>`, 4 + Math.ceil((2 * 24 * 24) / 200)],
    // A huge picture is drawn to fit the view: 16,000 x 10,000 as 2,560 x 1,600.
    ['a full-size offset of a 16,000 x 10,000 picture, drawn smaller', sized(16_000, 10_000, '<filter id="f" x="0" y="0" width="1" height="1"><feOffset dx="1"/></filter><rect width="16000" height="10000" filter="url(#f)"/>'), 4 + (2560 * 1600) / 200],
  ])('shows %s, counting its filter', (_label, text, elements) => {
    expect(checkSvg(bytes(text), ROOM)).toEqual({ verdict: 'allowed', elements })
  })
})

describe("a filter is charged by the region it filters: the element's box, through its transforms, grown as the filter says", () => {
  const drawing = (width: number, height: number, inner: string, defs = '') =>
    `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="${width}" height="${height}"><defs>${defs}</defs>${inner}</svg>`
  const blur = '<filter id="b"><feGaussianBlur stdDeviation="4"/></filter>'
  // A shadow as drawing programs write it: five primitives, a blur among them (6 a pixel).
  const shadow =
    '<filter id="s" x="-20%" y="-20%" width="140%" height="140%"><feGaussianBlur in="SourceAlpha" stdDeviation="3"/><feOffset dx="2" dy="2" result="offset"/>' +
    '<feFlood flood-opacity="0.5"/><feComposite operator="in" in2="offset"/><feMerge><feMergeNode/><feMergeNode in="SourceGraphic"/></feMerge></filter>'
  // An application icon as a drawing program saves it: a layer moved by a
  // transform, 240 small parts each softened by its own blur of a tenth's margin.
  const icon = drawing(
    128,
    128,
    `<g transform="translate(0,-924.36)">${Array.from({ length: 240 }, (_, i) => `<path filter="url(#i${i})" d="m ${8 + (i % 10) * 11} ${932 + Math.floor(i / 10) * 4} c 2 -3 6 -3 8 0 s 2 4 0 4 h -8 z"/>`).join('')}</g>`,
    Array.from({ length: 240 }, (_, i) => `<filter id="i${i}" x="-0.05" y="-0.05" width="1.1" height="1.1" color-interpolation-filters="sRGB"><feGaussianBlur stdDeviation="0.4"/></filter>`).join(''),
  )

  it.each([
    // svg, defs, layer and 240 of filter, blur and path; each part within 10 x 7
    // user units (its curves' control points), 11 x 7.7 px of blur: one element
    // each, against 198 each as the whole picture.
    ['a 128 px icon of 240 blurred paths in a moved layer', icon, 3 + 240 * 3 + 240 * Math.ceil((11 * 7.7 * 2) / 200)],
    // 60 x 60 grown to 72 x 72, a blur: 52 elements, against 29,860 as the whole picture.
    ['a 1920 x 1080 picture with one blurred 60 x 60 square, placed by a transform', drawing(1920, 1080, '<rect transform="translate(900 500)" width="60" height="60" filter="url(#b)"/>', blur), 5 + 52],
    ['the same square drawn as a path', drawing(1920, 1080, '<path d="M900 500h60v60H900z" filter="url(#b)"/>', blur), 5 + 52],
    // A group's box is its children's, each through its own transform: 100 x 50 grown by 40 % to 140 x 70, six a pixel.
    ['a 1024 x 768 drawing with a drop shadow on a group', drawing(1024, 768, '<g filter="url(#s)"><rect width="40" height="50"/><circle transform="translate(20 0)" cx="60" cy="25" r="20"/></g>', shadow), 13 + (140 * 70 * 6) / 200],
    // Arcs count their ellipse: a circle of radius 30 drawn as two arcs, 72 x 72.
    ['a blurred circle drawn with arcs', drawing(1920, 1080, '<path d="M100 130a30 30 0 1 0 60 0a30 30 0 1 0 -60 0z" filter="url(#b)"/>', blur), 5 + 52],
    // Rotated 45 degrees: the 72 x 72 region stands in a 101.8 x 101.8 box.
    ['a blurred square turned by 45 degrees', drawing(1920, 1080, '<rect transform="rotate(45 960 540)" x="930" y="510" width="60" height="60" filter="url(#b)"/>', blur), 5 + Math.ceil((72 * Math.SQRT2) ** 2 * 2 / 200)],
    // A <use> of a 60 x 60 square moved by 300: its box is the square's.
    ['a blurred copy of a square', drawing(1920, 1080, '<use xlink:href="#q" x="300" filter="url(#b)"/>', blur + '<rect id="q" width="60" height="60"/>'), 6 + 1 + 52],
  ])('shows %s, its filter charged by its own region', (_label, text, elements) => {
    expect(checkSvg(bytes(text), ROOM)).toEqual({ verdict: 'allowed', elements })
  })

  // Each hostile drawing beside its ordinary twin, differing only in data.
  const square = (inner: string, defs = blur) => drawing(1920, 1080, inner, defs)
  const named = (at: string, size: string) =>
    `<filter id="r" x="${at}" y="${at}" width="${size}" height="${size}"/><filter id="f" xlink:href="#r"><feGaussianBlur stdDeviation="4"/></filter>`
  const inUserSpace = (scale: number) =>
    square(`<g transform="scale(${scale})"><path d="M0 0h9v9z" filter="url(#f)"/></g>`, '<filter id="f" filterUnits="userSpaceOnUse" x="0" y="0" width="72" height="72"><feOffset dx="1"/></filter>')
  it.each([
    // 60 x 60 scaled 50 times: 3,600 x 3,600 px of blur.
    ['scaled up fifty times by its group', square('<g transform="scale(1)"><rect width="60" height="60" filter="url(#b)"/></g>'), square('<g transform="scale(50)"><rect width="60" height="60" filter="url(#b)"/></g>')],
    // The region as the filter it names says: a tenth around the box, or a hundred times the box.
    ['under a region taken from the filter it names', square('<rect width="60" height="60" filter="url(#f)"/>', named('-0.1', '1.2')), square('<rect width="60" height="60" filter="url(#f)"/>', named('-50', '100'))],
    // A region of 72 x 72 in user space, drawn as it is or scaled 100 times.
    ['under a region in user space, in a scaled group', inUserSpace(1), inUserSpace(100)],
    ['repeated many times', square('<path d="M0 0h60v60H0z" filter="url(#b)"/>'.repeat(6)), square('<path d="M0 0h60v60H0z" filter="url(#b)"/>'.repeat(600))],
    ['scaled up by its style', square('<path style="fill:red" d="M0 0h9v9z" filter="url(#b)"/>'), square('<path style="transform:scale(60)" d="M0 0h9v9z" filter="url(#b)"/>')],
    ['sized by a style sheet', square('<rect class="big" width="60" height="60" filter="url(#b)"/>', blur + '<style>.big{fill:red}</style>'), square('<rect class="big" width="60" height="60" filter="url(#b)"/>', blur + '<style>.big{width:5000px;height:5000px}</style>')],
  ])('a blurred square %s: shown when its region is small, too large when it is not', (_label, ordinary, hostile) => {
    expect([checkSvg(bytes(ordinary), ROOM).verdict, checkSvg(bytes(hostile), ROOM).verdict]).toEqual(['allowed', 'too-large'])
  })
})
