// What each preview costs the page in the real program: files that are small
// on disk but ask the engine to build a lot (cells, spans, elements, copies,
// pictures, pages). Each file is opened in the preview dialog of a fresh
// program, which first shows a small file of the same kind so that the
// viewer's code is in the page (HARBELLE_BENCH_COLD=1 leaves that out, and the
// growth then holds the code too); the figures are the page process's peak
// growth from there, the longest time
// the page's thread was held (a 50 ms timer in the page notes the longest gap
// between its ticks), how the preview ended and how long that took. Run it
// through the test script, alone on the machine:
//   scripts/test.sh bench/preview_cost.bench.mjs
// Figures are printed and written to artifacts/preview-cost.json. Set
// HARBELLE_BENCH_ONLY to a comma-separated list of names to run only those.
import { test } from 'node:test';
import { writeFileSync, mkdirSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { admin } from '../tests/e2e/support/devservice.mjs';
import { Session, tempHome, artifacts, repoRoot } from '../tests/e2e/support/driver.mjs';
import { signedInForPreviews } from '../tests/e2e/support/storedSession.mjs';
import { pageMemory, pagePid, resetPeak, watchGaps } from '../tests/e2e/support/pageCost.mjs';
import { nestedUse, pdfOf, pngBomb, zip } from '../tests/e2e/support/previewFixtures.mjs';
import { biffWithPictures } from '../tests/e2e/support/biffPictures.mjs';
import { ledgerXls } from '../tests/e2e/support/ledgerWorkbook.mjs';

const xlsx = await import(`${repoRoot}/web/node_modules/@e965/xlsx/xlsx.mjs`);
const probe = 'window.__harbellePreviewProbe';
const MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';

const text = (s) => Buffer.from(s);

function sheetOf(rows, options = {}) {
  const book = xlsx.utils.book_new();
  xlsx.utils.book_append_sheet(book, xlsx.utils.aoa_to_sheet(rows), 'Grid');
  return Buffer.from(xlsx.write(book, { type: 'buffer', bookType: 'xlsx', ...options }));
}

// Bytes that do not compress, stored beside a container's parts so that it
// packs no tighter than ordinary files do (the zip check refuses a packing
// ratio past 100 before anything else is counted).
const padding = (bytes) => (bytes ? [{ name: 'customXml/padding.bin', data: randomBytes(bytes) }] : []);

// A workbook written part by part: one cell, and the shared strings given.
function sharedStringsBook(count, pad = 0) {
  return zip([
    ...padding(pad),
    { name: '[Content_Types].xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>`) },
    { name: '_rels/.rels', data: text(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`) },
    { name: 'xl/workbook.xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="${MAIN}" xmlns:r="${REL}"><sheets><sheet name="One" sheetId="1" r:id="rId1"/></sheets></workbook>`) },
    { name: 'xl/_rels/workbook.xml.rels', data: text(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="${REL}/sharedStrings" Target="sharedStrings.xml"/></Relationships>`) },
    { name: 'xl/worksheets/sheet1.xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="${MAIN}"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c></row></sheetData></worksheet>`) },
    { name: 'xl/sharedStrings.xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><sst xmlns="${MAIN}" count="${count}" uniqueCount="${count}">${'<si><t>x</t></si>'.repeat(count)}</sst>`), deflate: true },
  ]);
}

// A workbook written part by part: one sheet of the rows' XML as given, and the shared strings' XML.
function handWrittenBook(sheetData, sharedStringsXml = '', pad = 0) {
  return zip([
    ...padding(pad),
    { name: '[Content_Types].xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>`) },
    { name: '_rels/.rels', data: text(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`) },
    { name: 'xl/workbook.xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="${MAIN}" xmlns:r="${REL}"><sheets><sheet name="One" sheetId="1" r:id="rId1"/></sheets></workbook>`) },
    { name: 'xl/_rels/workbook.xml.rels', data: text(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="${REL}/sharedStrings" Target="sharedStrings.xml"/></Relationships>`) },
    { name: 'xl/worksheets/sheet1.xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="${MAIN}"><sheetData>${sheetData}</sheetData></worksheet>`), deflate: true },
    { name: 'xl/sharedStrings.xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><sst xmlns="${MAIN}">${sharedStringsXml}</sst>`), deflate: true },
  ]);
}

const gridOf = (rows, cols) => Array.from({ length: rows }, (_, r) => Array.from({ length: cols }, (_, c) => (c % 2 ? r * cols + c : `${r}x${c}`.padEnd(8, '.').slice(0, 8))));
const bookOf = (rows, bookType) => {
  const book = xlsx.utils.book_new();
  xlsx.utils.book_append_sheet(book, xlsx.utils.aoa_to_sheet(rows), 'Grid');
  return Buffer.from(xlsx.write(book, { type: 'buffer', bookType, compression: true }));
};
// A binary workbook of one 2 x 2 sheet made large by pictures: `drawing`
// bytes of them in the workbook stream, or `stream` bytes in a stream of their own.
const pictureBiff = ({ drawing = 0, stream = 0 }) =>
  biffWithPictures({ blocks: Math.ceil(drawing / 8228), block: () => randomBytes(8224), stream: stream ? randomBytes(stream) : null });

// Numbers in a cell format, each cell with its address, as office writers save them.
const numberRows = (rows, cols) =>
  Array.from({ length: rows }, (_, r) => `<row r="${r + 1}" spans="1:${cols}">${Array.from({ length: cols }, (_, c) => `<c r="${String.fromCharCode(65 + c)}${r + 1}" s="0"><v>${(r * cols + c) * 1.25 + 0.0625}</v></c>`).join('')}</row>`).join('');
const isoDateRows = (rows, cols) =>
  Array.from({ length: rows }, (_, r) => `<row r="${r + 1}">${Array.from({ length: cols }, (_, c) => `<c t="d"><v>2021-01-${String(1 + (c % 28)).padStart(2, '0')}T07:54:00</v></c>`).join('')}</row>`).join('');

// A Word document: the body's XML as given, and pictures as its media.
function wordDocument(body, pictures = [], pad = 0) {
  const rels = pictures.map((p, i) => `<Relationship Id="rIdP${i}" Type="${REL}/image" Target="media/p${i}.${p.ext}"/>`).join('');
  return zip([
    ...padding(pad),
    { name: '[Content_Types].xml', data: text(`<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/><Default Extension="svg" ContentType="image/svg+xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`) },
    { name: '_rels/.rels', data: text(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`) },
    { name: 'word/_rels/document.xml.rels', data: text(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${rels}</Relationships>`) },
    { name: 'word/document.xml', data: Buffer.isBuffer(body) ? body : text(`<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="${W}" xmlns:r="${REL}" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"><w:body>${body}</w:body></w:document>`), deflate: true },
    ...pictures.map((p, i) => ({ name: `word/media/p${i}.${p.ext}`, data: p.bytes, deflate: true })),
  ]);
}

// A picture drawn `px` pixels wide in a Word document.
function drawing(i, px = 4) {
  const emu = px * 9525;
  return `<w:p><w:r><w:drawing><wp:inline><wp:extent cx="${emu}" cy="${emu}"/><wp:docPr id="${i + 1}" name="p${i}"/><a:graphic xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:nvPicPr><pic:cNvPr id="${i + 1}" name="p${i}"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed="rIdP${i}"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="${emu}" cy="${emu}"/></a:xfrm><a:prstGeom prst="rect"/></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>`;
}

const streamObject = (stream) => ({ head: `<< /Length ${stream.length} >>`, stream });
// A 1 x 1 grey picture, the pages' /Im unless a file draws another.
const tinyImage = { head: '<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length 1 >>', stream: Buffer.from([0x80]) };

// Pages given as [media box side, content object number]; a page tree in groups of 100.
function pagedPdf(boxes, extra = [], contentFor = () => 3) {
  const objects = [{ head: '<< /Type /Catalog /Pages 2 0 R >>' }, null, streamObject(Buffer.from('0.2 0.4 0.8 rg 0 0 1 1 re f')), ...extra];
  const pageBase = objects.length + 1;
  boxes.forEach((side, p) => objects.push({ head: `<< /Type /Page /Parent ${pageBase + boxes.length + Math.floor(p / 100)} 0 R /MediaBox [0 0 ${side} ${side}] /Contents ${contentFor(p)} 0 R /Resources << /XObject << /Im 4 0 R >> >> >>` }));
  const groups = [];
  for (let g = 0; g < boxes.length; g += 100) {
    const kids = Array.from({ length: Math.min(100, boxes.length - g) }, (_, k) => `${pageBase + g + k} 0 R`);
    groups.push(objects.length + 1);
    objects.push({ head: `<< /Type /Pages /Parent 2 0 R /Kids [${kids.join(' ')}] /Count ${kids.length} >>` });
  }
  objects[1] = { head: `<< /Type /Pages /Kids [${groups.map((n) => `${n} 0 R`).join(' ')}] /Count ${boxes.length} >>` };
  return pdfOf(objects);
}

async function files() {
  const grid = Array.from({ length: 1000 }, (_, r) => Array.from({ length: 100 }, (_, c) => `${r}x${c}`.padEnd(8, '.').slice(0, 8)));
  const longText = 'L'.repeat(1000);
  const csvField = 'f'.repeat(110);
  const use = nestedUse();
  const big = await pngBomb(5000);
  const grey7000 = deflateSync(Buffer.alloc(7000 * 7000, 0x80));
  const image = { head: `<< /Type /XObject /Subtype /Image /Width 7000 /Height 7000 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /Length ${grey7000.length} >>`, stream: grey7000 };
  const draw = streamObject(Buffer.from('q 600 0 0 600 0 0 cm /Im Do Q'));
  const spaces = deflateSync(Buffer.alloc(250 * 1024 * 1024, 0x20));
  const xlsxType = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';
  const docxType = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
  return [
    { name: 'tiny.json', bytes: text('[1, 2]'), mimeType: 'application/json' },
    { name: 'sheet-2x2.xlsx', bytes: sheetOf([['reel', 'take'], ['A007', 12]]), mimeType: xlsxType },
    { name: 'sheet-1000x100.xlsx', bytes: sheetOf(grid, { compression: true }), mimeType: xlsxType },
    { name: 'sheet-1000x100-stored.xlsx', bytes: sheetOf(grid), mimeType: xlsxType },
    { name: 'sheet-1000x100-shared-1000-chars.xlsx', bytes: sheetOf(grid.map((row) => row.map(() => longText)), { bookSST: true, compression: true }), mimeType: xlsxType },
    { name: 'sheet-1-cell-1m-strings.xlsx', bytes: sharedStringsBook(1_000_000, 2_700_000), mimeType: xlsxType },
    { name: 'sheet-19456x9.xlsx', bytes: handWrittenBook(numberRows(19_456, 9)), mimeType: xlsxType },
    { name: 'sheet-20000x9.xlsx', bytes: bookOf(gridOf(20_000, 9), 'xlsx'), mimeType: xlsxType },
    { name: 'sheet-999x100-isodates.xlsx', bytes: handWrittenBook(isoDateRows(999, 100), '', 100_000), mimeType: xlsxType },
    { name: 'unclosed-si-200k.xlsx', bytes: handWrittenBook('<row r="1"><c r="A1" t="s"><v>0</v></c></row>', Array.from({ length: 200_000 }, (_, i) => `<si><t>${(i * 2654435761 >>> 0).toString(36)}</t>`).join('')), mimeType: xlsxType },
    { name: 'unclosed-c-200k.xlsx', bytes: handWrittenBook('<row r="1">' + Array.from({ length: 200_000 }, (_, i) => `<c><v>${(i * 2654435761 >>> 0).toString(36)}</v>`).join('')), mimeType: xlsxType },
    ...[100, 250, 1000].flatMap((rows) => [
      { name: `sheet-${rows}x100.ods`, bytes: bookOf(gridOf(rows, 100), 'ods'), mimeType: 'application/vnd.oasis.opendocument.spreadsheet' },
      { name: `sheet-${rows}x100.xls`, bytes: bookOf(gridOf(rows, 100), 'biff8'), mimeType: 'application/vnd.ms-excel' },
      { name: `sheet-${rows}x100.csv`, bytes: text(gridOf(rows, 100).map((row) => row.join(',')).join('\n')), mimeType: 'text/csv' },
    ]),
    { name: 'sheet-5000x100.xls', bytes: bookOf(gridOf(5000, 100), 'biff8'), mimeType: 'application/vnd.ms-excel' },
    // Binary workbooks as office programs keep them (texts in the shared table).
    { name: 'sheet-ledger-6087x24.xls', bytes: ledgerXls(6087), mimeType: 'application/vnd.ms-excel' },
    { name: 'sheet-ledger-7x600x24.xls', bytes: ledgerXls(600, 7), mimeType: 'application/vnd.ms-excel' },
    { name: 'sheet-2x2-pictures-1.6mb.xls', bytes: pictureBiff({ drawing: 1_600_000 }), mimeType: 'application/vnd.ms-excel' },
    { name: 'sheet-2x2-stream-1.6mb.xls', bytes: pictureBiff({ stream: 1_600_000 }), mimeType: 'application/vnd.ms-excel' },
    { name: 'cut-1001x101.csv', bytes: text(Array.from({ length: 1001 }, () => Array(101).fill(csvField).join(',')).join('\n')), mimeType: 'text/csv' },
    { name: 'numbers-262k.json', bytes: text('[' + '1,'.repeat(130_999) + '1]'), mimeType: 'application/json' },
    { name: 'fenced-json-500k.md', bytes: text('# Notes\n\n```json\n[' + '1,'.repeat(250_000) + '1]\n```\n'), mimeType: 'text/markdown' },
    { name: 'html-table-2m.md', bytes: text('<table>' + `<tr>${'<td>1</td>'.repeat(1000)}</tr>`.repeat(200) + '</table>\n'), mimeType: 'text/markdown' },
    { name: 'html-table-2m.txt', bytes: text('<table>' + `<tr>${'<td>1</td>'.repeat(1000)}</tr>`.repeat(200) + '</table>\n'), mimeType: 'text/plain' },
    { name: 'reference-2300.md', bytes: text('[x][r] '.repeat(2300) + `\n\n[r]: https://example.com/${'a'.repeat(50_000)}\n`), mimeType: 'text/markdown' },
    { name: 'nested-use.svg', bytes: text(use), mimeType: 'image/svg+xml' },
    // Ordinary filters: a drop shadow on a moved group, one blurred square
    // placed by a transform in a large picture, an icon of 240 blurred parts.
    { name: 'filter-shadow-1024x768.svg', bytes: text('<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="768"><filter id="s" x="-20%" y="-20%" width="140%" height="140%"><feGaussianBlur in="SourceAlpha" stdDeviation="3"/><feOffset dx="20" dy="20" result="o"/><feFlood flood-opacity="0.5"/><feComposite operator="in" in2="o"/><feMerge><feMergeNode/><feMergeNode in="SourceGraphic"/></feMerge></filter><rect width="100%" height="100%" fill="white"/><g transform="translate(300 300)" filter="url(#s)"><rect width="200" height="200" fill="blue"/></g></svg>'), mimeType: 'image/svg+xml' },
    { name: 'filter-blurred-square-1920x1080.svg', bytes: text('<svg xmlns="http://www.w3.org/2000/svg" width="1920" height="1080"><filter id="b"><feGaussianBlur stdDeviation="4"/></filter><rect transform="translate(930 510)" width="60" height="60" fill="blue" filter="url(#b)"/></svg>'), mimeType: 'image/svg+xml' },
    { name: 'filter-icon-240-blurs.svg', bytes: text(`<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128"><defs>${Array.from({ length: 240 }, (_, i) => `<filter id="i${i}" x="-0.05" y="-0.05" width="1.1" height="1.1"><feGaussianBlur stdDeviation="0.4"/></filter>`).join('')}</defs><g transform="translate(0,-924.36)">${Array.from({ length: 240 }, (_, i) => `<path filter="url(#i${i})" d="m ${8 + (i % 10) * 11} ${932 + Math.floor(i / 10) * 4} c 2 -3 6 -3 8 0 s 2 4 0 4 h -8 z"/>`).join('')}</g></svg>`), mimeType: 'image/svg+xml' },
    { name: 'nested-use-picture.md', bytes: text(`![copies](data:image/svg+xml;base64,${Buffer.from(use).toString('base64')})\n`), mimeType: 'text/markdown' },
    { name: 'nested-use-picture.docx', bytes: wordDocument(drawing(0, 200), [{ ext: 'svg', bytes: text(use) }]), mimeType: docxType },
    { name: 'empty-paragraphs-300k.docx', bytes: wordDocument('<w:p/>'.repeat(300_000), [], 130_000), mimeType: docxType },
    { name: 'spaces-100m.docx', bytes: wordDocument(Buffer.concat([text(`<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="${W}"><w:body><w:p><w:r><w:t>a</w:t></w:r></w:p>`), Buffer.alloc(100 * 1024 * 1024, 0x20), text('</w:body></w:document>')]), [], 1_150_000), mimeType: docxType },
    { name: 'six-25mp-pictures.md', bytes: text(Array.from({ length: 6 }, () => `<img src="data:image/png;base64,${big.toString('base64')}" width="4">`).join('\n') + '\n'), mimeType: 'text/markdown' },
    { name: 'six-25mp-pictures.docx', bytes: wordDocument(Array.from({ length: 6 }, (_, i) => drawing(i)).join(''), Array.from({ length: 6 }, () => ({ ext: 'png', bytes: big }))), mimeType: docxType },
    { name: 'pages-100k.pdf', bytes: pagedPdf(Array(100_000).fill(200), [tinyImage]), mimeType: 'application/pdf' },
    { name: 'objects-100k-pages-1k.pdf', bytes: pagedPdf(Array(1000).fill(200), [tinyImage, ...Array.from({ length: 100_000 }, () => ({ head: '<< /Filler true >>' }))]), mimeType: 'application/pdf' },
    { name: 'page-1pt-then-14400pt.pdf', bytes: pagedPdf([1, ...Array(99).fill(14_400)], [tinyImage]), mimeType: 'application/pdf' },
    { name: 'image-7000.pdf', bytes: pagedPdf([600], [image, draw], () => 5), mimeType: 'application/pdf' },
    { name: 'stream-250m.pdf', bytes: pagedPdf([600], [tinyImage, { head: `<< /Filter /FlateDecode /Length ${spaces.length} >>`, stream: spaces }], () => 5), mimeType: 'application/pdf' },
  ];
}

test('preview cost of files that ask the engine for much', { timeout: 3_000_000 }, async () => {
  const only = process.env.HARBELLE_BENCH_ONLY?.split(',');
  const all = (await files()).filter((f) => !only || only.includes(f.name));
  // Small files of each kind, shown first unless HARBELLE_BENCH_COLD is set:
  // the viewer is then in the page, and the figures are the file's own.
  const warm = [
    { name: 'warm.xlsx', bytes: sheetOf([['a', 1]]), mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' },
    { name: 'warm.csv', bytes: text('a,1\n'), mimeType: 'text/csv' },
    { name: 'warm.ods', bytes: bookOf([['a', 1]], 'ods'), mimeType: 'application/vnd.oasis.opendocument.spreadsheet' },
    { name: 'warm.xls', bytes: bookOf([['a', 1]], 'biff8'), mimeType: 'application/vnd.ms-excel' },
    { name: 'warm.txt', bytes: text('a\n'), mimeType: 'text/plain' },
    { name: 'warm.json', bytes: text('[1]'), mimeType: 'application/json' },
    { name: 'warm.md', bytes: text('# a\n\n```json\n[1]\n```\n'), mimeType: 'text/markdown' },
    { name: 'warm.svg', bytes: text('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>'), mimeType: 'image/svg+xml' },
    { name: 'warm.docx', bytes: wordDocument('<w:p><w:r><w:t>a</w:t></w:r></w:p>'), mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document' },
    { name: 'warm.pdf', bytes: pagedPdf([200], [tinyImage]), mimeType: 'application/pdf' },
  ];
  if (!process.env.HARBELLE_BENCH_COLD) for (const f of all) f.warm = `warm.${f.name.split('.').pop()}`;
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  for (const f of [...warm, ...all]) {
    await admin('POST', `/__dev/users/${user.id}/files`, { name: f.name, contentBase64: f.bytes.toString('base64'), mimeType: f.mimeType });
  }
  const figures = {};
  for (const f of all) {
    const s = await Session.start({ env: tempHome() });
    try {
      await signedInForPreviews(s, session);
      const pid = pagePid(s.driver.pid);
      if (f.warm) {
        // The viewer is first shown with a small file of its kind, and the
        // dialog goes on from it to the file: what is measured is the file's
        // own cost, beyond the viewer's code and the dialog.
        await s.run(`done(await ${probe}.open(null, ${JSON.stringify(f.warm)}))`);
        await s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${JSON.stringify(f.warm)} && (document.querySelector('[data-hb-preview-failure]') !== null || document.querySelector('[data-hb-preview-loading]') === null)`, 60000);
        for (let i = 0; i < 10; i++) await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
      }
      resetPeak(pid);
      const before = pageMemory(pid);
      await s.eval(watchGaps);
      if (process.env.HB_OPTS) await s.eval(`(window.__sheetOpts = ${process.env.HB_OPTS}, true)`);
      if (process.env.HB_EXP) await s.eval(`(window.__exp = ${JSON.stringify(process.env.HB_EXP)}, true)`);
      const t0 = Date.now();
      await s.run(`done(await ${probe}.open(null, ${JSON.stringify(f.name)}))`);
      const ended = await s
        .waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${JSON.stringify(f.name)} && (document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? (document.querySelector('[data-hb-preview-loading]') === null && 'shown'))`, 180000)
        .catch(() => 'still loading after 180 s');
      const ms = Date.now() - t0;
      // Frames lay out and pages render after the viewer is ready: keep watching a while.
      for (let i = 0; i < 20; i++) await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
      await new Promise((r) => setTimeout(r, 2000));
      await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
      const after = pageMemory(pid);
      const gap = await s.eval('window.__gap');
      figures[f.name] = { bytes: f.bytes.length, warm: Boolean(f.warm), ended, ms, growthMiB: Math.round(after.peak - before.rss), longestGapMs: Math.round(gap) };
      console.log(f.name, JSON.stringify(figures[f.name]));
    } catch (error) {
      figures[f.name] = { error: String(error).slice(0, 300) };
      console.log(f.name, JSON.stringify(figures[f.name]));
    } finally {
      await s.stop();
    }
  }
  console.log(JSON.stringify(figures, null, 2));
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, 'preview-cost.json'), JSON.stringify(figures, null, 2));
});
