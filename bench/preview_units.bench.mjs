// What one unit of a preview costs the page process in this engine: the
// figures behind the preview budget's unit costs. Run it through the test
// script, alone on the machine:
//   scripts/test.sh bench/preview_units.bench.mjs
// For each unit the page builds it as the viewers do (table cells in the page,
// highlighted spans and elements in a frame's document, nested <use> copies and
// drawn text in an SVG picture, decoded picture pixels, PDF page elements, XML parsed by the
// page's XML parser, Word documents rendered by the Word viewer) at two counts, and reads the page process's peak resident
// memory and how long the page's thread was held. The slope between the two
// counts is the unit's cost: bytes and microseconds per unit.
// Figures are printed and written to artifacts/preview-units.json.
//
// The figures behind the preview budget's unit costs (web/transfer/preview/budget.ts):
//
// What one unit costs the page process: bytes it grows by, and microseconds
// of the page's thread. Measured in this engine with
// bench/preview_units.bench.mjs (the slope of the page's peak growth and of
// its busy time between two counts, on a loaded 8-core machine), rounded up:
// cell 5.2 KB / 66 us, span 3.2 KB / 32 us, element 3.3 KB / 13 us as markup
// and 4.6 KB / 22 us as an SVG <use> copy (the larger is kept), a picture's
// pixel 4 B shown in a frame (5 B in the document viewers: six 25-megapixel
// pictures grew the page by 752 MiB) and 15 B / 0.025 us decoded in the page
// on its own, a drawn canvas pixel 4 B, page element 4.9 KB / 38 us, XML byte
// parsed 18 B / 0.053 us, a character of markup in a frame 14 B / 0.12 us (an
// element's cost through the sanitiser and the frame, 3.4 KB / 16 us, is
// within the element's), a PDF object opened by pdf.js 1.0 KB (100,000
// objects more in a 1,000-page file grew the page by 96 MiB more) and a page
// about as much again (100,000 small pages: 226 MiB, opening a small PDF 69).
// The spreadsheet reader's XML element is not measured apart: its cost shows
// in the whole sheet's figure. Plain text laid out in rows: a Latin character
// 7-20 B, one that changes direction (Hebrew and Latin alternating) 57-124 B,
// so a change of direction is charged 60 B beyond its character's markup.
// In a Markdown note's paragraphs, laid out a paragraph at once: 101 B /
// 17 us a change in paragraphs of 1,000 changes, 538 B / 338 us in one
// paragraph of 20,000 to 120,000 (4.2 s and 38 s; 210 us each at 20,000), on
// a machine loaded 6 times over (a character of markup 0.87 us in the same
// runs).
// An SVG's drawn text is charged as elements by the square of each run's
// length (pictures/svgDrawnText: its time, which grows that way).
//
// A Word document's elements are measured from the file's bytes to the
// frame (the zip check, the renderer's parse and build, the sanitiser, the
// frame's layout), each kind in documents made of it, in three to five runs
// (medians): an empty paragraph (a page element) 4.5 KB, a paragraph's or
// run's property 1.5 KB, a styles element 2.1 KB, less the XML
// bytes charged beside them. Their time is the longest the page's thread
// was held at once (the work runs in several tasks), taken relative to the
// markup element measured in the same runs, since the machine ran 4-7 times
// as many tasks as it has cores, which slowed every figure alike: a page
// element 0.63 of the markup element's, a property 0.18, a styles element
// 0.45. A picture or font part's byte: a 4.7 MB metafile held the page's
// thread 190 ms longer than a 35 KB one in the same document (medians of
// three runs); the growth it adds was within the runs' spread (under 20 MiB),
// so its bytes are charged at what the renderer and the check hold of it at
// once: the part, its data address and the bytes read back from it.
//
// A styles part is given to the renderer with only the styles something
// names (and what they are based on or linked to, and the defaults), and is
// charged as given: 100 pages (2,400 paragraphs) with a styles part of 80,405
// elements (2.8 MB: 4,000 office styles and the latent ones, two of them
// named), the budget's cut taken out, grew the page by 186-210 MiB at its
// peak and held its thread for 423-1,401 ms when given whole (the same pages
// with their two styles: 143-145 MiB, 89-193 ms; most of the difference the
// parse, as what stays is about 20 MiB); given the named styles only, it is
// shown whole within the budget: 117-140 MiB at its peak and 68-416 ms in
// three runs, the same pages with their two styles 133-169 MiB and 68-682 ms
// in the same runs.
//
// A long Word document built a piece at a time, each piece's build given
// back once it is rendered: what the page keeps of a piece as it is laid out
// (the renderer's elements, their inline style and boxes, the text), from two
// documents of tests/e2e/previewLong.test.mjs shown whole with the budget's
// cut taken out: 100 pages of 60 paragraphs in runs of five properties
// (48,405 elements and 1,234,500 characters laid out; its 12.6 MB of XML held
// beside them) grew the page by 349-388 MiB at its peak (two runs; 279-327
// MiB 8 s after the end), a report of 3,000 paragraphs (about 6,200 elements
// and 880,000 characters) by 79 MiB. Less the XML held (3 B a byte), the two
// together give an element 6.3 KB and a character 49 B at the peaks (they
// hold the pieces' garbage not yet collected), 4.9 KB and 57 B from the
// growth 8 s after the end: what the page keeps, which is what is charged.
// The text held to build such a document a piece at a time, with what
// inflating it leaves: 36.4 MB of empty paragraphs (7,000 of them built,
// charged 31 MB) grew the page by 175-217 MiB in five runs, 5 B a byte.
//
// A change of direction in a Word document's text (Hebrew and Latin letters
// alternating, paragraphs of 200 characters) grew the page by 66-225 B and
// took 2-26 us beyond a Latin character (two runs, a machine at a load of
// 40-90); in one paragraph the time grows with the square of its changes:
// 1,000 held the page 94 ms, 4,000 2.8 s, 30,000 past 150 s.
//
// What the spreadsheet package builds in its worker was measured with
// bench/preview_cost.bench.mjs (the page's peak growth for the same grid at
// two or more sizes, a loaded machine): a binary workbook 62-110 B per byte
// of the file (it reads every record, whatever it shows; 11.8 MB grew the
// page by 1.2 GiB), a cell of delimited text 760 B, a cell of an OpenDocument
// sheet 9.6 KB (100 x 100 cells: 151 MiB, 250 x 100: 288 MiB), beyond the XML
// charged for it. A cell of an Office Open XML sheet it reads (the fast
// reader left it) about 3 KB beyond its XML (999 x 100 cells: 382 MiB against
// the fast reader's 156). The fast reader's unparsed rest of a part is held
// twice (unpacked, and as text): 3 B a byte.
import { test } from 'node:test';
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Session, tempHome, artifacts } from '../tests/e2e/support/driver.mjs';
import { pageMemory, pagePid, resetPeak } from '../tests/e2e/support/pageCost.mjs';
import { zip } from '../tests/e2e/support/previewFixtures.mjs';

