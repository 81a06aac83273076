// Word documents in the real window, made here: one whose only text is in a
// text box, and one whose text is in a group of shapes' text boxes, show that
// text; documents whose text changes direction at every
// character (Hebrew beside Latin letters and digits), one long paragraph and
// 3,000 short ones, each leave the page within 200 MiB of growth and never
// hold its thread for a second: shown, or refused as too large before they
// are laid out. A document of 100 pages whose style part holds 80,000
// elements (2.8 MB, as office programs keep them, nearly all unused) is shown
// whole within 200 MiB, as the same pages with the few styles they use.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageMemory, resetPeak, watchGaps } from './support/pageCost.mjs';
import { officeStyles, zip } from './support/previewFixtures.mjs';
import { closePreview, frameMarkup, openPreview, paint, probe, steadyCostOf } from './support/previewDialog.mjs';
import { para, REL, W, withWordPreviews as withPreviews, XML_HEAD as head } from './support/wordFixtures.mjs';

const GROWTH_MIB = 200;
const GAP_MS = 1000;

// A Word document of the given body, its parts deflated as word processors write them.
function wordFile(body) {
  const part = (name, text) => ({ name, data: Buffer.from(text), deflate: true });
  return zip([
    part('[Content_Types].xml', `${head}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`),
    part('_rels/.rels', `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`),
    part('word/document.xml', `${head}<w:document xmlns:w="${W}" xmlns:v="urn:schemas-microsoft-com:vml" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" xmlns:wpg="http://schemas.microsoft.com/office/word/2010/wordprocessingGroup" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><w:body>${body}<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>`),
  ]);
}

// A text box as Word writes one: a drawing for readers that know it, a VML shape as the fallback.
const textBox = (text) =>
  `<w:p><w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:drawing><wps:wsp><wps:txbx><w:txbxContent>${para(text)}</w:txbxContent></wps:txbx></wps:wsp></w:drawing></mc:Choice>` +
  `<mc:Fallback><w:pict><v:shape type="#_x0000_t202" style="position:absolute;margin-left:36pt;margin-top:18pt;width:220pt;height:60pt;z-index:251659264"><v:textbox><w:txbxContent>${para(text)}</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r></w:p>`;
// Hebrew letters alternating with Latin letters and digits: a change of direction at every character.
const mixed = (length) => 'a\u05d0\u05d11\u05d2b'.repeat(Math.ceil(length / 6)).slice(0, length);

const failure = `(document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null)`;
const frameText = frameMarkup;

// The frame's text as the frame's own parser reads its document.
const shownText = `new DOMParser().parseFromString(${frameText}, 'text/html').body.textContent`;

// A group of two text boxes as Word writes one: the group as a drawing, and
// a VML group as the fallback (which the renderer leaves out).
const EMU = 12700;
const groupShape = (text, top) =>
  `<wps:wsp><wps:cNvSpPr txBox="1"/><wps:spPr><a:xfrm><a:off x="0" y="${top * EMU}"/><a:ext cx="${220 * EMU}" cy="${30 * EMU}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></wps:spPr>` +
  `<wps:txbx><w:txbxContent>${para(text)}</w:txbxContent></wps:txbx><wps:bodyPr/></wps:wsp>`;
