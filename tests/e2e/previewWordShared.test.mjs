// Word documents whose few bytes the renderer would turn into much more, in
// the real window: a 100-page report whose header holds a 480 x 480 photo
// (one picture drawn on every page), a note of 100 paragraphs cited 400
// times, tables nested 1,000 deep and a paragraph whose changes of direction
// stray "p" elements split. Each is shown (or, the last two, refused) within
// 200 MiB of growth and without holding the page's thread for a second; the
// nested tables' pause is set beside an ordinary document's in the same run.
// And a long document closed while it is being read leaves the page's thread
// as quiet as an ordinary one closed the same way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageMemory } from './support/pageCost.mjs';
import { png, zip } from './support/previewFixtures.mjs';
import { closePreview, frameMarkup, openPreview, paint, steadyCostOf } from './support/previewDialog.mjs';
import { para, REL, W, withWordPreviews as withPreviews, XML_HEAD as head } from './support/wordFixtures.mjs';

const GROWTH_MIB = 200;
const GAP_MS = 1000;
const PKG = 'http://schemas.openxmlformats.org/package/2006/relationships';
const NS = `xmlns:w="${W}" xmlns:r="${REL}" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"`;
const words = (n, count) => Array.from({ length: count }, (_, i) => ['scene', 'take', 'reel', 'camera', 'light', 'sound', 'cut', 'frame'][(n + i) % 8] + i).join(' ');
const mark = (i) => `M${String(i).padStart(5, '0')}`;

// A Word document as word processors write one, its XML deflated: the body,
// and a header, notes and pictures where given.
function wordFile({ body, header, notes, media = [] }) {
  const part = (name, text) => ({ name, data: Buffer.from(text), deflate: true });
  const sectPr = `<w:sectPr>${header ? '<w:headerReference w:type="default" r:id="rIdH"/>' : ''}<w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708"/></w:sectPr>`;
  const links = (header ? `<Relationship Id="rIdH" Type="${REL}/header" Target="header1.xml"/>` : '') + (notes ? `<Relationship Id="rIdN" Type="${REL}/footnotes" Target="footnotes.xml"/>` : '');
  return zip([
    part('[Content_Types].xml', `${head}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`),
    part('_rels/.rels', `${head}<Relationships xmlns="${PKG}"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`),
    part('word/_rels/document.xml.rels', `${head}<Relationships xmlns="${PKG}">${links}</Relationships>`),
    part('word/document.xml', `${head}<w:document ${NS}><w:body>${body}${sectPr}</w:body></w:document>`),
    ...(header ? [part('word/header1.xml', `${head}<w:hdr ${NS}>${header}</w:hdr>`), part('word/_rels/header1.xml.rels', `${head}<Relationships xmlns="${PKG}">${media.map((m) => `<Relationship Id="${m.id}" Type="${REL}/image" Target="media/${m.name}"/>`).join('')}</Relationships>`)] : []),
    ...(notes ? [part('word/footnotes.xml', `${head}<w:footnotes ${NS}><w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>${notes}</w:footnotes>`)] : []),
    ...media.map((m) => ({ name: `word/media/${m.name}`, data: m.bytes })),
  ]);
}

// A photo's worth of bytes: 480 x 480 pixels of noise, which packs no smaller.
function photo() {
  let seed = 7;
  return png(480, 480, { pixels: () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 16) & 255 });
}

// A picture of 3 x 3 cm, inline.
const drawing = (id) =>
  `<w:p><w:r><w:drawing><wp:inline><wp:extent cx="1080000" cy="1080000"/><wp:docPr id="1" name="Photo"/><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic><pic:nvPicPr><pic:cNvPr id="1" name="photo.png"/><pic:cNvPicPr/></pic:nvPicPr>` +
  `<pic:blipFill><a:blip r:embed="${id}"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="1080000" cy="1080000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>`;

// A report of `pages` pages of 12 paragraphs, each page's first its mark, under a header holding the photo.
function report(pages) {
  let body = '';
  for (let page = 0; page < pages; page++) {
    body += para(`${mark(page)} ${words(page, 20)}`);
    for (let p = 1; p < 12; p++) body += para(words(page + p, 40));
    if (page < pages - 1) body += '<w:p><w:r><w:br w:type="page"/></w:r></w:p>';
  }
  return wordFile({ body, header: para('Unit B production report') + drawing('rIdP'), media: [{ id: 'rIdP', name: 'photo.png', bytes: photo() }] });
}