// Each builder is the body of an async function in the page: it gets `n`,
// builds n units under `root` and resolves once they are laid out and painted.
const paint = 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));';
const frameWith = `async (html) => {
  const f = document.createElement('iframe');
  f.style.cssText = 'position:fixed;inset:0;width:1200px;height:800px;border:0;z-index:99999;background:#fff';
  const loaded = new Promise((r) => f.addEventListener('load', r, { once: true }));
  f.srcdoc = html;
  root.append(f);
  await loaded;
  f.contentDocument.documentElement.getBoundingClientRect();
  f.contentDocument.body.offsetHeight;
}`;

// A canvas `c` of about n pixels drawn on in two colours; `place` runs before
// it is drawn on.
const drawnCanvas = (place = '') => `
      const side = Math.round(Math.sqrt(n));
      const c = document.createElement('canvas');
      c.width = side; c.height = side;${place}
      const g = c.getContext('2d');
      g.fillStyle = '#3a6'; g.fillRect(0, 0, side, side);
      g.fillStyle = '#c33'; g.fillRect(0, 0, side / 2, side / 3);`;

// Text of one long line as the plain text viewer lays it out: wrapped into
// rows of ROW characters, in blocks of BLOCK rows, all of them laid out.
// Latin letters, a change of direction at every character (Hebrew and Latin),
// and a combining mark on every letter. A block's runs of one direction cost
// more the more of them it holds (HARBELLE_BENCH_BLOCK=50 shows it).
const ROW = Number(process.env.HARBELLE_BENCH_ROW || 200);
const BLOCK = Number(process.env.HARBELLE_BENCH_BLOCK || 10);
const rowsOf = (unit) => `
      const rows = (${JSON.stringify(unit)}.repeat(Math.ceil(n / ${unit.length}))).slice(0, n).match(/[^]{1,${ROW}}/g);
      let blocks = '';
      for (let i = 0; i < rows.length; i += ${BLOCK}) blocks += '<pre>' + rows.slice(i, i + ${BLOCK}).join('\\n') + '</pre>';
      await (${frameWith})('<style>pre{font:13px/20px monospace;white-space:pre;margin:0}</style>' + blocks);`;
