// The real-files benchmark's comparison, on files made here: what a Word
// document's reader gives (text boxes once, where they stand; hidden, deleted
// and field-instruction text left out; headers and notes), and that only real
// differences are listed.
//   node --test bench/shown/
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { zip } from '../../tests/e2e/support/previewFixtures.mjs';
import { createRequire } from 'node:module';
import { wordDocumentText, workbookCells } from './reference.mjs';
import { breakDifferences, copyDifferences, numberDifferences, pageDifferences, pixelDifference, sheetDifferences, textDifferences } from './compare.mjs';
import { counterTexts } from './counters.mjs';
import { blockText } from './textTree.mjs';

const NS = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" ' +
  'xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" ' +
  'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:v="urn:schemas-microsoft-com:vml"';
const run = (text) => `<w:r><w:t xml:space="preserve">${text}</w:t></w:r>`;
// A text box as Word writes it: the shape for readers that know it, the VML box for those that do not.
const textBox = (text) => `<w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:drawing><wp:anchor><a:graphic><a:graphicData><wps:wsp><wps:txbx><w:txbxContent><w:p>${run(text)}</w:p></w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></mc:Choice>` +
  `<mc:Fallback><w:pict><v:shape><v:textbox><w:txbxContent><w:p>${run(text)}</w:p></w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>`;

function wordFile({ body, header, footnote, titlePage = false }) {
  const rel = (id, type, target) => `<Relationship Id="${id}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/${type}" Target="${target}"/>`;
  return zip([
    { name: '[Content_Types].xml', data: Buffer.from('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>') },
    { name: '_rels/.rels', data: Buffer.from(`<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${rel('rId1', 'officeDocument', 'word/document.xml')}</Relationships>`) },
    { name: 'word/_rels/document.xml.rels', data: Buffer.from(`<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${rel('rH', 'header', 'header1.xml')}${rel('rF', 'footnotes', 'footnotes.xml')}</Relationships>`) },
    { name: 'word/document.xml', data: Buffer.from(`<?xml version="1.0"?><w:document ${NS}><w:body>${body}<w:sectPr><w:headerReference w:type="default" r:id="rH"/>${titlePage ? '<w:titlePg/>' : ''}</w:sectPr></w:body></w:document>`) },
    { name: 'word/header1.xml', data: Buffer.from(`<?xml version="1.0"?><w:hdr ${NS}>${header}</w:hdr>`) },
    { name: 'word/footnotes.xml', data: Buffer.from(`<?xml version="1.0"?><w:footnotes ${NS}><w:footnote w:id="0" w:type="separator"><w:p><w:r><w:separator/></w:r></w:p></w:footnote><w:footnote w:id="2"><w:p><w:r><w:footnoteRef/></w:r>${run('A note.')}</w:p></w:footnote></w:footnotes>`) },
  ]);
}

const flat = (text) => text.replace(/\s+/g, ' ').trim();