const group = (first, second) =>
  `<w:p><w:r><mc:AlternateContent><mc:Choice Requires="wpg"><w:drawing><wp:anchor simplePos="0" relativeHeight="1" behindDoc="0" locked="0" layoutInCell="1" allowOverlap="1"><wp:simplePos x="0" y="0"/>` +
  `<wp:positionH relativeFrom="column"><wp:posOffset>${36 * EMU}</wp:posOffset></wp:positionH><wp:positionV relativeFrom="paragraph"><wp:posOffset>${18 * EMU}</wp:posOffset></wp:positionV>` +
  `<wp:extent cx="${220 * EMU}" cy="${70 * EMU}"/><wp:wrapNone/><wp:docPr id="1" name="Group 1"/><a:graphic><a:graphicData uri="http://schemas.microsoft.com/office/word/2010/wordprocessingGroup"><wpg:wgp><wpg:cNvGrpSpPr/>` +
  `<wpg:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="${220 * EMU}" cy="${70 * EMU}"/><a:chOff x="0" y="0"/><a:chExt cx="${220 * EMU}" cy="${70 * EMU}"/></a:xfrm></wpg:grpSpPr>` +
  `${groupShape(first, 0)}${groupShape(second, 40)}</wpg:wgp></a:graphicData></a:graphic></wp:anchor></w:drawing></mc:Choice>` +
  `<mc:Fallback><w:pict><v:group style="position:absolute;margin-left:36pt;margin-top:18pt;width:220pt;height:70pt;z-index:251659264" coordsize="2200,700">` +
  `<v:shape type="#_x0000_t202" style="position:absolute;width:2200;height:300"><v:textbox><w:txbxContent>${para(first)}</w:txbxContent></v:textbox></v:shape>` +
  `<v:shape type="#_x0000_t202" style="position:absolute;top:400;width:2200;height:300"><v:textbox><w:txbxContent>${para(second)}</w:txbxContent></v:textbox></v:shape>` +
  `</v:group></w:pict></mc:Fallback></mc:AlternateContent></w:r></w:p>`;

test('Word documents whose text is in text boxes, alone or in a group of shapes, show that text', { timeout: 300000 }, async () => {
  const files = [
    { name: 'a-text-box.docx', bytes: wordFile(textBox('Call sheet, day 2: unit B at the harbour')), text: /Call sheet, day 2: unit B at the harbour/ },
    { name: 'b-group.docx', bytes: wordFile(para('Slate') + group('Unit B call time 06:00', 'Harbour gate code 4471')), text: /Slate.*Unit B call time 06:00.*Harbour gate code 4471/s },
  ];
  await withPreviews(files, async (s) => {
    for (const { name, text } of files) {
      await openPreview(s, name);
      const result = await s.waitFor(`${frameText}.includes('</body>') ? 'shown' : ${failure}`, 60000);
      assert.equal(result, 'shown', name);
      assert.match(await s.eval(shownText), text, name);
      // Not inside a picture the frame would leave out.
      assert.equal(await s.eval(`new DOMParser().parseFromString(${frameText}, 'text/html').querySelector('svg, foreignObject') === null`), true, name);
      await closePreview(s);
    }
  });
});

test('Word documents whose text changes direction at every character stay within the budget', { timeout: 600000 }, async () => {
  const files = [
    { name: 'a-small.docx', bytes: wordFile(para('Call sheet')) },
    { name: 'b-one-paragraph.docx', bytes: wordFile(para(mixed(600_000))) },
    { name: 'c-paragraphs.docx', bytes: wordFile(Array.from({ length: 3000 }, () => para(mixed(200))).join('')) },
  ];
  await withPreviews(files, async (s, pid) => {
    for (const name of ['b-one-paragraph.docx', 'c-paragraphs.docx']) {
      // The viewer is in the page first: what is measured is the file's own cost.
      await openPreview(s, 'a-small.docx');
      assert.equal(await s.waitFor(`${frameText}.includes('Call sheet') ? 'shown' : ${failure}`, 60000), 'shown');
      await paint(s);
      resetPeak(pid);
      const before = pageMemory(pid);
      await s.eval(watchGaps);
      await openPreview(s, name);
      const result = await s.waitFor(`${frameText}.includes('\u05d0\u05d11') ? 'shown' : ${failure}`, 120000);
      for (let i = 0; i < 4; i++) await paint(s);
      const after = pageMemory(pid);
      const gap = await s.eval('window.__gap');
      console.log(`${name}: ${result}; page process ${before.rss.toFixed(0)} -> peak ${after.peak.toFixed(0)} MiB; longest gap ${gap.toFixed(0)} ms`);
      assert.ok(['shown', 'too-large'].includes(result), `${name}: ${result}`);
      assert.ok(after.peak - before.rss < GROWTH_MIB, `${name}: the page grew from ${before.rss.toFixed(0)} to a peak of ${after.peak.toFixed(0)} MiB`);
      assert.ok(gap < GAP_MS, `${name}: the page's thread was held for ${gap.toFixed(0)} ms`);
      await closePreview(s);
    }
  });
});