const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const xmlHead = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';

// A Word document of the given body and styles parts, as base64. Stored, so
// that the zip check's packing ratio never refuses it.
function wordFile(body, styles = '') {
  const part = (name, text) => ({ name, data: Buffer.from(text) });
  return zip([
    part('[Content_Types].xml', `${xmlHead}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/></Types>`),
    part('_rels/.rels', `${xmlHead}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`),
    part('word/_rels/document.xml.rels', `${xmlHead}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/styles" Target="styles.xml"/></Relationships>`),
    part('word/document.xml', `${xmlHead}<w:document xmlns:w="${W}"><w:body>${body}<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr></w:body></w:document>`),
    part('word/styles.xml', `${xmlHead}<w:styles xmlns:w="${W}"><w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val="22"/></w:rPr></w:rPrDefault></w:docDefaults><w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>${styles}</w:styles>`),
  ]).toString('base64');
}

// A paragraph as word processors write one: 7 elements.
const wordParagraph = (i) => `<w:p><w:pPr><w:spacing w:after="120"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">Scene ${i}, take 3</w:t></w:r></w:p>`;
// A paragraph whose paragraph and run hold 30 properties, as office suites
// write them (33 elements: p, r and t build page elements).
const wordPropertyParagraph = (i) => '<w:p><w:pPr><w:pStyle w:val="Normal"/><w:keepNext/><w:widowControl/><w:spacing w:before="0" w:after="120" w:line="276" w:lineRule="auto"/><w:ind w:left="0" w:right="0" w:hanging="0"/><w:jc w:val="left"/><w:outlineLvl w:val="9"/><w:rPr><w:b/></w:rPr></w:pPr>' +
  `<w:r><w:rPr><w:rFonts w:ascii="Liberation Serif" w:hAnsi="Liberation Serif"/><w:b/><w:bCs/><w:i/><w:iCs/><w:caps w:val="false"/><w:smallCaps w:val="false"/><w:strike w:val="false"/><w:dstrike w:val="false"/><w:color w:val="000000"/><w:spacing w:val="0"/><w:kern w:val="2"/><w:sz w:val="24"/><w:szCs w:val="24"/><w:highlight w:val="none"/><w:u w:val="none"/><w:shd w:fill="auto" w:val="clear"/><w:vertAlign w:val="baseline"/><w:lang w:val="en-GB" w:eastAsia="zh-CN" w:bidi="hi-IN"/></w:rPr><w:t>Scene ${i}</w:t></w:r></w:p>`;