test('a Word document\'s text: text boxes once where they stand, hidden, deleted and instruction text left out', async () => {
  const body = `<w:p>${run('Before the box. ')}${textBox('Boxed text')}${run(' After it.')}</w:p>` +
    `<w:p><w:r><w:rPr><w:vanish/></w:rPr><w:t>secret</w:t></w:r><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:ins>${run('added')}</w:ins></w:p>` +
    `<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>${run('7')}<w:r><w:fldChar w:fldCharType="end"/></w:r>` +
    `<w:r><w:t>co</w:t></w:r><w:r><w:softHyphen/><w:t>op</w:t><w:noBreakHyphen/><w:t>x</w:t><w:footnoteReference w:id="2"/></w:r></w:p>` +
    `<w:tbl><w:tr><w:tc><w:p>${run('cell one')}</w:p></w:tc><w:tc><w:p>${textBox('cell box')}</w:p></w:tc></w:tr></w:tbl>`;
  const text = await wordDocumentText(wordFile({ body, header: `<w:p>${run('Page head ')}${textBox('head box')}</w:p>` }));
  assert.equal(flat(text.body), 'Before the box. Boxed text After it. added 7coop-x cell one cell box');
  assert.equal(flat(text.firstHeader), 'Page head head box');
  assert.equal(flat(text.notes), 'A note.');
  // Strict documents name the same parts in other namespaces.
  const JSZip = createRequire(new URL('../../web/package.json', import.meta.url).pathname)('jszip');
  const strict = async (bytes) => {
    const archive = await JSZip.loadAsync(bytes);
    const parts = await Promise.all(Object.keys(archive.files).map(async (name) => [name, await archive.file(name).async('string')]));
    return zip(parts.map(([name, data]) => ({ name, data: Buffer.from(data.replaceAll('http://schemas.openxmlformats.org/wordprocessingml/2006/main', 'http://purl.oclc.org/ooxml/wordprocessingml/main')
      .replaceAll('http://schemas.openxmlformats.org/officeDocument/2006/relationships"', 'http://purl.oclc.org/ooxml/officeDocument/relationships"')) })));
  };
  const strictText = await wordDocumentText(await strict(wordFile({ body, header: `<w:p>${run('Page head')}</w:p>` })));
  assert.equal(flat(strictText.body), flat(text.body));
  assert.equal(flat(strictText.firstHeader), 'Page head');
  // A first page of its own without a first-page header has none.
  const titled = await wordDocumentText(wordFile({ body: `<w:p>${run('x')}</w:p>`, header: `<w:p>${run('head')}</w:p>`, titlePage: true }));
  assert.equal(flat(titled.firstHeader), '');
});

test('text differences: whitespace, soft hyphens and row breaks are no difference; lost and changed text is', () => {
  const expected = 'Shot list for day two:\n\nopening\tcrane\u00adshot, then the wide one.';
  for (const shown of ['Shot list for day two: opening crane\u00a0shot, then the wide one.', 'Shot list for da\ny two:openingcraneshot,\nthen the wide one.']) {
    assert.deepEqual(textDifferences(expected, shown), [], JSON.stringify(shown));
  }
  const lost = textDifferences('Page head. Boxed text in a box. Body.', 'Page head. Body.');
  assert.match(lost[0].what, /^text: 16 of 30 characters missing, 0 extra/);
  assert.deepEqual({ after: lost[1].after, expected: lost[1].expected, shown: lost[1].shown }, { after: 'Page head.', expected: 'Boxed text in a box.', shown: '' });
  const changed = textDifferences('Hello', '<![CDATA[Hello]]>');
  assert.match(changed[0].what, /0 of 5 characters missing, 12 extra/);
  // Cut short with the note: a beginning is no difference, other text is.
  assert.deepEqual(textDifferences('Page head. Boxed text. Body.', 'Page head.\nBoxed', { beginning: true }), []);
  assert.match(textDifferences('Page head. Boxed text. Body.', 'Page head. Body.', { beginning: true })[0].what, /missing/);
});

test('sheet differences: a cell cut with an ellipsis is no difference; another text, a missing cell and a grid past the cells are', () => {
  const csv = 'name,note\n' + `a,${'x'.repeat(300)}\n` + 'b,<![CDATA[Hello]]>\nc,plain\n';
  const reference = workbookCells('list.csv', Buffer.from(csv.replace('<![CDATA[Hello]]>', 'Hello')));
  const shown = {
    tabs: ['Sheet1'], active: 'Sheet1', empty: false, truncatedNote: false, firstRow: 1, firstCol: 'A',
    cells: [
      { row: 1, col: 'A', text: 'name' }, { row: 1, col: 'B', text: ' note ' },
      { row: 2, col: 'A', text: 'a' }, { row: 2, col: 'B', text: 'x'.repeat(200) + '…' },
      { row: 3, col: 'A', text: 'b' }, { row: 3, col: 'B', text: '<![CDATA[Hello]]>' },
      { row: 4, col: 'A', text: 'c' },
    ],
  };
  const differences = sheetDifferences(reference, { ...shown, lastRow: 1000, lastCol: 'B' });
  assert.deepEqual(differences.map((d) => [d.what, d.at ?? '', d.expected ?? '', d.shown ?? '']), [
    ['cells: 2 of 7 in view differ', '', '', ''],
    ['cell', 'B3', 'Hello', '<![CDATA[Hello]]>'],
    ['cell not shown', 'B4', 'plain', ''],
    ['grid', '', 'to B4 (text from A1 to B4)', 'to B1000'],
  ]);
});

