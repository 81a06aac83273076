// What a preview costs the page, in the real window: an ordinary 1,000 x 100
// sheet, a 262 KB JSON array of numbers and a 1.7 KB SVG whose nested <use>s
// copy one rectangle 100,000 times. Each must leave the page process within
// 200 MiB of growth beyond the viewer (the dialog first shows a small file of
// the same kind and goes on from it), and the page's thread must never be held
// for a second: a timer in the page notes the longest gap between its ticks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { admin } from './support/devservice.mjs';
import { Session, tempHome, repoRoot } from './support/driver.mjs';
import { signedInForPreviews } from './support/storedSession.mjs';
import { pageMemory, pagePid, resetPeak, watchGaps } from './support/pageCost.mjs';
import { nestedUse } from './support/previewFixtures.mjs';

const xlsx = await import(`${repoRoot}/web/node_modules/@e965/xlsx/xlsx.mjs`);
const probe = 'window.__harbellePreviewProbe';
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

test('previews stay within their budget: bounded growth, a page that keeps answering', { timeout: 300000 }, async () => {
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  for (const f of [...files, ...small]) {
    await admin('POST', `/__dev/users/${user.id}/files`, { name: f.name, contentBase64: f.bytes.toString('base64'), mimeType: f.mimeType });
  }
  const s = await Session.start({ env: tempHome() });
  try {
    await signedInForPreviews(s, session);
    const pid = pagePid(s.driver.pid);
    const failure = `document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null`;
    const frameHas = (text) => `document.querySelector('[data-hb-preview-frame]')?.getAttribute('srcdoc')?.includes(${JSON.stringify(text)}) === true`;
    const sheetHas = (text) => `(document.querySelector('[data-hb-sheet]')?.textContent ?? '').includes(${JSON.stringify(text)})`;

    const open = async (name) => {
      assert.equal(await s.run(`done(await ${probe}.open(null, ${JSON.stringify(name)}))`), files.length + small.length);
      await s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${JSON.stringify(name)}`);
    };

    // Shows `first` (a small file of the kind), then goes on to `name`: waits
    // for `shown` (or a failure), and checks growth and the longest gap meanwhile.
    const measured = async (first, name, shown, then = async () => {}) => {
      await open(first);
      await s.waitFor(`document.querySelector('[data-hb-preview-loading]') === null`, 30000);
      assert.equal(await s.eval(failure), null, first);
      await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
      resetPeak(pid);
      const before = pageMemory(pid);
      await s.eval(watchGaps);
      await open(name);
      const result = await s.waitFor(`(${shown}) ? 'shown' : ${failure}`, 60000);
      await then();
      await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
      const after = pageMemory(pid);
      const gap = await s.eval('window.__gap');
      console.log(`${name}: ${result}; page process ${before.rss.toFixed(0)} -> peak ${after.peak.toFixed(0)} MiB; longest gap ${gap.toFixed(0)} ms`);
      assert.ok(after.peak - before.rss < GROWTH_MIB, `${name}: page grew from ${before.rss.toFixed(0)} to a peak of ${after.peak.toFixed(0)} MiB`);
      assert.ok(gap < GAP_MS, `${name}: the page's thread was held for ${gap.toFixed(0)} ms`);
      await s.eval(`(document.querySelector('[data-hb-preview-close]').click(), true)`);
      await s.waitFor(`document.querySelector('[data-hb-preview-dialog]') === null`);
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
  } finally {
    await s.stop();
  }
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
  const pdfs = [
    { name: 'g-small.pdf', bytes: pdf(1) },
    { name: 'h-scan.pdf', bytes: scan },
  ];
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  for (const f of pdfs) await admin('POST', `/__dev/users/${user.id}/files`, { name: f.name, contentBase64: f.bytes.toString('base64'), mimeType: 'application/pdf' });
  const s = await Session.start({ env: tempHome() });
  try {
    await signedInForPreviews(s, session);
    const pid = pagePid(s.driver.pid);
    const open = async (name) => {
      assert.equal(await s.run(`done(await ${probe}.open(null, ${JSON.stringify(name)}))`), pdfs.length);
      await s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${JSON.stringify(name)}`);
    };
    const failure = `(document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null)`;
    // The share of the first page's canvas that is dark (the scan's lines cover about a third of it).
    const darkShare = `(() => {
      const c = document.querySelector('[data-hb-pdf] canvas[data-page="0"]');
      if (!c || c.width === 0) return 0;
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let dark = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] < 100 && d[i + 3] > 200) dark++;
      return dark / (d.length / 4);
    })()`;
    // The viewer's code is loaded with a small file first.
    await open('g-small.pdf');
    await s.waitFor(`${darkShare} > 0 || ${failure} !== null`, 30000);
    assert.equal(await s.eval(failure), null);
    await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
    resetPeak(pid);
    const before = pageMemory(pid);
    await s.eval(watchGaps);
    await open('h-scan.pdf');
    const result = await s.waitFor(`(() => { const f = ${failure}; return f ?? (${darkShare} > 0.15 ? 'drawn' : false) })()`, 90000).catch(async () => `not drawn: ${(await s.eval(darkShare)).toFixed(3)} of the page dark`);
    await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
    const after = pageMemory(pid);
    const gap = await s.eval('window.__gap');
    console.log(`h-scan.pdf: ${result}; page process ${before.rss.toFixed(0)} -> peak ${after.peak.toFixed(0)} MiB; longest gap ${gap.toFixed(0)} ms`);
    assert.equal(result, 'drawn');
    assert.equal(await s.eval(`document.querySelector('[data-hb-pdf-note]') !== null`), false, 'the page says an image was left out');
    assert.ok(after.peak - before.rss < GROWTH_MIB, `the page grew from ${before.rss.toFixed(0)} to a peak of ${after.peak.toFixed(0)} MiB`);
    assert.ok(gap < GAP_MS, `the page's thread was held for ${gap.toFixed(0)} ms`);
  } finally {
    await s.stop();
  }
});
