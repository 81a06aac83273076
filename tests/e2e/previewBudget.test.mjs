// What a preview costs the page, in the real window: an ordinary 1,000 x 100
// sheet, a 262 KB JSON array of numbers and a 1.7 KB SVG whose nested <use>s
// copy one rectangle 100,000 times. Each must leave the page process within
// 200 MiB of growth beyond the viewer (the dialog first shows a small file of
// the same kind and goes on from it), and the page's thread must never be held
// for a second: a timer in the page notes the longest gap between its ticks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { repoRoot } from './support/driver.mjs';
import { changelog, nestedUse } from './support/previewFixtures.mjs';
import { closePreview, darkShare as darkShareOf, frameMarkup, openPreview, paint, steadyCostOf, withPreviews } from './support/previewDialog.mjs';

const xlsx = await import(`${repoRoot}/web/node_modules/@e965/xlsx/xlsx.mjs`);
const GROWTH_MIB = 200;
const GAP_MS = 1000;

function sheet() {
  const rows = Array.from({ length: 1000 }, (_, r) => Array.from({ length: 100 }, (_, c) => `r${String(r + 1).padStart(4, '0')}c${String(c + 1).padStart(2, '0')}`.slice(0, 8)));
  rows[0][0] = 'topleft!';
  rows[999][99] = 'farright';
  const book = xlsx.utils.book_new();
  xlsx.utils.book_append_sheet(book, xlsx.utils.aoa_to_sheet(rows), 'Grid');
  return Buffer.from(xlsx.write(book, { type: 'buffer', bookType: 'xlsx' }));
}

const numbers = '[' + '1,'.repeat(130_999) + '1]';