// A paragraph style as word processors write one: 8 elements.
const wordStyle = (i) => `<w:style w:type="paragraph" w:customStyle="1" w:styleId="S${i}"><w:name w:val="Style ${i}"/><w:basedOn w:val="Normal"/><w:pPr><w:spacing w:after="${i % 200}"/></w:pPr><w:rPr><w:b/><w:sz w:val="${20 + (i % 9)}"/></w:rPr></w:style>`;
// n characters of `unit` repeated, in paragraphs of `length`.
const wordText = (unit, n, length) => {
  const line = unit.repeat(Math.ceil(length / unit.length)).slice(0, length);
  return `<w:p><w:r><w:t xml:space="preserve">${line}</w:t></w:r></w:p>`.repeat(Math.max(1, Math.round(n / length)));
};
// A Word document's elements, from its bytes to the frame the Word viewer shows.
const wordDocumentBuild = `await (${frameWith})(await window.__harbellePreviewProbe.wordDocument(window.__setup));`;

// An SVG picture of the given body (an expression of n), decoded and drawn;
// line(k) is k characters of words.
const svgText = (body) => `
      const line = (k) => 'abcdefghij '.repeat(Math.ceil(k / 11)).slice(0, k);
      const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="400" height="400">' + ${body()} + '</svg>';
      const img = new Image();
      img.style.cssText = 'position:fixed;inset:0;z-index:99999;width:400px;height:400px';
      img.src = 'data:image/svg+xml,' + encodeURIComponent(svg);
      root.append(img);
      await img.decode().catch(() => {});`;

// An SVG picture of n / 160,000 rectangles of 400 x 400, each filtered by
// `primitives` over its own box, decoded and drawn.
const svgFiltered = (primitives) => svgText(() => `'<filter id="f" x="0" y="0" width="1" height="1">${primitives}</filter>' + Array.from({ length: n / 160000 }, (_, i) => '<rect width="400" height="400" fill="#' + (100 + i * 37 % 900) + '" filter="url(#f)"/>').join('')`);

