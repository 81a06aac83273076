// Long documents in the real window: a Word report of 3,000 paragraphs of 40
// words, a Markdown note of 800 KB (600 code blocks and a 300-row table), a
// Markdown changelog of 1 MB and a Word document of 100 pages (12.6 MB of
// document XML). Each is shown rendered
// (not plain, not refused), all of its text or a beginning of it up to the
// note that the rest is not shown, and the page's thread is never held much
// longer than by an ordinary file of the same kind in the same run. Each
// one's time to its first screen and to the end of its frame is recorded, as
// the engine saw them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { admin } from './support/devservice.mjs';
import { Session, tempHome } from './support/driver.mjs';
import { signedInForPreviews } from './support/storedSession.mjs';
import { pagePid } from './support/pageCost.mjs';
import { changelog, docx, zip } from './support/previewFixtures.mjs';
import { openPreview, steadyCostOf } from './support/previewDialog.mjs';

const GAP_MS = 1000;
const WORD = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
const words = (n, count) => Array.from({ length: count }, (_, i) => ['scene', 'take', 'reel', 'camera', 'light', 'sound', 'cut', 'frame'][(n + i) % 8] + i).join(' ');
const mark = (i) => `M${String(i).padStart(5, '0')}`;

// Paragraphs (3,000 in the report), each its mark and 39 words.
const report = (paragraphs = 3000) => docx(Array.from({ length: paragraphs }, (_, i) => `${mark(i)} ${words(i, 39)}`));

// Sections of a heading, a paragraph and a code block, then a table: 800 KB
// of 600 sections and 300 rows.
function note(sections = 600, rows = 300) {
  let text = '# Production notes\n\n';
  for (let i = 0; i < sections; i++) {
    // Every tenth block highlighted, the others as logs and output are: plain.
    text += `## ${mark(i)} Day ${i}\n\nThe crew ${words(i, 30)}.\n\n\`\`\`${i % 10 === 0 ? 'js' : ''}\n`;
    for (let l = 0; l < 15; l++) text += `const shot${l} = load('reel-${i}', { take: ${l}, camera: 'B', lens: 35 })\n`;
    text += '```\n\n';
  }
  text += '| Row | Scene | Notes |\n| --- | --- | --- |\n';
  for (let r = 0; r < rows; r++) text += `| ${mark(sections + r)} | ${r} | ${words(r, 12)} |\n`;
  return Buffer.from(text);
}

// 100 pages of 60 paragraphs in runs as a word processor writes them (ids,
// fonts and sizes on every run): about 12.6 MB of document XML.
function longWord() {
  const run = (text) => `<w:r w:rsidRPr="00A1B2C3"><w:rPr><w:rFonts w:ascii="Liberation Serif" w:hAnsi="Liberation Serif" w:cs="Liberation Serif"/><w:color w:val="1F1F1F"/><w:sz w:val="24"/><w:szCs w:val="24"/><w:lang w:val="en-GB"/></w:rPr><w:t xml:space="preserve">${text}</w:t></w:r>`;
  let body = '';
  let n = 0;
  for (let page = 0; page < 100; page++) {
    for (let p = 0; p < 60; p++, n++) {
      const breaks = p === 59 && page < 99 ? '<w:r><w:br w:type="page"/></w:r>' : '';
      body += `<w:p w:rsidR="00D4E5F6" w:rsidRDefault="00D4E5F6" w:rsidP="00D4E5F6"><w:pPr><w:spacing w:after="120" w:line="276" w:lineRule="auto"/><w:jc w:val="both"/></w:pPr>${run(mark(n) + ' ')}${Array.from({ length: 6 }, (_, k) => run(words(n + k, 5) + ' ')).join('')}${breaks}</w:p>`;
    }
  }
  const head = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';
  return {
    paragraphs: n,
    bytes: zip([
      { name: '[Content_Types].xml', deflate: true, data: Buffer.from(`${head}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`) },
      { name: '_rels/.rels', deflate: true, data: Buffer.from(`${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>`) },
      { name: 'word/document.xml', deflate: true, data: Buffer.from(`${head}<w:document xmlns:w="${W}"><w:body>${body}<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>`) },
    ]),
  };
}