// Shows the small document (the viewer's code loaded, the page as before a step).
async function smallShown(s) {
  await openPreview(s, 'a-small.docx');
  assert.equal(await s.waitFor(`${frameText}.includes('Call sheet') ? 'shown' : ${failure}`, 60000), 'shown');
}

// A Word package of the given body, with its numbering and footer parts.
function wordPackage(body, { footer = null } = {}) {
  const part = (name, text) => ({ name, data: Buffer.from(text), deflate: true });
  const types = `${head}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`;
  const numbering =
    `${head}<w:numbering xmlns:w="${W}"><w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="decimal"/><w:lvlText w:val="%1."/><w:lvlJc w:val="left"/><w:pPr><w:ind w:left="720" w:hanging="360"/></w:pPr></w:lvl></w:abstractNum>` +
    `<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>`;
  const links =
    `<Relationship Id="rIdN" Type="${REL}/numbering" Target="numbering.xml"/>` + (footer === null ? '' : `<Relationship Id="rIdF" Type="${REL}/footer" Target="footer1.xml"/>`);
  const footerRef = footer === null ? '' : '<w:footerReference w:type="default" r:id="rIdF"/>';
  return zip([
    part('[Content_Types].xml', types),
    part('_rels/.rels', `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`),
    part('word/_rels/document.xml.rels', `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${links}</Relationships>`),
    part('word/numbering.xml', numbering),
    ...(footer === null ? [] : [part('word/footer1.xml', `${head}<w:ftr xmlns:w="${W}">${para(footer)}</w:ftr>`)]),
    part(
      'word/document.xml',
      `${head}<w:document xmlns:w="${W}" xmlns:r="${REL}"><w:body>${body}<w:sectPr>${footerRef}<w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:footer="708"/></w:sectPr></w:body></w:document>`,
    ),
  ]);
}

// Items of one numbered list, each about 700 bytes of XML; a page break after every `perPage` (none when 0).
const listItems = (count, perPage = 0) =>
  Array.from({ length: count }, (_, k) => {
    const i = k + 1;
    const text = `Item ${i}: ` + Array.from({ length: 80 }, (_, w) => ['slate', 'reel', 'take', 'dolly', 'grip', 'gaffer'][(i + w) % 6]).join(' ');
    const brk = perPage > 0 && i % perPage === 0 && i < count ? '<w:r><w:br w:type="page"/></w:r>' : '';
    return `<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t xml:space="preserve">${text}</w:t></w:r>${brk}</w:p>`;
  }).join('');