const units = {
  cell: {
    counts: [10_000, 60_000],
    build: `
      const t = document.createElement('table');
      t.style.cssText = 'position:fixed;inset:0;z-index:99999;background:#fff';
      const body = t.createTBody();
      for (let r = 0; r < n / 100; r++) {
        const row = body.insertRow();
        for (let c = 0; c < 100; c++) { const td = row.insertCell(); td.className = 'max-w-[20rem] truncate border-r border-b px-3 py-1'; td.textContent = 'abcdefgh'; }
      }
      root.append(t);
      t.offsetHeight;`,
  },
  span: {
    counts: [20_000, 120_000],
    build: `await (${frameWith})('<pre><code>[' + '<span class="hljs-number">1</span>,'.repeat(n) + ']</code></pre>');`,
  },
  element: {
    counts: [20_000, 120_000],
    build: `await (${frameWith})('<div>' + '<p>a</p>'.repeat(n) + '</div>');`,
  },
  // An element of a text preview's markup on its whole way: parsed and
  // written out again by the sanitiser (a document of the page's parser), then
  // parsed and laid out by the frame.
  sanitisedElement: {
    counts: [20_000, 120_000],
    build: `
      const markup = '<div>' + '<p>a</p>'.repeat(n) + '</div>';
      const clean = new DOMParser().parseFromString(markup, 'text/html').body.innerHTML;
      await (${frameWith})(clean);`,
  },
  // A cell of a wide table in a frame's document (raw HTML in a Markdown note), rows of 1,000.
  tableCell: {
    counts: [10_000, 60_000],
    build: `await (${frameWith})('<table>' + ('<tr>' + '<td>1</td>'.repeat(1000) + '</tr>').repeat(n / 1000) + '</table>');`,
  },
  // A slot of a table's grid that no cell of its own fills: a row of 100
  // cells whose first spans n / 100 rows the table does not have (the engine
  // builds the grid the spans ask for).
  gridSlot: {
    counts: [1_000_000, 6_000_000],
    build: `await (${frameWith})('<table><tr><td rowspan="' + n / 100 + '">a</td>' + '<td>b</td>'.repeat(99) + '</tr></table>');`,
  },
  // A character of markup: text in a frame's document, in paragraphs of 1,000.
  markupByte: {
    counts: [4_000_000, 24_000_000],
    build: `await (${frameWith})(('<p>' + 'abcdefghij '.repeat(90) + '</p>').repeat(Math.round(n / 997)));`,
  },
  // A change of direction in a Markdown note's text, laid out a paragraph at
  // once (a Hebrew letter and a Latin letter in turn): in paragraphs of 1,000
  // characters, and in one paragraph.
  documentDirectionChange: {
    counts: [20_000, 120_000],
    build: `await (${frameWith})(('<p>' + 'a\u05d0'.repeat(500) + '</p>').repeat(n / 1000));`,
  },
  documentDirectionChangeOneParagraph: {
    counts: [20_000, 120_000],
    build: `await (${frameWith})('<p>' + 'a\u05d0'.repeat(n / 2) + '</p>');`,
  },
  latinChar: { counts: [200_000, 1_200_000], build: rowsOf('abcdefghij') },
  bidiChar: { counts: [20_000, 120_000], build: rowsOf('a\u05d0') },
  combiningChar: { counts: [50_000, 300_000], build: rowsOf('e\u0301') },
  // A <use> copy in an SVG picture: one <use> of a group of ten <use>s of a
  // rectangle, repeated, so the engine builds n copies of the rectangle.
  svgCopy: {
    counts: [10_000, 60_000],
    build: `
      const groups = n / 10;
      const svg = '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="400" height="400">' +
        '<defs><rect id="r" width="4" height="4" fill="red"/><g id="g">' + '<use xlink:href="#r"/>'.repeat(10) + '</g></defs>' +
        '<use xlink:href="#g"/>'.repeat(groups) + '</svg>';
      const img = new Image();
      img.style.cssText = 'position:fixed;inset:0;z-index:99999;width:400px;height:400px';
      img.src = 'data:image/svg+xml,' + encodeURIComponent(svg);
      root.append(img);
      await img.decode().catch(() => {});`,
  },
  // A character an entity reference adds to an SVG picture, where it costs
  // the most: drawn as text, one reference of a 100-character entity in each
  // <text> line (a single line of thousands of characters costs far more
  // again, entity or not).
  svgEntityChar: {
    counts: [4_000, 24_000],
    build: `
      const word = 'abcdefghij '.repeat(10).slice(0, 100);
      let lines = '';
      for (let i = 0; i < n / 100; i++) lines += '<text x="0" y="' + (i % 400) + '">&e;</text>';
      const svg = '<!DOCTYPE svg [<!ENTITY e "' + word + '">]><svg xmlns="http://www.w3.org/2000/svg" width="400" height="400">' + lines + '</svg>';
      window.__keep = new DOMParser().parseFromString(svg, 'image/svg+xml');
      const img = new Image();
      img.style.cssText = 'position:fixed;inset:0;z-index:99999;width:400px;height:400px';
      img.src = 'data:image/svg+xml,' + encodeURIComponent(svg);
      root.append(img);
      await img.decode().catch(() => {});`,
  },
  // Drawn text of an SVG picture, n characters: one <text> line (its cost
  // grows faster than its length), the same line in <tspan>s of 100, along a
  // <textPath>, and <text> lines of 100 each. Their times at the two counts,
  // not the slope, are the figures.
  svgTextLine: { counts: [1_000, 4_000], build: svgText(() => `'<text x="0" y="20">' + line(n) + '</text>'`) },
  svgTextSpans: {
    counts: [4_000, 24_000],
    build: svgText(() => `'<text x="0" y="20">' + Array.from({ length: n / 100 }, () => '<tspan>' + line(100) + '</tspan>').join('') + '</text>'`),
  },
  svgTextPath: {
    counts: [1_000, 4_000],
    build: svgText(() => `'<path id="p" d="M0 20 H400"/><text><textPath href="#p">' + line(n) + '</textPath></text>'`),
  },
  svgTextLines: {
    counts: [4_000, 24_000],
    build: svgText(() => `Array.from({ length: n / 100 }, (_, i) => '<text x="0" y="' + (i % 400) + '">' + line(100) + '</text>').join('')`),
  },
  svgForeignText: {
    counts: [4_000, 24_000],
    build: svgText(() => `'<foreignObject width="400" height="400"><p xmlns="http://www.w3.org/1999/xhtml">' + line(n) + '</p></foreignObject>'`),
  },
  // A filtered pixel of an SVG picture: n pixels of 400 x 400 rectangles,
  // each filtered over its own box by one primitive (turbulence of 10
  // octaves, a convolution of order 9, a dilation of radius 10).
  svgFilterPixel: { counts: [320_000, 1_920_000], build: svgFiltered('<feColorMatrix type="saturate" values="0.3"/>') },
  svgBlurPixel: { counts: [320_000, 1_920_000], build: svgFiltered('<feGaussianBlur stdDeviation="10"/>') },
  svgTurbulencePixel: { counts: [320_000, 1_920_000], build: svgFiltered('<feTurbulence baseFrequency="0.05" numOctaves="10"/>') },
  svgConvolvePixel: { counts: [320_000, 1_920_000], build: svgFiltered(`<feConvolveMatrix order="9" kernelMatrix="${Array(81).fill(1).join(' ')}"/>`) },
  svgMorphologyPixel: { counts: [320_000, 1_920_000], build: svgFiltered('<feMorphology operator="dilate" radius="10"/>') },
  svgLightingPixel: { counts: [320_000, 1_920_000], build: svgFiltered('<feDiffuseLighting surfaceScale="5"><feDistantLight azimuth="45" elevation="60"/></feDiffuseLighting>') },
  // A decoded picture's pixels, shown 4 px wide in a frame's document as the
  // document viewers show pictures; the picture is encoded before the count starts.
  pixel: {
    counts: [4_000_000, 24_000_000],
    setup: `${drawnCanvas()}
      window.__setup = '<p>picture</p><img width="4" height="4" src="' + c.toDataURL('image/png') + '">';
      c.width = c.height = 0;`,
    build: `
      await (${frameWith})(window.__setup);
      const img = window.__root.querySelector('iframe').contentDocument.querySelector('img');
      await new Promise((r) => (img.complete ? r() : img.addEventListener('load', r, { once: true })));`,
  },
  // A canvas drawn on, as a PDF page is rendered.
  canvasPixel: {
    counts: [4_000_000, 24_000_000],
    build: drawnCanvas(`
      c.style.cssText = 'position:fixed;left:0;top:0;z-index:99999;width:600px;height:600px';
      root.append(c);`),
  },
  page: {
    counts: [2_000, 12_000],
    build: `
      const list = document.createElement('div');
      list.style.cssText = 'position:fixed;inset:0;overflow:auto;z-index:99999;background:#fff';
      for (let i = 0; i < n; i++) {
        const p = document.createElement('div');
        p.className = 'mx-auto my-3';
        p.style.cssText = 'width:595px;height:842px';
        p.append(document.createElement('canvas'));
        list.append(p);
      }
      root.append(list);
      list.offsetHeight;`,
  },
  // An element of a Word document's body: empty paragraphs, each of which
  // becomes a page element, and paragraphs as word processors write them.
  wordEmptyParagraph: {
    counts: [10_000, 60_000],
    file: (n) => wordFile('<w:p/>'.repeat(n)),
    build: wordDocumentBuild,
  },
  wordParagraphElement: {
    counts: [14_000, 84_000],
    file: (n) => wordFile(Array.from({ length: n / 7 }, (_, i) => wordParagraph(i)).join('')),
    build: wordDocumentBuild,
  },
  // A property of a paragraph or a run (the paragraph's three page elements ride along).
  wordPropertyElement: {
    counts: [16_500, 99_000],
    file: (n) => wordFile(Array.from({ length: n / 33 }, (_, i) => wordPropertyParagraph(i)).join('')),
    build: wordDocumentBuild,
  },
  // An element of a Word document's styles part (styles become rules of the frame's style sheet).
  wordStyleElement: {
    counts: [8_000, 48_000],
    file: (n) => wordFile(wordParagraph(0), Array.from({ length: n / 8 }, (_, i) => wordStyle(i)).join('')),
    build: wordDocumentBuild,
  },
  // A character of a Word document's text, in paragraphs of 200: Latin
  // letters, Hebrew and Latin letters alternating (a change of direction at
  // each), Hebrew letters and digits alternating (the same), and Hebrew and
  // Latin alternating in one paragraph of them all. A change's cost is the
  // slope of the mixed text less the Latin's.
  wordLatinChar: {
    counts: [100_000, 600_000],
    file: (n) => wordFile(wordText('abcdefghij', n, 200)),
    build: wordDocumentBuild,
  },
  wordBidiChar: {
    counts: [20_000, 120_000],
    file: (n) => wordFile(wordText('a\u05d0', n, 200)),
    build: wordDocumentBuild,
  },
  wordDigitBidiChar: {
    counts: [20_000, 120_000],
    file: (n) => wordFile(wordText('\u05d01', n, 200)),
    build: wordDocumentBuild,
  },
  // Its cost grows faster than its length: 30,000 held the page past 150 s.
  wordBidiParagraphChar: {
    counts: [1_000, 4_000],
    file: (n) => wordFile(wordText('a\u05d0', n, n)),
    build: wordDocumentBuild,
  },
  xmlByte: {
    counts: [4_000_000, 24_000_000],
    build: `
      const para = '<w:p><w:r><w:t>Scene 12, take 3</w:t></w:r></w:p>';
      const head = '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>';
      const xml = head + para.repeat(Math.round(n / para.length)) + '</w:body></w:document>';
      window.__keep = new DOMParser().parseFromString(xml, 'application/xml');`,
  },
};