const files = [
  { name: 'a-grid.xlsx', bytes: sheet(), mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' },
  { name: 'b-numbers.json', bytes: Buffer.from(numbers), mimeType: 'application/json' },
  { name: 'c-copies.svg', bytes: Buffer.from(nestedUse()), mimeType: 'image/svg+xml' },
];
const small = [
  { name: 'd-small.xlsx', bytes: Buffer.from(xlsx.write(Object.assign(xlsx.utils.book_new(), { SheetNames: ['S'], Sheets: { S: xlsx.utils.aoa_to_sheet([['a', 1]]) } }), { type: 'buffer', bookType: 'xlsx' })), mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' },
  { name: 'e-small.json', bytes: Buffer.from('[1, 2]'), mimeType: 'application/json' },
  { name: 'f-small.svg', bytes: Buffer.from(nestedUse(1, 2)), mimeType: 'image/svg+xml' },
];

const failure = `(document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null)`;
// The frame's document: as laid out, for a long one the page appends to in
// slices (once it has done so), else as it was given.
const frameText = frameMarkup;

// What `step` costs the page after `start` (which shows a small file of the
// kind first): its peak growth and the longest time its thread was held, each
// within its bound. Resolves to what `step` did.
async function withinBudget(s, pid, label, start, step) {
  await start();
  const { result, before, peak, gap } = await steadyCostOf(s, pid, step, { bound: GAP_MS, start });
  console.log(`${label}: ${result}; page process ${before.toFixed(0)} -> peak ${peak.toFixed(0)} MiB; longest gap ${gap.toFixed(0)} ms`);
  assert.ok(peak - before < GROWTH_MIB, `${label}: the page grew from ${before.toFixed(0)} to a peak of ${peak.toFixed(0)} MiB`);
  assert.ok(gap < GAP_MS, `${label}: the page's thread was held for ${gap.toFixed(0)} ms`);
  return result;
}

test('previews stay within their budget: bounded growth, a page that keeps answering', { timeout: 300000 }, async () => {
  await withPreviews([...files, ...small], async (s, pid) => {
    const frameHas = (text) => `${frameText}.includes(${JSON.stringify(text)})`;
    const sheetHas = (text) => `(document.querySelector('[data-hb-sheet]')?.textContent ?? '').includes(${JSON.stringify(text)})`;

    // Shows `first` (a small file of the kind), then goes on to `name`: waits
    // for `shown` (or a failure), and checks growth and the longest gap meanwhile.
    const measured = async (first, name, shown, then = async () => {}) => {
      const start = async () => {
        await openPreview(s, first);
        await s.waitFor(`document.querySelector('[data-hb-preview-loading]') === null`, 30000);
        assert.equal(await s.eval(failure), null, first);
      };
      const result = await withinBudget(s, pid, name, start, async () => {
        await openPreview(s, name);
        const result = await s.waitFor(`(${shown}) ? 'shown' : ${failure}`, 60000);
        await then();
        return result;
      });
      await closePreview(s);
      return result;
    };

    // The sheet shows, and every cell can be reached: the far corner after scrolling there.
    const sheetResult = await measured('d-small.xlsx', 'a-grid.xlsx', sheetHas('topleft!'), async () => {
      await s.eval(`(() => { const v = document.querySelector('[data-hb-sheet-grid]'); v.scrollTop = v.scrollHeight; v.scrollLeft = v.scrollWidth; v.dispatchEvent(new Event('scroll')); return true })()`);
      await s.waitFor(sheetHas('farright'), 20000);
    });
    assert.equal(sheetResult, 'shown');

    // The JSON shows, highlighted or plain with the note.
    assert.equal(await measured('e-small.json', 'b-numbers.json', `${frameHas('1,1,1')} || ${frameHas('<span class="hljs-number">1</span>')}`), 'shown');

    // The nested copies are past the budget: "too large", never built.
    assert.equal(await measured('f-small.svg', 'c-copies.svg', 'false'), 'too-large');
  });
});

// A Word document whose styles part holds 30,000 elements (as large templates
// carry) shows, within the same bounds: styles are parsed into style rules,
// not built as page elements.
test('a Word document with a heavy styles part shows within the budget', { timeout: 300000 }, async () => {
  const { zip } = await import('./support/previewFixtures.mjs');
  const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
  const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
  const head = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';
  const part = (name, text) => ({ name, data: Buffer.from(text), deflate: true });
  const wordFile = (text, styles) => zip([
    part('[Content_Types].xml', `${head}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/></Types>`),
    part('_rels/.rels', `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`),
    part('word/_rels/document.xml.rels', `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/styles" Target="styles.xml"/></Relationships>`),
    part('word/document.xml', `${head}<w:document xmlns:w="${W}"><w:body><w:p><w:pPr><w:pStyle w:val="S7"/></w:pPr><w:r><w:t>${text}</w:t></w:r></w:p><w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:body></w:document>`),
    part('word/styles.xml', `${head}<w:styles xmlns:w="${W}"><w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>${styles}</w:styles>`),
  ]);
  // 3,750 paragraph styles of 8 elements each.
  const styles = Array.from({ length: 3750 }, (_, i) => `<w:style w:type="paragraph" w:customStyle="1" w:styleId="S${i}"><w:name w:val="Style ${i}"/><w:basedOn w:val="Normal"/><w:pPr><w:spacing w:after="${i % 200}"/></w:pPr><w:rPr><w:b/><w:sz w:val="${20 + (i % 9)}"/></w:rPr></w:style>`).join('');
  const mimeType = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
  const docs = [
    { name: 'a-small.docx', bytes: wordFile('Call sheet', ''), mimeType },
    { name: 'b-styles.docx', bytes: wordFile('Shot list for day two', styles), mimeType },
  ];
  await withPreviews(docs, async (s, pid) => {
    const frameHas = (text) => `${frameText}.includes(${JSON.stringify(text)})`;
    // The viewer first shows a small document, so what is measured is the file's own cost.
    const start = async () => {
      await openPreview(s, 'a-small.docx');
      assert.equal(await s.waitFor(`(${frameHas('Call sheet')}) ? 'shown' : ${failure}`, 60000), 'shown', 'the small document, shown first');
    };
    const result = await withinBudget(s, pid, 'b-styles.docx', start, async () => {
      await openPreview(s, 'b-styles.docx');
      const result = await s.waitFor(`(${frameHas('Shot list for day two')}) ? 'shown' : ${failure}`, 60000);
      for (let i = 0; i < 4; i++) await paint(s);
      return result;
    });
    assert.equal(result, 'shown', 'the document with 30,000 style elements');
  });
});

// A long changelog made of the blocks such files hold (headings, lists of
// links and code, fences, rules), and a short note whose raw table of 1,000
// cells has one cell spanning 65,534 rows. The changelog renders (not plain)
// and the table shows with the span it can have; each within 200 MiB of
// growth and no pause of a second.

test('a long Markdown note renders and a table asking for a huge grid shows, both within their budget', { timeout: 300000 }, async () => {
  const note = changelog(200 * 1024).text;
  const cells = Array.from({ length: 10 }, (_, r) => '<tr>' + Array.from({ length: 100 }, (_, c) => `<td>c${r * 100 + c}</td>`).join('') + '</tr>').join('');
  const table = `# Spans\n\n<table>${cells}<tr><td rowspan="65534">tall</td></tr></table>\n`;
  const mimeType = 'text/markdown';
  const notes = [
    { name: 'a-small.md', bytes: Buffer.from('# Small\n\ntext\n'), mimeType },
    { name: 'b-changelog.md', bytes: Buffer.from(note), mimeType },
    { name: 'c-spans.md', bytes: Buffer.from(table), mimeType },
  ];
  await withPreviews(notes, async (s, pid) => {
    // Shows the small note, then goes on to `name` and waits for its frame to hold `shown`.
    const measured = async (name, shown) => {
      const start = async () => {
        await openPreview(s, 'a-small.md');
        await s.waitFor(`${frameText}.includes('<h1')`, 30000);
      };
      const result = await withinBudget(s, pid, name, start, async () => {
        await openPreview(s, name);
        const plain = `document.querySelector('[data-hb-text-plain]') !== null`;
        return s.waitFor(`${plain} ? 'plain' : ${frameText}.includes(${JSON.stringify(shown)}) ? 'shown' : ${failure}`, 60000);
      });
      assert.equal(result, 'shown', name);
      await closePreview(s);
    };
    await measured('b-changelog.md', '<h2>');
    await measured('c-spans.md', 'rowspan="1"');
  });
});

// Text of one line, as minified JSON or JavaScript is: 2 MiB of it, and as
// much again that changes direction at every character (Latin and Hebrew).
// The line is wrapped into rows and only the blocks of rows near the view are
// laid out, at its start and at its end: bounded growth, and a page that keeps
// answering.
test('a text of one 2 MiB line shows within the budget', { timeout: 300000 }, async () => {
  const limit = 2 * 1024 * 1024;
  let json = '[';
  for (let i = 0; json.length < limit - 64; i++) json += `{"id":${i},"take":"A${i}","ok":true},`;
  json = json.slice(0, -1) + ']';
  const mixed = 'a\u05d0'.repeat(Math.floor(limit / 3));
  const mimeType = 'text/plain';
  const lines = [
    { name: 'g-one-line.txt', bytes: Buffer.from(json), mimeType },
    { name: 'h-mixed-directions.txt', bytes: Buffer.from(mixed), mimeType },
  ];
  const first = { name: 'f-small.txt', bytes: Buffer.from('one short line\n'), mimeType };
  for (const f of lines) assert.ok(f.bytes.length <= limit, `${f.name} is ${f.bytes.length} bytes`);
  await withPreviews([first, ...lines], async (s, pid) => {
    for (const f of lines) {
      // The viewer is in the page first: what is measured is the file's own cost.
      const start = async () => {
        await openPreview(s, first.name);
        await s.waitFor(`${frameText}.includes('one short line')`, 30000);
      };
      await withinBudget(s, pid, f.name, start, async () => {
        await s.eval(`(window.__lineFrameLoaded = false, document.addEventListener('load', (e) => { if (e.target.matches?.('[data-hb-preview-frame]') && e.target.srcdoc.length > 1_000_000) window.__lineFrameLoaded = true }, true), true)`);
        await openPreview(s, f.name);
        await s.waitFor('window.__lineFrameLoaded === true', 60000).catch(() => assert.fail(`${f.name}: its frame did not load within 60 s`));
        assert.equal(await s.eval(failure), null, f.name);
        // The frame lays out the blocks near its view, then near its end once
        // scrolled there (the frame runs no script of its own; the driver's do).
        await s.settle();
        await s.request('POST', `/session/${s.id}/frame`, { id: { 'element-6066-11e4-a52e-4f735466cecf': await s.element('[data-hb-preview-frame]') } });
        try {
          await s.eval('(window.scrollTo(0, document.body.scrollHeight), true)');
        } finally {
          await s.request('POST', `/session/${s.id}/frame/parent`, {});
        }
        for (let i = 0; i < 19; i++) await paint(s);
        return 'shown';
      });
      await closePreview(s);
    }
  });
});

// A workbook of 20,000 rows as office writers save it (numbers in a cell
// format, every cell with its address: some 7 MB of sheet XML): its first
// 1,000 rows show, within the same bounds.
test('a workbook of 20,000 rows shows its first rows within the budget', { timeout: 300000 }, async () => {
  const { zip } = await import('./support/previewFixtures.mjs');
  const MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
  const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
  const PKG = 'http://schemas.openxmlformats.org/package/2006/relationships';
  const cols = 'ABCDEFGHI';
  const rows = Array.from({ length: 20_000 }, (_, r) =>
    `<row r="${r + 1}" spans="1:9">` +
    (r === 0 ? '<c r="A1" t="inlineStr"><is><t>first-cell</t></is></c>' : `<c r="A${r + 1}" s="1"><v>${r * 9 + 0.5}</v></c>`) +
    [...cols.slice(1)].map((c, i) => `<c r="${c}${r + 1}" s="1"><v>${(r * 9 + i) * 1.25 + 0.0625}</v></c>`).join('') + '</row>').join('');
  const book = (sheetData) => zip([
    { name: '[Content_Types].xml', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/></Types>`) },
    { name: '_rels/.rels', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="${PKG}"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`) },
    { name: 'xl/workbook.xml', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="${MAIN}" xmlns:r="${REL}"><sheets><sheet name="Log" sheetId="1" r:id="rId1"/></sheets></workbook>`) },
    { name: 'xl/_rels/workbook.xml.rels', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="${PKG}"><Relationship Id="rId1" Type="${REL}/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="${REL}/styles" Target="styles.xml"/></Relationships>`) },
    { name: 'xl/styles.xml', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="${MAIN}"><cellXfs count="2"><xf/><xf numFmtId="4" applyNumberFormat="1"/></cellXfs></styleSheet>`) },
    { name: 'xl/worksheets/sheet1.xml', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="${MAIN}"><dimension ref="A1:I${sheetData === rows ? 20_000 : 1}"/><sheetData>${sheetData}</sheetData></worksheet>`), deflate: true },
  ]);
  const mimeType = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';
  const entries = [
    { name: 'g-small.xlsx', bytes: book('<row r="1"><c r="A1"><v>1</v></c></row>'), mimeType },
    { name: 'h-20000-rows.xlsx', bytes: book(rows), mimeType },
  ];
  await withPreviews(entries, async (s, pid) => {
    // The viewer first shows a small workbook, so what is measured is the large one's own cost.
    const start = async () => {
      await openPreview(s, 'g-small.xlsx');
      await s.waitFor(`document.querySelector('[data-hb-preview-loading]') === null`, 30000);
      assert.equal(await s.eval(failure), null, 'the small workbook shows');
    };
    const result = await withinBudget(s, pid, `h-20000-rows.xlsx (${entries[1].bytes.length} bytes)`, start, async () => {
      await openPreview(s, 'h-20000-rows.xlsx');
      const shown = `(document.querySelector('[data-hb-sheet]')?.textContent ?? '').includes('first-cell') && document.querySelector('[data-hb-sheet-truncated]') !== null`;
      return s.waitFor(`(${shown}) ? 'shown' : ${failure}`, 60000).catch(() => 'still loading after 60 s');
    });
    assert.equal(result, 'shown', 'the workbook of 20,000 rows shows its first rows and says it is cut');
  });
});

