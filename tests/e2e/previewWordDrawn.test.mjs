// What the Word renderer draws, in the real window, set against the renderer
// alone (the preview probe's, as the benchmark renders a reader alone): a
// fraction in a body paragraph and in a footnote, and a dot written as maths
// in a footer, show as maths, and a copy of the whole frame holds their text;
// a footer "page {PAGE} of {NUMPAGES}" reads page 1, 2 and 3 of 3 on a
// document of three pages, page N of 12 on each of twelve built a piece at a
// time, and a document cut short at the budget numbers its pages and keeps
// the page count it stored.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { zip } from './support/previewFixtures.mjs';
import { openPreview, paint, probe } from './support/previewDialog.mjs';
import { useOwnScreen } from './support/ownScreen.mjs';
import { clipboardAfter, ctrlKeysInFrame, inFrame } from './support/frameInput.mjs';
import { para, REL, W, withWordPreviews as withPreviews, XML_HEAD as head } from './support/wordFixtures.mjs';

// The copy goes through the screen's clipboard and the frame needs the keyboard focus.
await useOwnScreen();

const MATH = 'http://schemas.openxmlformats.org/officeDocument/2006/math';
const failure = `(document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null)`;
// The frame once it is done: 'whole' (written out), 'shown' or 'cut' (laid out in slices).
const frameDone = `${failure} ?? ((f) => !f ? null : f.dataset.hbFrameSlices === undefined ? (f.getAttribute('srcdoc') ?? '').includes('</body>') && 'whole' : ['shown', 'cut'].includes(f.dataset.hbFrameSlices) && f.dataset.hbFrameSlices)(document.querySelector('[data-hb-preview-frame]'))`;
// The frame's document: the one it was given, parsed as its own parser does, or the one laid out in it.
const frameDocument = `((f) => f.dataset.hbFrameSlices === undefined ? new DOMParser().parseFromString(f.getAttribute('srcdoc'), 'text/html') : f.contentDocument)(document.querySelector('[data-hb-preview-frame]'))`;

// A Word package: the body, a footer on every page, footnotes, all deflated.
function wordPackage({ body, footer, footnotes = null }) {
  const part = (name, text) => ({ name, data: Buffer.from(text), deflate: true });
  const ns = `xmlns:w="${W}" xmlns:r="${REL}" xmlns:m="${MATH}"`;
  const link = (id, type, target) => `<Relationship Id="${id}" Type="${REL}/${type}" Target="${target}"/>`;
  return zip([
    part('[Content_Types].xml', `${head}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`),
    part('_rels/.rels', `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${link('rId1', 'officeDocument', 'word/document.xml')}</Relationships>`),
    part('word/_rels/document.xml.rels', `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${link('rIdF', 'footer', 'footer1.xml')}${footnotes === null ? '' : link('rIdN', 'footnotes', 'footnotes.xml')}</Relationships>`),
    part('word/footer1.xml', `${head}<w:ftr ${ns}>${footer}</w:ftr>`),
    ...(footnotes === null ? [] : [part('word/footnotes.xml', `${head}<w:footnotes ${ns}>${footnotes}</w:footnotes>`)]),
    part('word/document.xml', `${head}<w:document ${ns}><w:body>${body}<w:sectPr><w:footerReference w:type="default" r:id="rIdF"/><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:footer="708"/></w:sectPr></w:body></w:document>`),
  ]);
}

const run = (text) => `<w:r><w:t xml:space="preserve">${text}</w:t></w:r>`;
const maths = (inner) => `<m:oMath>${inner}</m:oMath>`;
const mathRun = (text) => `<m:r><m:t>${text}</m:t></m:r>`;
const quarter = maths(`<m:f><m:num>${mathRun('1')}</m:num><m:den>${mathRun('4')}</m:den></m:f>`);
const complex = (instruction, stored) =>
  `<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> ${instruction} </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>${run(stored)}<w:r><w:fldChar w:fldCharType="end"/></w:r>`;
const simple = (instruction, stored) => `<w:fldSimple w:instr=" ${instruction} ">${run(stored)}</w:fldSimple>`;
const pageOf = (stored) => `<w:p>${run('page ')}${complex('PAGE', '1')}${run(' of ')}${complex('NUMPAGES', stored)}</w:p>`;
const breakAfter = '<w:r><w:br w:type="page"/></w:r>';

// In the page: the fractions of a document (numerator/denominator), where
// they stand, and the footers' text.
const mathsOf = (doc) => `((doc) => ({
  fractions: [...doc.querySelectorAll('math mfrac')].map((f) => ({ text: [...f.children].map((part) => part.textContent).join('/'), note: f.closest('section.docx > ol') !== null })),
  footers: [...doc.querySelectorAll('section.docx > footer')].map((footer) => [...footer.querySelectorAll('p')].map((p) => p.textContent).join(' | ')),
}))(${doc})`;