async function measure(s, driverPid, name, n) {
  await s.eval(`(window.__root?.remove(), window.__keep = null, window.__startedAt = undefined, window.__setup = null, true)`);
  if (units[name].setup) await s.run(`const n = ${n}; ${units[name].setup}; done(true)`);
  if (units[name].file) await s.run(`window.__setup = ${JSON.stringify(units[name].file(n))}; done(true)`);
  await s.run(paint + 'done(true)');
  const pid = pagePid(driverPid);
  resetPeak(pid);
  const before = pageMemory(pid);
  // Besides the whole time, a 10 ms timer notes the longest time the thread
  // was held at once: what one step of a build in several tasks costs.
  const { ms, heldMs } = await s.run(`
    const root = window.__root = document.createElement('div');
    document.body.append(root);
    const n = ${n};
    let last = performance.now(), held = 0;
    const timer = setInterval(() => { const now = performance.now(); held = Math.max(held, now - last - 10); last = now; }, 10);
    const t0 = performance.now();
    ${units[name].build}
    ${paint}
    const ms = performance.now() - t0;
    clearInterval(timer);
    held = Math.max(held, performance.now() - last - 10);
    done({ ms, heldMs: held });`);
  const after = pageMemory(pid);
  return { n, growthKiB: Math.round((after.peak - before.rss) * 1024), ms, heldMs: Math.round(heldMs) };
}