const failure = `(document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null)`;
// True once the frame is done: appended to its end (or cut short with the note), or written out whole.
const frameDone = `(() => {
  const f = document.querySelector('[data-hb-preview-frame]');
  return f ? f.dataset.hbFrameSlices !== 'laying-out' : false;
})()`;
// What the frame shows: its text, pictures (and how many are the photo,
// whether by their own source or by their class's rule) and whether the note cut it short.
const frameShows = `(() => {
  const doc = new DOMParser().parseFromString(${frameMarkup}, 'text/html');
  const styles = [...doc.querySelectorAll('style')].map((style) => style.textContent).join('');
  const photoClasses = [...styles.matchAll(/img\\.([\\w-]+)\\{content:url\\("data:image\\/png/g)].map((m) => m[1]);
  const images = [...doc.querySelectorAll('img')];
  return {
    text: doc.body.textContent,
    images: images.length,
    photos: images.filter((img) => (img.getAttribute('src') ?? '').startsWith('data:image/png') || photoClasses.some((name) => img.classList.contains(name))).length,
    cut: doc.querySelector('[data-hb-slices-note]') !== null,
  };
})()`;

// Shows `first` (a small document) so the viewer is in the page, then
// `name`, waiting for its frame to be done or the preview to fail: the
// growth and longest pause meanwhile, and what the frame shows.
async function measured(s, pid, first, name) {
  const start = async () => {
    await openPreview(s, first);
    assert.equal(await s.waitFor(`${failure} ?? (${frameDone} && 'done')`, 60000), 'done', first);
  };
  await start();
  const cost = await steadyCostOf(s, pid, async () => {
    await openPreview(s, name);
    const result = await s.waitFor(`${failure} ?? (${frameDone} && 'done')`, 180000).catch(() => 'still building after 180 s');
    for (let i = 0; i < 4; i++) await paint(s);
    return result;
  }, { bound: GAP_MS, start });
  const shown = cost.result === 'done' ? await s.eval(frameShows) : null;
  console.log(`${name}: ${cost.result}; page process ${cost.before.toFixed(0)} -> peak ${cost.peak.toFixed(0)} MiB (+${cost.growth.toFixed(0)}); longest gap ${cost.gap.toFixed(0)} ms` +
    (shown ? `; ${shown.images} pictures, ${shown.photos} of them the photo${shown.cut ? ', cut short' : ''}` : ''));
  return { ...cost, shown };
}

test('a photo in the header of every page, and a note cited 400 times, show within the budget', { timeout: 900000 }, async () => {
  const pages = 100;
  const cites = `<w:r><w:t xml:space="preserve">See the note </w:t></w:r>${'<w:r><w:footnoteReference w:id="1"/></w:r>'.repeat(400)}`;
  const note = `<w:footnote w:id="1">${Array.from({ length: 100 }, (_, i) => para(`Note line ${i} ${words(i, 12)}`)).join('')}</w:footnote>`;
  const files = [
    { name: 'a-small.docx', bytes: wordFile({ body: para('Call sheet') }) },
    { name: 'b-header-photo.docx', bytes: report(pages) },
    { name: 'c-cited-note.docx', bytes: wordFile({ body: `<w:p>${cites}</w:p>${para('After the notes')}`, notes: note }) },
  ];
  console.log(files.map((f) => `${f.name}: ${f.bytes.length} bytes`).join('; '));
  await withPreviews(files, async (s, pid) => {
    const report = await measured(s, pid, 'a-small.docx', 'b-header-photo.docx');
    assert.equal(report.result, 'done', 'the report shows');
    // Every page it shows has the photo in its header; all of them, or as far as the budget reaches.
    const shownPages = (report.shown.text.match(/M\d{5}/g) ?? []).length;
    assert.ok(shownPages === pages || (report.shown.cut && shownPages >= 30), `${shownPages} of ${pages} pages shown`);
    assert.ok(report.shown.photos >= shownPages, `${report.shown.photos} photos on ${shownPages} pages`);
    assert.ok(report.growth < GROWTH_MIB, `the report grew the page by ${report.growth.toFixed(0)} MiB`);
    assert.ok(report.gap < GAP_MS, `the report held the page's thread for ${report.gap.toFixed(0)} ms`);
    await closePreview(s);

    const cited = await measured(s, pid, 'a-small.docx', 'c-cited-note.docx');
    assert.equal(cited.result, 'done', 'the document citing its note 400 times shows');
    assert.match(cited.shown.text, /Note line 99 /);
    assert.match(cited.shown.text, /After the notes/);
    assert.ok(cited.growth < GROWTH_MIB, `the cited note grew the page by ${cited.growth.toFixed(0)} MiB`);
    assert.ok(cited.gap < GAP_MS, `the cited note held the page's thread for ${cited.gap.toFixed(0)} ms`);
    await closePreview(s);
    await paint(s);
    console.log(`c-cited-note.docx closed: page process ${pageMemory(pid).rss.toFixed(0)} MiB (${cited.before.toFixed(0)} MiB before it opened)`);
  });
});