const failure = `(document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null)`;
// The frame's text: what the page laid out in it, or the document it was given.
const frameText = `(() => {
  const f = document.querySelector('[data-hb-preview-frame]');
  if (!f) return '';
  const body = f.contentDocument?.body;
  return body ? body.textContent : (f.getAttribute('srcdoc') ?? '');
})()`;
// True once the frame is done: appended to the end (or cut short with the
// note), or written out whole.
const frameDone = `(() => {
  const f = document.querySelector('[data-hb-preview-frame]');
  if (!f) return false;
  const state = f.dataset.hbFrameSlices;
  return state === undefined ? f.contentDocument?.readyState !== 'loading' : state !== 'laying-out';
})()`;
// The marks the frame shows, in order from the first, and whether the note ends it.
const shownMarks = `(() => {
  const text = ${frameText};
  let count = 0;
  for (const m of text.matchAll(/M(\\d{5})/g)) { if (Number(m[1]) !== count) break; count++; }
  const f = document.querySelector('[data-hb-preview-frame]');
  return { count, cut: f?.contentDocument?.querySelector('[data-hb-slices-note]') != null };
})()`;

// In the page, from now: when the frame first shows text, and when it is
// done (ms), each seen at the first task the page's thread is free for.
const watchShown = `(() => {
  clearInterval(window.__shownTimer);
  const start = performance.now();
  // The frame of the file shown before is not this one's.
  const before = document.querySelector('[data-hb-preview-frame]');
  window.__shown = { first: -1, done: -1 };
  window.__shownTimer = setInterval(() => {
    const f = document.querySelector('[data-hb-preview-frame]');
    if (f === before && ${failure} === null) return;
    const body = f?.dataset.hbFrameSlices !== undefined ? f.contentDocument?.body : null;
    if (window.__shown.first < 0 && (body ? body.textContent.length > 0 : ${frameDone})) window.__shown.first = performance.now() - start;
    if (${frameDone} || ${failure} !== null) {
      window.__shown.done = performance.now() - start;
      clearInterval(window.__shownTimer);
    }
  }, 10);
  return true;
})()`;

// Opens `name` and waits until its frame is done (or the preview failed):
// the longest time the page's thread was held meanwhile, the page's growth,
// and the times to the first screen and to the end. `again`, as steadyCostOf
// takes it.
async function measured(s, pid, name, again) {
  const cost = await steadyCostOf(s, pid, async () => {
    await s.eval(`(performance.clearMeasures('hb-preview-sanitise'), true)`);
    await s.eval(watchShown);
    await openPreview(s, name);
    return s.waitFor(`${failure} ?? (${frameDone} && 'done')`, 120000);
  }, again);
  const shownAt = await s.waitFor(`window.__shown.done >= 0 && window.__shown`, 10000).catch(() => ({ first: -1, done: -1 }));
  return { ...cost, shownAt };
}

const shownInSlices = { shown: true, text: true, pause: true };
// Measured in the first test's session (the files share it).
let longWordResult = null;
// How many of its marks the 100-page document showed.
let longWordShown = 0;

