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
  const lines = [
    { name: 'g-one-line.txt', bytes: Buffer.from(json) },
    { name: 'h-mixed-directions.txt', bytes: Buffer.from(mixed) },
  ];
  const first = { name: 'f-small.txt', bytes: Buffer.from('one short line\n') };
  for (const f of lines) assert.ok(f.bytes.length <= limit, `${f.name} is ${f.bytes.length} bytes`);
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  for (const f of [first, ...lines]) {
    await admin('POST', `/__dev/users/${user.id}/files`, { name: f.name, contentBase64: f.bytes.toString('base64'), mimeType: 'text/plain' });
  }
  const s = await Session.start({ env: tempHome() });
  try {
    await signedInForPreviews(s, session);
    const pid = pagePid(s.driver.pid);
    const open = async (name) => {
      await s.run(`done(await ${probe}.open(null, ${JSON.stringify(name)}))`);
      await s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${JSON.stringify(name)}`);
    };
    const frame = `document.querySelector('[data-hb-preview-frame]')`;
    for (const f of lines) {
      // The viewer is in the page first: what is measured is the file's own cost.
      await open(first.name);
      await s.waitFor(`${frame}?.getAttribute('srcdoc')?.includes('one short line') === true`, 30000);
      await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
      resetPeak(pid);
      const before = pageMemory(pid);
      await s.eval(watchGaps);
      await s.eval(`(window.__lineFrameLoaded = false, document.addEventListener('load', (e) => { if (e.target.matches?.('[data-hb-preview-frame]') && e.target.srcdoc.length > 1_000_000) window.__lineFrameLoaded = true }, true), true)`);
      await open(f.name);
      await s.waitFor('window.__lineFrameLoaded === true', 60000).catch(() => assert.fail(`${f.name}: its frame did not load within 60 s`));
      assert.equal(await s.eval(`document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null`), null, f.name);
      // The frame lays out the blocks near its view, then near its end once
      // scrolled there (the frame runs no script of its own; the driver's do).
      await s.settle();
      await s.request('POST', `/session/${s.id}/frame`, { id: { 'element-6066-11e4-a52e-4f735466cecf': await s.element('[data-hb-preview-frame]') } });
      try {
        await s.eval('(window.scrollTo(0, document.body.scrollHeight), true)');
      } finally {
        await s.request('POST', `/session/${s.id}/frame/parent`, {});
      }
      for (let i = 0; i < 20; i++) await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
      const after = pageMemory(pid);
      const gap = await s.eval('window.__gap');
      console.log(`${f.name}: page process ${before.rss.toFixed(0)} -> peak ${after.peak.toFixed(0)} MiB; longest gap ${gap.toFixed(0)} ms`);
      assert.ok(after.peak - before.rss < GROWTH_MIB, `${f.name}: page grew from ${before.rss.toFixed(0)} to a peak of ${after.peak.toFixed(0)} MiB`);
      assert.ok(gap < GAP_MS, `${f.name}: the page's thread was held for ${gap.toFixed(0)} ms`);
      await s.eval(`(document.querySelector('[data-hb-preview-close]').click(), true)`);
      await s.waitFor(`document.querySelector('[data-hb-preview-dialog]') === null`);
    }
  } finally {
    await s.stop();
  }
});