// In the page: each numbered paragraph of the frame's document with the
// number the frame draws before it, from the counters its computed styles
// reset, set and increment, taken in document order and scoped as CSS scopes
// them (an element's reset reaches its following siblings and their content);
// and the pages and footers drawn.
const drawnNumbers = `(() => {
  const doc = document.querySelector('[data-hb-preview-frame]').contentDocument;
  const win = doc.defaultView;
  const parse = (value) => {
    const out = [];
    const parts = !value || value === 'none' ? [] : value.trim().split(/\\s+/);
    for (let i = 0; i < parts.length; i++) out.push([parts[i], /^-?\\d+$/.test(parts[i + 1] ?? '') ? Number(parts[++i]) : null]);
    return out;
  };
  const counters = new Map();
  const scope = (name, el) => {
    const stack = counters.get(name) ?? [];
    while (stack.length > 0 && !stack[stack.length - 1].owner.contains(el)) stack.pop();
    counters.set(name, stack);
    return stack;
  };
  const apply = (style, el, owner) => {
    for (const [name, n] of parse(style.counterReset)) {
      const stack = scope(name, el);
      const top = stack[stack.length - 1];
      if (top && top.owner === owner) top.value = n ?? 0;
      else stack.push({ owner, value: n ?? 0 });
    }
    for (const [name, n] of parse(style.counterSet)) {
      const stack = scope(name, el);
      if (stack.length === 0) stack.push({ owner, value: 0 });
      stack[stack.length - 1].value = n ?? 0;
    }
    for (const [name, n] of parse(style.counterIncrement)) {
      const stack = scope(name, el);
      if (stack.length === 0) stack.push({ owner, value: 0 });
      stack[stack.length - 1].value += n ?? 1;
    }
  };
  const items = [];
  const visit = (el) => {
    apply(win.getComputedStyle(el), el, el.parentElement ?? el);
    const before = win.getComputedStyle(el, '::before');
    const counter = /counter\\(([\\w-]+)/.exec(before.content ?? '');
    if (counter) {
      apply(before, el, el);
      const stack = scope(counter[1], el);
      items.push({ number: stack.length > 0 ? stack[stack.length - 1].value : 0, label: /^Item (\\d+):/.exec(el.textContent)?.[1] ?? '' });
    }
    for (const child of el.children) visit(child);
  };
  visit(doc.body);
  const wrong = items.filter((item) => String(item.number) !== item.label).length;
  return { items: items.length, wrong, firstWrong: items.find((item) => String(item.number) !== item.label) ?? null, pages: doc.querySelectorAll('section.docx').length, footers: doc.querySelectorAll('section.docx > footer').length };
})()`;

test('a numbered list of hundreds of items across pieces shows every number and page as the document whole', { timeout: 600000 }, async () => {
  const footer = 'Harbelle call sheet, every page';
  const files = [
    { name: 'a-small.docx', bytes: wordFile(para('Call sheet')) },
    // Built whole: what the pauses of the long ones are set against.
    { name: 'b-ordinary.docx', bytes: wordPackage(listItems(150, 40), { footer }), pages: 4 },
    // One page, cut into pieces inside it.
    { name: 'c-list.docx', bytes: wordPackage(listItems(600), { footer }), pages: 1 },
    // Fifteen pages of forty items.
    { name: 'd-list-pages.docx', bytes: wordPackage(listItems(600, 40), { footer }), pages: 15 },
  ];
  const seen = {};
  await withPreviews(files, async (s, pid) => {
    await smallShown(s);
    let ordinaryGap = 0;
    for (const { name, pages } of files.slice(1)) {
      const cost = await steadyCostOf(s, pid, async () => {
        await openPreview(s, name);
        return s.waitFor(`${failure} ?? (['shown', 'cut'].includes(document.querySelector('[data-hb-preview-frame]')?.dataset.hbFrameSlices) ? document.querySelector('[data-hb-preview-frame]').dataset.hbFrameSlices : ${frameText}.includes('</body>') && 'whole')`, 120000);
      }, { bound: Math.max(GAP_MS, 4 * ordinaryGap), start: () => smallShown(s) });
      const drawn = await s.eval(drawnNumbers);
      if (name === 'b-ordinary.docx') ordinaryGap = cost.gap;
      console.log(`${name}: ${cost.result}; ${drawn.items} numbered items, ${drawn.wrong} drawn with a wrong number (first ${JSON.stringify(drawn.firstWrong)}); ${drawn.pages} pages (${pages} whole), ${drawn.footers} footers; growth ${cost.growth.toFixed(0)} MiB, longest gap ${cost.gap.toFixed(0)} ms`);
      seen[name] = { result: cost.result, items: drawn.items, wrong: drawn.wrong, pages: drawn.pages, footers: drawn.footers, growth: cost.growth < GROWTH_MIB };
      if (name !== 'b-ordinary.docx') assert.ok(cost.gap < Math.max(GAP_MS, 4 * ordinaryGap), `${name}: the page's thread was held ${cost.gap.toFixed(0)} ms (the ordinary file ${ordinaryGap.toFixed(0)} ms)`);
      await smallShown(s);
    }
  });
  assert.deepEqual(seen, {
    'b-ordinary.docx': { result: 'shown', items: 150, wrong: 0, pages: 4, footers: 4, growth: true },
    'c-list.docx': { result: 'shown', items: 600, wrong: 0, pages: 1, footers: 1, growth: true },
    'd-list-pages.docx': { result: 'shown', items: 600, wrong: 0, pages: 15, footers: 15, growth: true },
  });
});