test('long Word and Markdown documents are shown in slices, the page answering throughout', { timeout: 900000 }, async () => {
  const long = longWord();
  // Each release's heading is its mark.
  const log = changelog(1024 * 1024, mark);
  const files = [
    { name: 'a-small.docx', bytes: docx(['Call sheet', 'Day one']), mimeType: WORD },
    // An ordinary document of the same kind, a tenth as long: what the page's pauses are set against.
    { name: 'b-ordinary.docx', bytes: report(300), mimeType: WORD },
    { name: 'c-report.docx', bytes: report(), mimeType: WORD, marks: 3000 },
    { name: 'd-long.docx', bytes: long.bytes, mimeType: WORD, marks: long.paragraphs },
    { name: 'e-small.md', bytes: Buffer.from('# Small\n\ntext\n'), mimeType: 'text/markdown' },
    { name: 'f-ordinary.md', bytes: note(60, 30), mimeType: 'text/markdown' },
    { name: 'g-note.md', bytes: note(), mimeType: 'text/markdown', marks: 900 },
    { name: 'h-ordinary-changelog.md', bytes: Buffer.from(changelog(100 * 1024, mark).text), mimeType: 'text/markdown' },
    { name: 'i-changelog.md', bytes: Buffer.from(log.text), mimeType: 'text/markdown', marks: log.releases },
  ];
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  for (const f of files) {
    await admin('POST', `/__dev/users/${user.id}/files`, { name: f.name, contentBase64: f.bytes.toString('base64'), mimeType: f.mimeType });
  }
  const s = await Session.start({ env: tempHome() });
  const results = {};
  try {
    await signedInForPreviews(s, session);
    const pid = pagePid(s.driver.pid);
    // Each kind: a small file first (the viewer's code loaded), then an
    // ordinary one measured, then the long ones, each measured from it.
    for (const [first, small, longOnes] of [
      ['a-small.docx', 'b-ordinary.docx', ['c-report.docx', 'd-long.docx']],
      ['e-small.md', 'f-ordinary.md', ['g-note.md']],
      ['e-small.md', 'h-ordinary-changelog.md', ['i-changelog.md']],
    ]) {
      // Opens `name` and waits until its frame is done (or the preview failed).
      const shownWhole = async (name) => {
        await openPreview(s, name);
        return s.waitFor(`${failure} ?? (${frameDone} && 'done')`, 60000);
      };
      assert.equal(await shownWhole(first), 'done', first);
      const ordinary = await measured(s, pid, small);
      assert.equal(ordinary.result, 'done', small);
      console.log(`${small}: longest gap ${ordinary.gap.toFixed(0)} ms, growth ${ordinary.growth.toFixed(0)} MiB; first screen ${ordinary.shownAt.first.toFixed(0)} ms, whole ${ordinary.shownAt.done.toFixed(0)} ms`);
      for (const name of longOnes) {
        const { marks } = files.find((f) => f.name === name);
        // Under a second on a quiet machine; on a busy one, within a few
        // times what a document a tenth as long held it for: the layout's
        // pauses do not grow with the length.
        const bound = Math.max(GAP_MS, 4 * ordinary.gap);
        const cost = await measured(s, pid, name, { bound, start: () => shownWhole(small) });
        const shown = cost.result === 'done' ? await s.eval(shownMarks) : { count: 0, cut: false };
        const plain = await s.eval(`document.querySelector('[data-hb-text-plain]') !== null`);
        // Slices laid out, the time they took all together and the longest one (ms).
        const layout = await s.eval(`document.querySelector('[data-hb-preview-frame]')?.dataset.hbFrameLayout ?? 'whole'`);
        // The sanitiser's steps (ms each), where the page records them.
        const sanitise = await s.eval(`performance.getEntriesByName('hb-preview-sanitise').map((m) => Math.round(m.duration)).join(' ')`);
        console.log(`${name}: ${cost.result}${plain ? ' (plain)' : ''}; ${shown.count} of ${marks} marks${shown.cut ? ', then the note' : ''}; longest gap ${cost.gap.toFixed(0)} ms (the ordinary file ${ordinary.gap.toFixed(0)} ms), growth ${cost.growth.toFixed(0)} MiB; first screen ${cost.shownAt.first.toFixed(0)} ms, whole ${cost.shownAt.done.toFixed(0)} ms; slices (count, ms, longest ms): ${layout}; sanitising steps (ms): ${sanitise || 'none'}`);
        if (name === 'd-long.docx') longWordShown = shown.count;
        results[name] = {
          shown: cost.result === 'done' && !plain,
          // All of it, or its first page (60 marks) at the least, then the note.
          text: shown.count === marks || (shown.cut && shown.count >= Math.min(marks, 60)),
          pause: cost.gap < bound,
        };
        await shownWhole(small);
      }
    }
  } finally {
    await s.stop();
  }
  longWordResult = results['d-long.docx'];
  delete results['d-long.docx'];
  assert.deepEqual(results, { 'c-report.docx': shownInSlices, 'g-note.md': shownInSlices, 'i-changelog.md': shownInSlices });
});

// Its length alone refuses nothing: it is built a piece at a time. Shown
// whole it grows the page by 350-390 MiB (peak), past the preview's budget:
// it is shown as far as what its pages keep fits, at least 30 of its 100
// pages (a piece's build given back once it is rendered, its pages charged
// for what they keep as they are laid out).
test('a Word document of 100 pages is shown in slices, as far as the budget reaches', () => {
  assert.deepEqual(longWordResult, shownInSlices);
  assert.ok(longWordShown >= 30 * 60, `${longWordShown} of its 6,000 marks shown`);
});