test('Word maths in a body paragraph, a footnote and a footer show as the renderer draws them, and copy', { timeout: 300000 }, async () => {
  const bytes = wordPackage({
    body: `<w:p>${run('A quarter: ')}${quarter}${run(' of the reel')}<w:r><w:footnoteReference w:id="1"/></w:r></w:p>`,
    footnotes: `<w:footnote w:id="1"><w:p>${run('Noted: ')}${quarter}${run(' kept')}</w:p></w:footnote>`,
    footer: `<w:p>${run('Reel 4 ')}${maths(mathRun('\u00b7'))}${run(' Take 2')}</w:p>`,
  });
  await withPreviews([{ name: 'maths.docx', bytes }], async (s) => {
    const alone = await s.run(`done(${mathsOf(`new DOMParser().parseFromString(await ${probe}.wordWhole(arguments[0]), 'text/html')`)})`, bytes.toString('base64'));
    await openPreview(s, 'maths.docx');
    assert.equal(await s.waitFor(frameDone, 60000), 'whole');
    const shown = await s.eval(mathsOf(frameDocument));
    console.log(`maths.docx: the renderer alone ${JSON.stringify(alone)}; the window ${JSON.stringify(shown)}`);
    assert.deepEqual(alone.fractions, [{ text: '1/4', note: false }, { text: '1/4', note: true }]);
    assert.deepEqual(shown, alone);
    assert.match(shown.footers[0], /Reel 4 .*\u00b7.* Take 2/);
    // Drawn as fractions: each numerator above its denominator.
    await paint(s);
    const stacked = await inFrame(s, `[...document.querySelectorAll('mfrac')].map((f) => f.children[0].getBoundingClientRect().bottom <= f.children[1].getBoundingClientRect().top + 1)`);
    assert.deepEqual(stacked, [true, true]);
    // The copy holds the maths' text where the renderer's output has it.
    const clipboard = clipboardAfter('before the copy');
    await ctrlKeysInFrame(s, 'a', 'c');
    const copied = await clipboard();
    console.log(`maths.docx: copied ${JSON.stringify(copied)}`);
    const copy = copied.replace(/["\s]+/g, ' ');
    assert.match(copy, /A quarter: ?1 ?4 ?of the reel/);
    assert.match(copy, /Noted: ?1 ?4 ?kept/);
  });
});

// Pages of `perPage` paragraphs of seven runs with five properties each, as
// a word processor writes them, each page but the last ending in a break.
function pages(count, perPage) {
  const styled = (text) => `<w:r><w:rPr><w:rFonts w:ascii="Liberation Serif" w:hAnsi="Liberation Serif"/><w:color w:val="1F1F1F"/><w:sz w:val="24"/><w:szCs w:val="24"/><w:lang w:val="en-GB"/></w:rPr><w:t xml:space="preserve">${text}</w:t></w:r>`;
  const words = (n) => Array.from({ length: 5 }, (_, i) => ['slate', 'reel', 'take', 'dolly', 'grip', 'gaffer'][(n + i) % 6]).join(' ') + ' ';
  let body = '';
  for (let page = 0; page < count; page++) {
    for (let p = 0; p < perPage; p++) {
      body += `<w:p>${styled(`Page ${page + 1} line ${p + 1}: `)}${Array.from({ length: 6 }, (_, k) => styled(words(p + k))).join('')}${p === perPage - 1 && page < count - 1 ? breakAfter : ''}</w:p>`;
    }
  }
  return body;
}

test('a footer "page {PAGE} of {NUMPAGES}" reads each page\'s number and the count, whole, in pieces and cut short', { timeout: 900000 }, async () => {
  const threePages = [1, 2, 3].map((n) => `<w:p>${run(`Scene ${n}`)}${n < 3 ? breakAfter : ''}</w:p>`).join('');
  const files = [
    // Complex fields, and a simple one in roman numerals.
    { name: 'a-three-pages.docx', bytes: wordPackage({ body: threePages, footer: pageOf('9') + `<w:p>${run('sheet ')}${simple('PAGE \\* ROMAN', '1')}</w:p>` }) },
    // Long enough to be built a piece at a time, shown whole.
    { name: 'b-twelve-pages.docx', bytes: wordPackage({ body: pages(12, 60), footer: pageOf('9') }) },
    // Past the budget: shown as far as it reaches.
    { name: 'c-cut.docx', bytes: wordPackage({ body: pages(100, 60), footer: pageOf('99') }) },
  ];
  await withPreviews(files, async (s) => {
    const seen = {};
    for (const { name, bytes } of files) {
      const alone = name === 'c-cut.docx' ? null : await s.run(`done(${mathsOf(`new DOMParser().parseFromString(await ${probe}.wordWhole(arguments[0]), 'text/html')`)}.footers)`, bytes.toString('base64'));
      await openPreview(s, name);
      const state = await s.waitFor(frameDone, 300000);
      const { footers } = await s.eval(mathsOf(frameDocument));
      console.log(`${name}: ${state}, ${footers.length} footers; the window ${JSON.stringify(footers.slice(0, 4))}${footers.length > 4 ? ` ... ${JSON.stringify(footers.slice(-2))}` : ''}; the renderer alone ${alone === null ? '(not drawn: past the budget)' : `${JSON.stringify(alone.slice(0, 4))}${alone.length > 4 ? ` ... ${JSON.stringify(alone.slice(-2))}` : ''}`}`);
      seen[name] = { state, footers };
    }
    assert.deepEqual(seen['a-three-pages.docx'], { state: 'whole', footers: ['page 1 of 3 | sheet I', 'page 2 of 3 | sheet II', 'page 3 of 3 | sheet III'] });
    assert.deepEqual(seen['b-twelve-pages.docx'], { state: 'shown', footers: Array.from({ length: 12 }, (_, i) => `page ${i + 1} of 12`) });
    // Cut short: its pages numbered from 1, the count as it was stored.
    const cut = seen['c-cut.docx'];
    assert.equal(cut.state, 'cut');
    assert.ok(cut.footers.length >= 2 && cut.footers.length < 100, `${cut.footers.length} footers`);
    assert.deepEqual(cut.footers, cut.footers.map((_, i) => `page ${i + 1} of 99`));
  });
});
