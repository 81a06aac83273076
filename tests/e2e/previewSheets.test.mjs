// Workbooks shown in the real preview dialog as the spreadsheet package
// alone shows them: strings written as CDATA sections, texts in a number
// format's text section, and a binary workbook of one small sheet made
// 1.6 MB by the pictures it stores;
// - ordinary binary workbooks kept as office programs keep them: one of
//   2.6 MiB and 6,087 rows, one of 7 sheets and 100,000 cells, and a
//   workbook template, are shown, their first rows as the package reads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { repoRoot } from './support/driver.mjs';
import { zip } from './support/previewFixtures.mjs';
import { biffWithPictures } from './support/biffPictures.mjs';
import { probe, withPreviews } from './support/previewDialog.mjs';
import { ledgerXls } from './support/ledgerWorkbook.mjs';

const xlsx = await import(`${repoRoot}/web/node_modules/@e965/xlsx/xlsx.mjs`);
const MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';

// A workbook of one sheet written part by part: its rows, shared strings and
// styles as given; a workbook template when `main` is 'template'.
function workbook(sheetData, strings, styles = '', main = 'sheet') {
  const text = (s) => Buffer.from(s);
  return zip([
    { name: '[Content_Types].xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.${main}.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/></Types>`) },
    { name: '_rels/.rels', data: text(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`) },
    { name: 'xl/workbook.xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="${MAIN}" xmlns:r="${REL}"><sheets><sheet name="Takes" sheetId="1" r:id="rId1"/></sheets></workbook>`) },
    { name: 'xl/_rels/workbook.xml.rels', data: text(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="${REL}/sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rId3" Type="${REL}/styles" Target="styles.xml"/></Relationships>`) },
    { name: 'xl/worksheets/sheet1.xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="${MAIN}"><dimension ref="A1:XFD1048576"/><sheetData>${sheetData}</sheetData></worksheet>`), deflate: true },
    { name: 'xl/sharedStrings.xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><sst xmlns="${MAIN}">${strings}</sst>`), deflate: true },
    { name: 'xl/styles.xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="${MAIN}">${styles}</styleSheet>`), deflate: true },
  ]);
}

const cdataBook = workbook(
  '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row><row r="2"><c r="A2" t="inlineStr"><is><t><![CDATA[A007 <wide>]]></t></is></c><c r="B2"><v>12</v></c></row>',
  '<si><t><![CDATA[Reel & take]]></t></si><si><t><![CDATA[Notes]]></t></si>',
);
const formatBook = workbook(
  '<row r="1"><c r="A1" t="s" s="1"><v>0</v></c><c r="B1" t="s" s="2"><v>1</v></c><c r="C1" t="s" s="3"><v>0</v></c><c r="D1" t="s"><v>1</v></c></row>',
  '<si><t>abc</t></si><si><t>12.5</t></si>',
  '<numFmts count="3"><numFmt numFmtId="164" formatCode="&quot;Item: &quot;@"/><numFmt numFmtId="165" formatCode="@&quot; kg&quot;"/><numFmt numFmtId="166" formatCode=";;;"/></numFmts>' +
    '<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="166"/></cellXfs>',
);

// A binary workbook of one 2 x 2 sheet whose workbook stream stores 1.6 MB
// of pictures (a drawing group record and its continuations), as office
// writers store them; the sheet's position moves past them.
const pictureBiff = () =>
  biffWithPictures({ blocks: 200, block: (i) => Buffer.from(Array.from({ length: 8224 }, (_, j) => ((i * 8224 + j) * 2654435761) >>> 24)) });

const files = [
  { name: 'a-cdata.xlsx', bytes: cdataBook, mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' },
  { name: 'b-text-format.xlsx', bytes: formatBook, mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' },
  { name: 'c-pictures.xls', bytes: pictureBiff(), mimeType: 'application/vnd.ms-excel' },
];

// What the package alone shows: each row's cell texts, as far as the last one
// showing something. (Dense: a sheet declared whole is not walked cell by cell.)
function packageTexts(bytes) {
  const book = xlsx.read(bytes, { type: 'buffer', dense: true });
  const rows = xlsx.utils.sheet_to_json(book.Sheets[book.SheetNames[0]], { header: 1, raw: false, defval: '', blankrows: false });
  const width = Math.max(...rows.map((row) => row.findLastIndex((text) => text !== '') + 1));
  return rows.map((row) => Array.from({ length: width }, (_, c) => String(row[c] ?? '').trim()));
}

test('workbooks are shown as the spreadsheet package shows them', { timeout: 240000 }, async () => {
  assert.ok(files[2].bytes.length > 1_600_000, 'the binary workbook is past 1.6 MB');
  await withPreviews(files, async (s) => {
    const failure = `document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null`;
    const grid = `(() => {
      const rows = [];
      for (const cell of document.querySelectorAll('[data-hb-sheet] [data-hb-cell]')) (rows[+cell.dataset.r] ??= [])[+cell.dataset.c] = cell.textContent.trim();
      return rows.map((row) => Array.from(row, (text) => text ?? ''));
    })()`;
    for (const f of files) {
      assert.equal(await s.run(`done(await ${probe}.open(null, ${JSON.stringify(f.name)}))`), files.length);
      const ended = await s.waitFor(
        `document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${JSON.stringify(f.name)} && (${failure} !== null ? 'failed: ' + ${failure} : document.querySelector('[data-hb-sheet] [data-hb-cell]') && 'shown')`,
        60000,
      );
      assert.equal(ended, 'shown', f.name);
      const expected = packageTexts(f.bytes);
      assert.deepEqual(await s.eval(grid), expected, f.name);
      assert.equal(await s.eval(`document.querySelector('[data-hb-sheet-truncated]') === null`), true, `${f.name}: no "more rows and columns"`);
    }
    // The package's own texts, spelled out: what these files are about.
    assert.deepEqual(packageTexts(files[0].bytes), [['Reel & take', 'Notes'], ['A007 <wide>', '12']]);
    assert.deepEqual(packageTexts(files[1].bytes)[0], ['Item: abc', '12.5 kg', '', '12.5']);
  });
});

test('ordinary binary workbooks and a workbook template are shown', { timeout: 240000 }, async () => {
  const template = workbook('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>12</v></c></row>', '<si><t>Reel</t></si>', '', 'template');
  const books = [
    { name: 'd-ledger-6087-rows.xls', bytes: ledgerXls(6087), mimeType: 'application/vnd.ms-excel' },
    { name: 'e-ledger-7-days.xls', bytes: ledgerXls(600, 7), mimeType: 'application/vnd.ms-excel' },
    { name: 'f-template.xltx', bytes: template, mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.template' },
  ];
  assert.ok(books[0].bytes.length > 2.5 * 1024 * 1024, 'the ledger is past 2.5 MiB');
  await withPreviews(books, async (s) => {
    const failure = `document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null`;
    // The cells of the first two rows in view, by place.
    const firstRows = `[...document.querySelectorAll('[data-hb-sheet] [data-hb-cell]')].filter((cell) => +cell.dataset.r < 2).map((cell) => [+cell.dataset.r, +cell.dataset.c, cell.textContent.trim()])`;
    for (const f of books) {
      await s.run(`done(await ${probe}.open(null, ${JSON.stringify(f.name)}))`);
      const ended = await s.waitFor(
        `document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${JSON.stringify(f.name)} && (${failure} !== null ? 'failed: ' + ${failure} : document.querySelector('[data-hb-sheet] [data-hb-cell]') && 'shown')`,
        120000,
      );
      console.log(`${f.name} (${f.bytes.length} bytes): ${ended}`);
      assert.equal(ended, 'shown', f.name);
      const shown = await s.eval(firstRows);
      const expected = packageTexts(f.bytes);
      assert.ok(shown.length >= 2, `${f.name}: cells in view`);
      assert.deepEqual(shown, shown.map(([r, c]) => [r, c, expected[r][c]]), f.name);
    }
  });
});