test('sheet grid: it may reach empty cells the sheet writes for their style, and no further', () => {
  // Written as office writers write it: the sheet's cells, and an empty one with a style of its own at D5.
  const MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
  const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
  const str = (ref, text) => `<c r="${ref}" t="inlineStr"><is><t>${text}</t></is></c>`;
  const rows = `<row r="1">${str('A1', 'take')}${str('B1', 'length')}</row><row r="2">${str('A2', 'one')}<c r="B2"><v>12</v></c></row>` +
    `<row r="3">${str('A3', 'two')}<c r="B3"><v>9</v></c></row><row r="5"><c r="D5" s="1"/></row>`;
  const book = zip([
    { name: '[Content_Types].xml', data: Buffer.from('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>') },
    { name: '_rels/.rels', data: Buffer.from(`<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`) },
    { name: 'xl/workbook.xml', data: Buffer.from(`<?xml version="1.0"?><workbook xmlns="${MAIN}" xmlns:r="${REL}"><sheets><sheet name="Takes" sheetId="1" r:id="rId1"/></sheets></workbook>`) },
    { name: 'xl/_rels/workbook.xml.rels', data: Buffer.from(`<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>`) },
    { name: 'xl/worksheets/sheet1.xml', data: Buffer.from(`<?xml version="1.0"?><worksheet xmlns="${MAIN}"><dimension ref="A1:D5"/><sheetData>${rows}</sheetData></worksheet>`) },
  ]);
  const reference = workbookCells('takes.xlsx', book);
  const shown = (lastRow, lastCol) => ({ tabs: ['Takes'], active: 'Takes', empty: false, truncatedNote: false, firstRow: 1, firstCol: 'A', lastRow, lastCol,
    cells: [['take', 'length'], ['one', '12'], ['two', '9']].flatMap((texts, r) => texts.map((text, c) => ({ row: r + 1, col: 'AB'[c], text }))) });
  for (const [row, col] of [[3, 'B'], [5, 'D'], [4, 'C']]) assert.deepEqual(sheetDifferences(reference, shown(row, col)), [], `${col}${row}`);
  for (const [row, col] of [[2, 'B'], [3, 'A'], [1000, 'D'], [5, 'CV']]) {
    assert.deepEqual(sheetDifferences(reference, shown(row, col)).map((d) => d.what), ['grid'], `${col}${row}`);
  }
});

// A paragraph numbered as the Word renderer numbers it: its ::before adds one and draws the number.
const item = (label, content = 'counter(n, decimal) "."', increment = 'n 1') => ({ reset: 'none', set: 'none', increment: 'none', label, children: [], before: { reset: 'none', set: 'none', increment, content } });
const box = (reset, children, set = 'none') => ({ reset, set, increment: 'none', children });