// A page scanned at 300 dpi: one A4 greyscale image of 2,480 x 3,508 pixels
// (8.7 megapixels) of dark lines like a page of text, in a PDF of one page.
test('a scanned PDF page draws within the budget: its image shown, not a white page', { timeout: 300000 }, async () => {
  const { deflateSync } = await import('node:zlib');
  const { pdf, pdfOf } = await import('./support/previewFixtures.mjs');
  const [width, height] = [2480, 3508];
  const rows = Buffer.alloc((width + 1) * height, 255);
  for (let y = 0; y < height; y++) {
    rows[y * (width + 1)] = 0;
    // Lines of "words" 40 pixels high every 70, within 300-pixel margins.
    if (y < 300 || y > height - 300 || y % 70 >= 40) continue;
    for (let x = 300; x < width - 300; x++) if (x % 180 < 150) rows[y * (width + 1) + 1 + x] = 20;
  }
  const scan = pdfOf([
    { head: '<< /Type /Catalog /Pages 2 0 R >>' },
    { head: '<< /Type /Pages /Kids [3 0 R] /Count 1 >>' },
    { head: '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.2 841.9] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>' },
    { head: `<< /Type /XObject /Subtype /Image /Width ${width} /Height ${height} /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 1 /Columns ${width} >> /Length LENGTH >>`, stream: deflateSync(rows) },
    { head: '<< /Length 36 >>', stream: Buffer.from('q 595.2 0 0 841.9 0 0 cm /Im0 Do Q\n') },
  ].map((o) => (o.stream ? { ...o, head: o.head.replace('LENGTH', String(o.stream.length)) } : o)));
  const mimeType = 'application/pdf';
  const pdfs = [
    { name: 'g-small.pdf', bytes: pdf(1), mimeType },
    { name: 'h-scan.pdf', bytes: scan, mimeType },
  ];
  await withPreviews(pdfs, async (s, pid) => {
    // The share of the first page's canvas that is dark (the scan's lines cover about a third of it).
    const darkShare = darkShareOf(64, 100);
    // The viewer's code is loaded with a small file first.
    const start = async () => {
      await openPreview(s, 'g-small.pdf');
      await s.waitFor(`${darkShare} > 0 || ${failure} !== null`, 30000);
      assert.equal(await s.eval(failure), null);
    };
    const result = await withinBudget(s, pid, 'h-scan.pdf', start, async () => {
      await openPreview(s, 'h-scan.pdf');
      return s.waitFor(`(() => { const f = ${failure}; return f ?? (${darkShare} > 0.15 ? 'drawn' : false) })()`, 90000).catch(async () => `not drawn: ${(await s.eval(darkShare)).toFixed(3)} of the page dark`);
    });
    assert.equal(result, 'drawn');
    assert.equal(await s.eval(`document.querySelector('[data-hb-pdf-note]') !== null`), false, 'the page says an image was left out');
  });
});

