// Word documents in the real window, made here: one whose only text is in a
// text box, and one whose text is in a group of shapes' text boxes, show that
// text; documents whose text changes direction at every
// character (Hebrew beside Latin letters and digits), one long paragraph and
// 3,000 short ones, each leave the page within 200 MiB of growth and never
// hold its thread for a second: shown, or refused as too large before they
// are laid out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageMemory, resetPeak, watchGaps } from './support/pageCost.mjs';
import { zip } from './support/previewFixtures.mjs';
import { closePreview, frameMarkup, openPreview, paint, probe, withPreviews as withAccount } from './support/previewDialog.mjs';

const GROWTH_MIB = 200;
const GAP_MS = 1000;
const mimeType = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
const withPreviews = (entries, body) => withAccount(entries, body, mimeType);
const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const head = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';

// A Word document of the given body, its parts deflated as word processors write them.
function wordFile(body) {
  const part = (name, text) => ({ name, data: Buffer.from(text), deflate: true });
  return zip([
    part('[Content_Types].xml', `${head}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`),
    part('_rels/.rels', `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`),
    part('word/document.xml', `${head}<w:document xmlns:w="${W}" xmlns:v="urn:schemas-microsoft-com:vml" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" xmlns:wpg="http://schemas.microsoft.com/office/word/2010/wordprocessingGroup" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><w:body>${body}<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>`),
  ]);
}

const para = (text) => `<w:p><w:r><w:t xml:space="preserve">${text}</w:t></w:r></w:p>`;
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