test('list numbers as CSS counters draw them: a reset on each piece\'s wrapper starts again, one wrapper counts on', () => {
  const cases = [
    ['one wrapper', box('none', [box('n 0', [item('a'), item('b'), item('c')])]), ['1.', '2.', '3.']],
    ['a wrapper for each piece', box('none', [box('n 0', [item('a'), item('b')]), box('n 0', [item('c')])]), ['1.', '2.', '1.']],
    ['pieces under one reset', box('n 0', [box('none', [item('a'), item('b')]), box('none', [item('c')])]), ['1.', '2.', '3.']],
    ['a start of its own', box('n 24', [item('a'), item('b')]), ['25.', '26.']],
    ['no reset: an increment on a paragraph itself makes one its later siblings see', box('none', [{ ...box('none', []), increment: 'n 1', label: 'a', before: { reset: 'none', set: 'none', increment: 'none', content: 'counter(n)' } }, { ...box('none', []), increment: 'n 1', label: 'b', before: { reset: 'none', set: 'none', increment: 'none', content: 'counter(n)' } }]), ['1', '2']],
    ['upper roman and a level below, set again by each item above',
      box('h 0 s 0', [{ ...item('I', 'counter(h, upper-roman) "."', 'h 1'), set: 's 0' }, item('sub', 'counter(h, upper-roman) "." counter(s, lower-alpha) ")\\9 "', 's 1'),
        item('sub', 'counter(h, upper-roman) "." counter(s, lower-alpha) ")"', 's 1'), { ...item('II', 'counter(h, upper-roman) "."', 'h 1'), set: 's 0' },
        item('sub', 'counter(h, upper-roman) "." counter(s, lower-alpha) ")"', 's 1')]),
      ['I.', 'I.a)\t', 'I.b)', 'II.', 'II.a)']],
    ['counters() joins the nested ones', box('n 0', [item('a', 'counters(n, ".")'), { ...box('n 0', [item('b', 'counters(n, ".")')]), increment: 'none' }]), ['1', '1.1']],
  ];
  for (const [name, tree, numbers] of cases) assert.deepEqual(counterTexts(tree).map((d) => d.number), numbers, name);
});

test('paragraph breaks and a copy\'s lines: a paragraph split or joined is a difference, spacing is not', () => {
  const expected = 'Scene one.\nThe crew sets up.\n\nScene two.';
  assert.deepEqual(breakDifferences(expected, 'Scene one.\n  The crew   sets up.\nScene two.\n'), []);
  const cases = [
    ['split', 'Scene one.\nThe crew\nsets up.\nScene two.', 'paragraph breaks: 0 of 2 missing, 1 extra', 'extra', 'Scene one. The crew ¶ sets up. Scene two.'],
    ['joined', 'Scene one. The crew sets up.\nScene two.', 'paragraph breaks: 1 of 2 missing, 0 extra', 'missing', 'Scene one. ¶ The crew sets up. Scene t'],
  ];
  for (const [name, shown, summary, what, where] of cases) {
    const out = breakDifferences(expected, shown);
    assert.equal(out[0].what, summary, name);
    assert.equal(out[1].what, `paragraph breaks: ${what}`, name);
    assert.equal(out[1].expected ?? out[1].shown, where, name);
  }
  // Text that differs is compared only up to where it first does.
  assert.match(breakDifferences('a b\nc d\ne', 'a b\nc x\ne\nf')[0]?.what ?? 'none', /none/);
  // A copy counts its empty lines too, and loses no text.
  assert.deepEqual(copyDifferences('line 1\n\nline 3', 'line 1\n\nline 3'), []);
  assert.match(copyDifferences('line 1\n\nline 3', 'line 1\nline 3')[0].what, /^copy: line breaks: 1 of 1 missing/);
  assert.match(copyDifferences('line 1\nline 2\nline 3', 'line 1\nline 2')[0].what, /^copy: 5 of 15 characters missing/);
});