// An SVG of a few kilobytes whose one <text> line holds 4,000 characters:
// the engine lays such a line out in time that grows with the square of its
// length (seconds here), so it is "too large" before the picture is decoded.
test('an SVG of one long text line is too large, and never holds the page', { timeout: 300000 }, async () => {
  const words = 'Scene 12 take 3 '.repeat(250);
  const svgOf = (text) => Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="600" height="80"><rect width="600" height="80" fill="#eee"/><text x="4" y="40" font-size="14">${text}</text></svg>`);
  const mimeType = 'image/svg+xml';
  const entries = [
    { name: 'i-label.svg', bytes: svgOf('Scene 12, take 3'), mimeType },
    { name: 'j-long-line.svg', bytes: svgOf(words), mimeType },
  ];
  assert.ok(entries[1].bytes.length < 5000, `the long line's SVG is ${entries[1].bytes.length} bytes`);
  await withPreviews(entries, async (s, pid) => {
    const shown = `document.querySelector('[data-hb-image-viewer] img')?.complete === true && document.querySelector('[data-hb-preview-loading]') === null`;
    // A picture with a short label first: ordinary text shows, and the viewer is in the page.
    const start = async () => {
      await openPreview(s, 'i-label.svg');
      assert.equal(await s.waitFor(`(${shown}) ? 'shown' : ${failure}`, 30000).catch(() => 'still loading after 30 s'), 'shown', 'the labelled picture shows');
    };
    const result = await withinBudget(s, pid, `j-long-line.svg (${entries[1].bytes.length} bytes)`, start, async () => {
      await openPreview(s, 'j-long-line.svg');
      const result = await s.waitFor(`(${shown}) ? 'shown' : ${failure}`, 120000).catch(() => 'still loading after 120 s');
      for (let i = 0; i < 4; i++) await paint(s);
      return result;
    });
    assert.equal(result, 'too-large', 'the SVG of one long text line is too large');
  });
});
