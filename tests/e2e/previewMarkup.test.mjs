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
import { closePreview, frameMarkup, openPreview, steadyCostOf, withPreviews } from './support/previewDialog.mjs';
import { ticksUntilQuiet } from './support/pageWork.mjs';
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

// Raw HTML whose elements the parser closes without their end tags, over
// parts of a long note: list items each closed by the next, and tables after
// a paragraph that Markdown text closed. Built in parts, the note shows the
// items and tables it has, none inside another, and no mark of its parts.
// Raw HTML leaving thousands of blocks open before tens of thousands of
// paragraphs (790 KB and 1.9 MB): each note keeps the page within 200 MiB of
// growth and never holds its thread for a second or longer than an ordinary
// changelog measured just before it; closed while the page builds it, it
// leaves the page's other threads no more work than the changelog closed the
// same way.
const each = (count, block) => Array.from({ length: count }, (_, i) => block(i)).join('');
const filler = (count, from) => each(count, (i) => `Paragraph ${from + i} of the note, long enough to fill a part.\n\n`);
// What the frame shows of a note laid out in slices: the count of an element, elements marked as going on, tables inside tables.
const shownCounts = (element) => `(() => {
  const body = document.querySelector('[data-hb-preview-frame]')?.contentDocument?.body;
  return body ? { count: body.getElementsByTagName('${element}').length, marked: body.querySelectorAll('[data-hb-goes-on]').length, nested: body.querySelectorAll('table table').length } : null;
})()`;
// How a note ended up shown: plain, rendered (every slice laid out), cut short, or refused.
const outcome = `${plain} ? 'plain' : ${failure} ?? (({ shown: 'rendered', cut: 'cut' })[document.querySelector('[data-hb-preview-frame]')?.dataset.hbFrameSlices] ?? (document.querySelector('[data-hb-preview-frame]')?.dataset.hbFrameSlices === undefined && document.querySelector('[data-hb-preview-frame]') ? 'rendered' : null))`;
// The markup measures the page has left so far.
const markupMeasures = `performance.getEntriesByType('measure').filter((e) => e.name.startsWith('preview markup')).length`;

test('Markdown notes built in parts: raw HTML closed as the parser closes it, and thousands of blocks left open within the budget', { timeout: 1800000 }, async () => {
  const parted = [
    { name: 'h-list-items.md', text: '<ul>\n<li>first\n\n' + each(200, (i) => `<li>item ${i}\n\n` + filler(4, 4 * i)) + '</ul>\n', element: 'li', count: 201 },
    { name: 'i-tables.md', text: '<div>\n<p>intro\n\ntext\n\n' + each(600, (i) => `<table><tr><td>${i}</td></tr></table>\n\n`) + '</div>\n', element: 'table', count: 600 },
  ];
  const opened = [
    { name: 'j-open-divs.md', text: '<div>'.repeat(5000) + '\n\n' + each(60_000, (i) => `Line ${i}.\n\n`) },
    { name: 'k-open-sections.md', text: '<section>'.repeat(20_000) + '\n\n' + each(200_000, (i) => `p${i}\n\n`) },
  ];
  const ordinary = { name: 'b-ordinary.md', text: changelog(256 * 1024).text.slice(0, 256 * 1024) };
  const files = [{ name: 'a-small.md', text: '# Small\n\ntext\n' }, ordinary, ...parted, ...opened].map((f) => ({ ...f, bytes: Buffer.from(f.text), mimeType }));
  const seen = {};
  const costs = {};
  const afterClose = {};
  await withPreviews(files, async (s, pid) => {
    const smallShown = async () => {
      await openPreview(s, 'a-small.md');
      await s.waitFor(`${frameText}.includes('<h1')`, 30000);
      await closePreview(s);
    };
    for (const { name, element, count } of parted) {
      await openPreview(s, name);
      const result = await s.waitFor(outcome, 120000);
      seen[name] = { result, ...(await s.eval(shownCounts(element))) };
      console.log(name, JSON.stringify(seen[name]), `(the note has ${count})`);
      seen[name] = { ...seen[name], count: seen[name].count === count };
      await closePreview(s);
    }
    // Each note set against the ordinary one, measured just before it.
    for (const note of opened) {
      for (const { name } of [ordinary, note]) {
        await smallShown();
        const measures = await s.eval(markupMeasures);
        const cost = await steadyCostOf(s, pid, async () => {
          await openPreview(s, name);
          return s.waitFor(outcome, 300000);
        });
        const markup = await s.eval(`(([e]) => e && { name: e.name.slice(15), ms: Math.round(e.duration), characters: e.detail?.characters ?? null })(performance.getEntriesByType('measure').filter((e) => e.name.startsWith('preview markup')).slice(${measures}))`);
        await closePreview(s);
        costs[name] = { result: cost.result, growthMiB: Math.round(cost.growth), gapMs: Math.round(cost.gap), markup };
        console.log(name, JSON.stringify(costs[name]));
        // Opened again and closed as soon as the markup job has answered, the page building what it shows.
        await smallShown();
        await ticksUntilQuiet(pid);
        const before = await s.eval(markupMeasures);
        await openPreview(s, name);
        await s.waitFor(`${markupMeasures} > ${before}`, 300000);
        await closePreview(s);
        afterClose[name] = await ticksUntilQuiet(pid);
        console.log(`${name} closed while at work: ${afterClose[name]} ticks in the page's other threads after the close`);
      }
      const control = costs[ordinary.name];
      const subject = costs[note.name];
      seen[note.name] = {
        result: ['rendered', 'plain', 'cut', 'too-large'].includes(subject.result),
        growth: subject.growthMiB < GROWTH_MIB,
        pause: subject.gapMs < Math.max(GAP_MS, 2 * control.gapMs),
        // Two seconds of processor time beyond the ordinary note's at most (100 ticks a second).
        afterClose: afterClose[note.name] < afterClose[ordinary.name] + 200,
      };
    }
  });
  const fine = { result: true, growth: true, pause: true, afterClose: true };
  assert.deepEqual(seen, {
    'h-list-items.md': { result: 'rendered', count: true, marked: 0, nested: 0 },
    'i-tables.md': { result: 'rendered', count: true, marked: 0, nested: 0 },
    'j-open-divs.md': fine,
    'k-open-sections.md': fine,
  });
});
