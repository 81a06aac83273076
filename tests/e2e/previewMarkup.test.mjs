// Markdown notes in the real window, all made here: changelogs of 256 KB and
// 1 MB show rendered (not plain; the longer one's 59,000 elements pass what
// one step may build, and it is sanitised a piece at a time), the 1 MB one
// while every processor of the machine is kept busy (the markup worker is
// bounded by the work it does, not by the clock). Notes whose raw HTML
// leaves elements open (a generic type in release notes, `Observable<T>`;
// a `<div>` never closed before 24,000 paragraphs) are sanitised a piece at
// a time too. A table whose rows' spans make a staircase, a note whose open
// formatting tags are opened again in every paragraph, and notes whose
// direction changes at every letter (in one paragraph, one soft-wrapped over
// 32 lines, or many) each keep the page within 200 MiB of growth and never
// hold its thread for a second or longer than the ordinary changelog (both
// measured in this run): shown, shown plain, shown up to the block the page
// may not build with the note that the rest is not shown, or refused as too
// large before layout. The dialog first shows a small note, so what is
// measured is each note's own cost.
import { test } from 'node:test';
import { spawn } from 'node:child_process';
import { availableParallelism } from 'node:os';
import assert from 'node:assert/strict';
import { admin } from './support/devservice.mjs';
import { Session, tempHome } from './support/driver.mjs';
import { signedInForPreviews } from './support/storedSession.mjs';
import { pageMemory, pagePid, resetPeak, watchGaps } from './support/pageCost.mjs';
import { frameMarkup } from './support/previewDialog.mjs';
import { changelog } from './support/previewFixtures.mjs';

const probe = 'window.__harbellePreviewProbe';
const GROWTH_MIB = 200;
const GAP_MS = 1000;
const failure = `(document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null)`;
const frameText = frameMarkup;
const plain = `document.querySelector('[data-hb-text-plain]') !== null`;
// A note laid out a piece at a time up to the note that the rest is not shown.
const cut = `document.querySelector('[data-hb-preview-frame]')?.dataset.hbFrameSlices === 'cut'`;
const paint = (s) => s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');


// R one-cell rows, row r spanning the R - r rows left: an R x R grid.
const staircase = (rows) => '# Staircase\n\n<table>' + Array.from({ length: rows }, (_, r) => `<tr><td rowspan="${rows - r}">${r}</td></tr>`).join('') + '</table>\n';
// N formatting tags left open, then P paragraphs: N x P elements.
const reopened = (n, p) => '# Reopened\n\n<p>' + Array.from({ length: n }, (_, i) => `<b title="t${i}">`).join('') + 'x' + '</p><p>x'.repeat(p) + '\n';
// A Hebrew letter, then a Latin letter or a digit, over and over.
const turns = (bytes) => 'אaב1'.repeat(Math.floor(bytes / 6));

// Keeps every processor busy until stopped (or for at most `ms`).
function busyMachine(ms = 120000) {
  const loop = `const end = Date.now() + ${ms}; while (Date.now() < end);`;
  const children = Array.from({ length: availableParallelism() }, () => spawn(process.execPath, ['-e', loop], { stdio: 'ignore' }));
  return () => children.forEach((child) => child.kill());
}

const mimeType = 'text/markdown';
const notes = [
  { name: 'a-small.md', text: '# Small\n\ntext\n' },
  { name: 'b-changelog.md', text: changelog(256 * 1024).text.slice(0, 256 * 1024), shown: '<h2>' },
  { name: 'b-changelog-1m.md', text: changelog(1024 * 1024).text.slice(0, 1024 * 1024), shown: '<h2>', busy: true },
  { name: 'b-generics.md', text: changelog(263 * 1024).text.replaceAll('when *its value* is empty', 'returns Observable<unknown> if passed any'), shown: '<h2>' },
  { name: 'b-open-div.md', text: '<div>\n\n' + Array.from({ length: 24_000 }, (_, i) => `Paragraph ${i}.\n\n`).join(''), shown: 'Paragraph 23999.' },
  { name: 'c-staircase.md', text: staircase(1000), shown: '<table' },
  { name: 'd-reopened.md', text: reopened(600, 600), shown: '<b title' },
  { name: 'e-one-turning-paragraph.md', text: '# Turns\n\n' + turns(1_800_000) + '\n', shown: 'אaב1' },
  { name: 'f-turning-paragraphs.md', text: '# Turns\n\n' + (turns(330) + '\n\n').repeat(5500), shown: 'אaב1' },
  // 32 source lines of 999 changes each, one paragraph.
  { name: 'g-wrapped-turns.md', text: '# Turns\n\n' + Array.from({ length: 32 }, () => 'אa'.repeat(500)).join('\n') + '\n', shown: 'אaאa' },
];
const hostile = ['c-staircase.md', 'd-reopened.md', 'e-one-turning-paragraph.md', 'f-turning-paragraphs.md', 'g-wrapped-turns.md'];