// Empty paragraphs with a little white space between (0-2 characters, in
// no order a packer finds): packed about as tightly as a word processor's.
function emptyParagraphs(count) {
  const spaces = ['', ' ', '\n', '  ', ' \n', '\t'];
  let seed = 7;
  const out = [];
  for (let i = 0; i < count; i++) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    out.push('<w:p/>' + spaces[seed % spaces.length]);
  }
  return out.join('');
}

test('millions of empty paragraphs, and a content control around the whole body, are shown within the budget or refused, the page answering, and nothing held after close', { timeout: 600000 }, async () => {
  const HELD_MIB = 250;
  const lines = Array.from({ length: 150_000 }, (_, i) => para(`Line ${i}: slate reel take dolly grip gaffer`)).join('');
  const files = [
    { name: 'a-small.docx', bytes: wordFile(para('Call sheet')) },
    { name: 'b-ordinary.docx', bytes: wordPackage(listItems(150, 40), { footer: 'Every page' }) },
    { name: 'c-empty-paragraphs.docx', bytes: wordFile(emptyParagraphs(5_200_000)) },
    { name: 'd-wrapped.docx', bytes: wordFile(`<w:sdt><w:sdtPr><w:alias w:val="Whole"/></w:sdtPr><w:sdtContent>${lines}</w:sdtContent></w:sdt>`) },
  ];
  const seen = {};
  await withPreviews(files, async (s, pid) => {
    let ordinaryGap = 0;
    for (const { name } of files.slice(1)) {
      await smallShown(s);
      await closePreview(s);
      await paint(s);
      const before = pageMemory(pid).rss;
      const cost = await steadyCostOf(s, pid, async () => {
        await openPreview(s, name);
        return s.waitFor(`${failure} ?? (['shown', 'cut'].includes(document.querySelector('[data-hb-preview-frame]')?.dataset.hbFrameSlices) && document.querySelector('[data-hb-preview-frame]').dataset.hbFrameSlices)`, 180000);
      }, { bound: Math.max(GAP_MS, 4 * ordinaryGap), start: () => smallShown(s).then(() => closePreview(s)) });
      await closePreview(s);
      // What the page still holds once the dialog is closed and its garbage collected.
      let held = pageMemory(pid).rss - before;
      for (let i = 0; i < 120 && held >= HELD_MIB; i++) {
        await s.run('setTimeout(() => done(true), 500)');
        held = pageMemory(pid).rss - before;
      }
      if (name === 'b-ordinary.docx') ordinaryGap = cost.gap;
      const bound = Math.max(GAP_MS, 4 * ordinaryGap);
      console.log(`${name}: ${cost.result}; growth ${cost.growth.toFixed(0)} MiB, longest gap ${cost.gap.toFixed(0)} ms (the ordinary file ${ordinaryGap.toFixed(0)} ms), held after close ${held.toFixed(0)} MiB`);
      seen[name] = { result: ['shown', 'cut', 'too-large'].includes(cost.result), growth: cost.growth < GROWTH_MIB, pause: cost.gap < bound, held: held < HELD_MIB };
    }
  });
  const fine = { result: true, growth: true, pause: true, held: true };
  assert.deepEqual(seen, { 'b-ordinary.docx': fine, 'c-empty-paragraphs.docx': fine, 'd-wrapped.docx': fine });
});