test('tables nested 1,000 deep are shown or refused without holding the page', { timeout: 600000 }, async () => {
  const nested = (depth) => '<w:tbl><w:tr><w:tc>'.repeat(depth) + para('The innermost cell') + '</w:tc></w:tr></w:tbl>'.repeat(depth) + para('After the table');
  const table = (rows) => `<w:tbl>${Array.from({ length: rows }, (_, r) => `<w:tr>${Array.from({ length: 4 }, (_, c) => `<w:tc>${para(`r${r}c${c}`)}</w:tc>`).join('')}</w:tr>`).join('')}</w:tbl>`;
  const files = [
    { name: 'a-small.docx', bytes: wordFile({ body: para('Call sheet') }) },
    // An ordinary document with tables: what the pause is set against.
    { name: 'b-tables.docx', bytes: wordFile({ body: Array.from({ length: 20 }, (_, i) => para(words(i, 30)) + table(5)).join('') }) },
    { name: 'c-nested.docx', bytes: wordFile({ body: nested(1000) }) },
  ];
  console.log(`c-nested.docx: ${files[2].bytes.length} bytes`);
  await withPreviews(files, async (s, pid) => {
    const ordinary = await measured(s, pid, 'a-small.docx', 'b-tables.docx');
    assert.equal(ordinary.result, 'done', 'the ordinary document with tables shows');
    await closePreview(s);
    const deep = await measured(s, pid, 'a-small.docx', 'c-nested.docx');
    assert.ok(['done', 'too-large'].includes(deep.result), `the nested tables: ${deep.result}`);
    // Under a second on a quiet machine; on a busy one, within a few times
    // what the ordinary document held it for.
    const bound = Math.max(GAP_MS, 4 * ordinary.gap);
    assert.ok(deep.gap < bound, `the nested tables held the page's thread for ${deep.gap.toFixed(0)} ms (the ordinary document ${ordinary.gap.toFixed(0)} ms)`);
    assert.ok(deep.growth < GROWTH_MIB, `the nested tables grew the page by ${deep.growth.toFixed(0)} MiB`);
  });
});

// One paragraph whose text changes direction 27,000 times, an empty "p" of
// another namespace after every ten changes (1.8 KB packed): the renderer
// lays the paragraph out as one whatever stands in it, so it is charged as
// one, and refused before it is built.
test('a paragraph whose changes of direction stray elements named "p" split is charged as one', { timeout: 600000 }, async () => {
  const ten = 'a\u05d0'.repeat(5) + 'b';
  const split = `<w:p><w:r><w:t>${`${ten}<x:p xmlns:x="urn:x"/>`.repeat(2700)}</w:t></w:r></w:p>`;
  const files = [
    { name: 'a-small.docx', bytes: wordFile({ body: para('Call sheet') }) },
    { name: 'b-split-directions.docx', bytes: wordFile({ body: split + para('After the paragraph') }) },
  ];
  console.log(`b-split-directions.docx: ${files[1].bytes.length} bytes`);
  await withPreviews(files, async (s, pid) => {
    const split = await measured(s, pid, 'a-small.docx', 'b-split-directions.docx');
    assert.ok(['done', 'too-large'].includes(split.result), `the split paragraph: ${split.result}`);
    assert.ok(split.gap < GAP_MS, `the split paragraph held the page's thread for ${split.gap.toFixed(0)} ms`);
    assert.ok(split.growth < GROWTH_MIB, `the split paragraph grew the page by ${split.growth.toFixed(0)} MiB`);
  });
});