test('Markdown notes: a long changelog renders, hostile notes stay within the budget', { timeout: 900000 }, async () => {
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  for (const f of notes) await admin('POST', `/__dev/users/${user.id}/files`, { name: f.name, contentBase64: Buffer.from(f.text).toString('base64'), mimeType });
  const s = await Session.start({ env: tempHome() });
  const results = {};
  try {
    await signedInForPreviews(s, session);
    const pid = pagePid(s.driver.pid);
    const open = async (name) => {
      await s.run(`done(await ${probe}.open(null, ${JSON.stringify(name)}))`);
      await s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${JSON.stringify(name)}`, 30000);
    };
    const close = async () => {
      await s.eval(`(document.querySelector('[data-hb-preview-close]').click(), true)`);
      await s.waitFor(`document.querySelector('[data-hb-preview-dialog]') === null`);
    };
    for (const { name, text, shown, busy } of notes.slice(1)) {
      await open('a-small.md');
      await s.waitFor(`${frameText}.includes('<h1')`, 30000);
      await paint(s);
      resetPeak(pid);
      const before = pageMemory(pid);
      await s.eval(watchGaps);
      const started = Date.now();
      const stopBusy = busy ? busyMachine() : () => {};
      let result;
      try {
        await open(name);
        result = await s.waitFor(`${plain} ? 'plain' : ${frameText}.includes(${JSON.stringify(shown)}) ? 'rendered' : ${cut} ? 'cut' : ${failure}`, 120000);
      } finally {
        stopBusy();
      }
      // How the markup worker's job ended, and how long the page waited for it.
      const markup = await s.eval(`performance.getEntriesByType('measure').filter((e) => e.name.startsWith('preview markup')).map((e) => [e.name.slice(15), Math.round(e.duration)]).at(-1) ?? null`);
      for (let i = 0; i < 4; i++) await paint(s);
      const after = pageMemory(pid);
      const gap = await s.eval('window.__gap');
      results[name] = { kb: Math.round(Buffer.byteLength(text) / 1024), result, markup, ms: Date.now() - started, growthMiB: Math.round(after.peak - before.rss), gapMs: Math.round(gap) };
      console.log(name, JSON.stringify(results[name]));
      await close();
    }
  } finally {
    await s.stop();
  }
  assert.equal(results['b-changelog.md'].result, 'rendered', 'the changelog renders, not plain');
  assert.equal(results['b-changelog-1m.md'].markup?.[0], 'ready', 'the 1 MB changelog is rendered by the markup worker, the machine busy');
  assert.equal(results['b-changelog-1m.md'].result, 'rendered', 'the 1 MB changelog renders, not plain');
  // What an ordinary note of its size holds the page for, in this run.
  const ordinary = results['b-changelog.md'].gapMs;
  const bound = Math.max(GAP_MS, 2 * ordinary);
  for (const name of ['b-generics.md', 'b-open-div.md']) {
    const r = results[name];
    assert.equal(r.result, 'rendered', `${name}: ${r.result}`);
    assert.ok(r.gapMs < bound, `${name}: the page's thread was held for ${r.gapMs} ms, the ordinary changelog ${ordinary} ms`);
  }
  for (const name of hostile) {
    const r = results[name];
    assert.ok(['rendered', 'plain', 'cut', 'too-large'].includes(r.result), `${name}: ${r.result}`);
    assert.ok(r.growthMiB < GROWTH_MIB, `${name}: the page grew by ${r.growthMiB} MiB`);
    assert.ok(r.gapMs < bound, `${name}: the page's thread was held for ${r.gapMs} ms, the ordinary changelog ${ordinary} ms`);
  }
});