// 100 pages, each a heading and 24 paragraphs of about 340 characters (each
// paragraph's mark first), in a package with the given styles part.
function hundredPages(styles) {
  const part = (name, text) => ({ name, data: Buffer.from(text), deflate: true });
  const words = (n) => Array.from({ length: 48 }, (_, w) => ['slate', 'reel', 'take', 'dolly', 'grip', 'gaffer', 'boom'][(n + w) % 7]).join(' ');
  let body = '';
  let marks = 0;
  for (let page = 0; page < 100; page++) {
    body += `<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Chapter ${page + 1}</w:t></w:r></w:p>`;
    for (let p = 0; p < 24; p++, marks++) {
      const brk = p === 23 && page < 99 ? '<w:r><w:br w:type="page"/></w:r>' : '';
      body += `<w:p><w:r><w:t xml:space="preserve">M${String(marks).padStart(5, '0')} ${words(marks)}</w:t></w:r>${brk}</w:p>`;
    }
  }
  return {
    marks,
    bytes: zip([
      part('[Content_Types].xml', `${head}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/></Types>`),
      part('_rels/.rels', `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`),
      part('word/_rels/document.xml.rels', `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rIdS" Type="${REL}/styles" Target="styles.xml"/></Relationships>`),
      part('word/styles.xml', styles),
      part('word/document.xml', `${head}<w:document xmlns:w="${W}"><w:body>${body}<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>`),
    ]),
  };
}

// The marks the frame shows in order from the first, and whether the note ends it.
const shownMarks = `(() => {
  const f = document.querySelector('[data-hb-preview-frame]');
  const text = f?.contentDocument?.body?.textContent ?? '';
  let count = 0;
  for (const m of text.matchAll(/M(\\d{5})/g)) { if (Number(m[1]) !== count) break; count++; }
  return { count, cut: f?.contentDocument?.querySelector('[data-hb-slices-note]') != null };
})()`;

test('a document of 100 pages whose style part holds 80,000 elements, nearly all unused, is shown whole within 200 MiB', { timeout: 600000 }, async () => {
  const plain = hundredPages(officeStyles(0));
  const styled = hundredPages(officeStyles(4000));
  const files = [
    { name: 'a-small.docx', bytes: wordFile(para('Call sheet')) },
    // The same pages with the few styles they use: what the style part adds is set against it.
    { name: 'b-pages.docx', bytes: plain.bytes, marks: plain.marks },
    { name: 'c-many-styles.docx', bytes: styled.bytes, marks: styled.marks },
  ];
  const seen = {};
  await withPreviews(files, async (s, pid) => {
    for (const { name, marks } of files.slice(1)) {
      await smallShown(s);
      await closePreview(s);
      await paint(s);
      const cost = await steadyCostOf(s, pid, async () => {
        await openPreview(s, name);
        return s.waitFor(`${failure} ?? (['shown', 'cut'].includes(document.querySelector('[data-hb-preview-frame]')?.dataset.hbFrameSlices) ? document.querySelector('[data-hb-preview-frame]').dataset.hbFrameSlices : ${frameText}.includes('</body>') && 'whole')`, 180000);
      });
      const shown = cost.result === 'too-large' ? { count: 0, cut: false } : await s.eval(shownMarks);
      // What the page keeps once the build's garbage is collected (a figure, not a verdict).
      let kept = pageMemory(pid).rss - cost.before;
      for (let i = 0, last = Infinity; i < 40 && kept < last - 1; i++) {
        last = kept;
        await s.run('setTimeout(() => done(true), 500)');
        kept = pageMemory(pid).rss - cost.before;
      }
      console.log(`${name}: ${cost.result}; ${shown.count} of ${marks} marks${shown.cut ? ', then the note' : ''}; growth ${cost.growth.toFixed(0)} MiB at the peak, ${kept.toFixed(0)} MiB kept; longest gap ${cost.gap.toFixed(0)} ms`);
      seen[name] = { result: cost.result, marks: shown.count === marks && !shown.cut, growth: cost.growth < GROWTH_MIB };
    }
  });
  const whole = { result: 'shown', marks: true, growth: true };
  assert.deepEqual(seen, { 'b-pages.docx': whole, 'c-many-styles.docx': whole });
});