// In the page, from now: a timer every 10 ms notes how late it comes; once
// it has come on time (within 20 ms) for 300 ms, the page is quiet again and
// `window.__quiet` holds how long after now the last late tick came (ms).
const watchQuiet = `(() => {
  clearInterval(window.__quietTimer);
  const start = performance.now();
  window.__closedAt = start;
  let last = start;
  let lastLate = start;
  window.__quiet = null;
  window.__quietTimer = setInterval(() => {
    const now = performance.now();
    if (now - last - 10 > 20) lastLate = now;
    last = now;
    if (now - lastLate >= 300) {
      window.__quiet = { busy: lastLate - start };
      clearInterval(window.__quietTimer);
    }
  }, 10);
  return true;
})()`;
// From now, `window.__busy` sums how long the page's thread was held past 5 ms at once (ms).
const watchBusy = `(() => {
  clearInterval(window.__busyTimer);
  let last = performance.now();
  window.__busy = 0;
  window.__busyTimer = setInterval(() => {
    const now = performance.now();
    window.__busy += Math.max(0, now - last - 15);
    last = now;
  }, 10);
  return true;
})()`;

// A long report as word processors write it (ids, fonts and sizes on every run): some 21 MB of XML,
// as much as the budget holds of a document's text with room to show it.
function longReport() {
  const run = (text) => `<w:r w:rsidRPr="00A1B2C3"><w:rPr><w:rFonts w:ascii="Liberation Serif" w:hAnsi="Liberation Serif" w:cs="Liberation Serif"/><w:color w:val="1F1F1F"/><w:sz w:val="24"/><w:szCs w:val="24"/><w:lang w:val="en-GB"/></w:rPr><w:t xml:space="preserve">${text}</w:t></w:r>`;
  let body = '';
  for (let n = 0; n < 10000; n++) body += `<w:p w:rsidR="00D4E5F6" w:rsidRDefault="00D4E5F6"><w:pPr><w:spacing w:after="120"/><w:jc w:val="both"/></w:pPr>${run(mark(n) + ' ')}${Array.from({ length: 6 }, (_, k) => run(words(n + k, 5) + ' ')).join('')}</w:p>`;
  return wordFile({ body });
}

// A document closed while it is read: nothing of it is built after (the
// sanitiser, which every document's build ends with, records no step), and
// the page is quiet again as soon as after an ordinary one closed the same way.
test('a Word document closed while it is read leaves the page as quiet as an ordinary one', { timeout: 600000 }, async () => {
  const files = [
    { name: 'a-small.docx', bytes: wordFile({ body: para('Call sheet') }) },
    { name: 'b-ordinary.docx', bytes: wordFile({ body: Array.from({ length: 300 }, (_, i) => para(`${mark(i)} ${words(i, 40)}`)).join('') }) },
    { name: 'c-long.docx', bytes: longReport() },
  ];
  await withPreviews(files, async (s) => {
    // Opens `name` and closes it once the page has been busy reading it for
    // 30 ms, before it shows any of it: how long the page stays busy after,
    // and the steps built after.
    const closedWhileRead = async (name) => {
      await openPreview(s, 'a-small.docx');
      assert.equal(await s.waitFor(`${failure} ?? (${frameDone} && 'done')`, 60000), 'done');
      await closePreview(s);
      await paint(s);
      await s.eval(`(performance.clearMeasures('hb-preview-sanitise'), ${watchBusy})`);
      await openPreview(s, name);
      const state = await s.waitFor(`window.__busy >= 30 && !document.querySelector('[data-hb-preview-frame]') ? 'reading' : ${failure} ?? (${frameDone} && 'done')`, 60000);
      await s.eval(`(${watchQuiet}, document.querySelector('[data-hb-preview-close]').click(), true)`);
      await s.waitFor(`document.querySelector('[data-hb-preview-dialog]') === null`);
      const quiet = await s.waitFor('window.__quiet', 120000);
      const builtAfter = await s.eval(`performance.getEntriesByName('hb-preview-sanitise').filter((m) => m.startTime >= window.__closedAt).length`);
      console.log(`${name}: closed while ${state}; the page was busy ${quiet.busy.toFixed(0)} ms after, and built ${builtAfter} steps`);
      return { state, after: quiet.busy, builtAfter };
    };
    const ordinary = await closedWhileRead('b-ordinary.docx');
    const long = await closedWhileRead('c-long.docx');
    assert.equal(long.state, 'reading', 'the long document was closed while it was read');
    assert.equal(long.builtAfter, 0, 'the long document was built on after it was closed');
    const bound = Math.max(GAP_MS, 4 * ordinary.after);
    assert.ok(long.after < bound, `the page was busy ${long.after.toFixed(0)} ms after the long document closed (${ordinary.after.toFixed(0)} ms after the ordinary one)`);
  });
});