test('a text viewer\'s line breaks: a long line cut into floated blocks of rows runs on, a line\'s own end and a block that is no float end lines', () => {
  const { JSDOM } = createRequire(new URL('../../web/package.json', import.meta.url).pathname)('jsdom');
  // Rows of 10 as the viewer lays them out: a wrap mark between rows of a
  // line, blocks floated one under the other, a line's own break in its last row.
  const file = 'first line\n' + 'tested websocket client, '.repeat(2) + '\nlast line\n';
  const rows = ['first line\n', 'tested web', 'socket cli', 'ent, teste', 'd websocke', 't client, \n', 'last line\n'];
  // The block each row is in: the first ends with its line, the next two inside the long line.
  const blockOf = [0, 1, 1, 2, 2, 3, 3];
  let blocks = '';
  rows.forEach((row, i) => {
    if (i === 0 || blockOf[i] !== blockOf[i - 1]) blocks += (i > 0 ? '</code></pre>' : '') + '<pre><code>';
    else if (!rows[i - 1].endsWith('\n')) blocks += '<i></i>';
    blocks += row;
  });
  blocks += '<b></b></code></pre>';
  const page = (style, markup = blocks) => new JSDOM(`<style>.source pre{${style}}</style><div class="source">${markup}</div>`).window.document.body;
  const FLOATED = 'float:left;clear:left';
  const floated = page(FLOATED);
  assert.equal(floated.querySelector('.source').textContent, file, 'the fixture holds the file\'s text');
  const cases = [
    ['floated blocks, as the viewer', floated, { floatsRunOn: true }, []],
    ['a line break the file does not have, in a floated block', page(FLOATED, blocks.replace('socket cli', 'socket\ncli')), { floatsRunOn: true }, ['line breaks: 0 of 2 missing, 1 extra', 24]],
    // Blocks that are no floats stand apart: each edge inside the line ends one.
    // (At 27 and 45 characters into the text, whitespace aside: after "socket cli" and "d websocke".)
    ['blocks in the flow', page('display:block'), { floatsRunOn: true }, ['line breaks: 0 of 2 missing, 2 extra', 27, 45]],
    ['floated blocks, read as blocks', floated, {}, ['line breaks: 0 of 2 missing, 2 extra', 27, 45]],
  ];
  for (const [name, body, options, differences] of cases) {
    const out = breakDifferences(file, blockText(body, options), { label: 'line breaks' });
    assert.deepEqual(out.map((d) => d.at ?? d.what), differences, name);
  }
});

test('pages and list numbers against the whole rendering: a count, each part of each page and each number', () => {
  const page = (body, footer = 'Page footer', header = '', notes = '') => ({ header, body, notes, footer });
  const whole = [page('one two'), page('three')];
  assert.deepEqual(pageDifferences(whole, [page('one  two'), page('three')]), []);
  assert.deepEqual(pageDifferences(whole, [page('one'), page('two', ''), page('three')]).map((d) => [d.what, d.expected ?? '', d.shown ?? '']), [
    ['pages', '2', '3'],
    ['page footers: 1 of 2 pages differ, 1 more pages have one', '', ''],
    ['page 2 footer', 'Page footer', ''],
    ['page bodies: 2 of 2 pages differ, 1 more pages have one', '', ''],
    ['page 1 body', 'two', ''],
    ['page 2 body', 'hree', 'wo'],
  ]);
  const numbers = (...n) => n.map((number, i) => ({ number, label: `item ${i}` }));
  assert.deepEqual(numberDifferences(numbers('1.\t', '2.'), numbers('1.', '2.')), []);
  assert.deepEqual(numberDifferences(numbers('25.', '26.', '27.'), numbers('25.', '1.')).map((d) => [d.what, d.at ?? '', d.expected ?? '', d.shown ?? '']), [
    ['list numbers drawn', '', '3', '2'],
    ['list numbers: 1 of 2 differ', '', '', ''],
    ['list number', 2, '26. item 1', '1. item 1'],
  ]);
});

test('pixel difference of two drawings: nothing when the same (transparent is white), a garbled tile stands out', () => {
  const width = 64;
  const height = 64;
  const white = new Uint8ClampedArray(width * height * 4).fill(255);
  const clear = new Uint8ClampedArray(width * height * 4);
  assert.deepEqual(pixelDifference(white, clear, width, height), { mean: 0, worstTile: { x: 0, y: 0, mean: 0 }, offShare: 0 });
  // One 32-pixel tile black: a quarter of the page, the worst tile wholly off.
  const inked = white.slice();
  for (let y = 32; y < 64; y++) for (let x = 0; x < 32; x++) inked.fill(0, (y * width + x) * 4, (y * width + x) * 4 + 3);
  assert.deepEqual(pixelDifference(white, inked, width, height), { mean: 63.75, worstTile: { x: 0, y: 32, mean: 255 }, offShare: 0.25 });
});