test('preview unit costs', { timeout: 600000 }, async () => {
  const figures = {};
  for (const name of (process.env.HARBELLE_BENCH_ONLY?.split(',') ?? Object.keys(units))) {
    const s = await Session.start({ env: tempHome() });
    try {
      await s.waitFor(`document.readyState === 'complete'`, 20000);
      const driverPid = s.driver.pid;
      // A first small run warms the code paths up, so the two counts compare builds alone.
      await measure(s, driverPid, name, units[name].counts[0] / 10);
      const low = await measure(s, driverPid, name, units[name].counts[0]);
      const high = await measure(s, driverPid, name, units[name].counts[1]);
      const dn = high.n - low.n;
      figures[name] = {
        low, high,
        bytesPerUnit: Math.round(((high.growthKiB - low.growthKiB) * 1024) / dn),
        microsPerUnit: Number((((high.ms - low.ms) * 1000) / dn).toFixed(3)),
        heldMicrosPerUnit: Number((((high.heldMs - low.heldMs) * 1000) / dn).toFixed(3)),
      };
      console.log(name, JSON.stringify(figures[name]));
    } finally {
      await s.stop();
    }
  }
  console.log(JSON.stringify(figures, null, 2));
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, 'preview-units.json'), JSON.stringify(figures, null, 2));
});
