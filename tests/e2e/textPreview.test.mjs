// Text previews in the real program: Markdown and source text are rendered
// and highlighted in a worker, so inputs that take the renderer or the
// highlighter a minute leave the page answering, and past the work the
// worker may do (or, for code, past the length it highlights) the text shows
// plain with a note.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { admin } from './support/devservice.mjs';
import { Session, tempHome } from './support/driver.mjs';
import { pageMemory, pagePid, resetPeak } from './support/pageCost.mjs';
import { signedInForPreviews } from './support/storedSession.mjs';

const probe = 'window.__harbellePreviewProbe';
// The longest a script round trip may take while a preview renders. Rendering
// 64 KiB of "__a__a…" on the page's thread blocks it for about a minute.
const ANSWER_MS = 5000;

const SMALL_MARKDOWN = '# Shooting notes\n\n__bold__ and code:\n\n```ts\nconst take: number = 3\n```\n';
const underscores = '__a'.repeat(Math.ceil(65536 / 3));
const json = '[' + Array.from({ length: 49_000 }, (_, i) => `{"id":${i},"name":"row ${i}","ok":true}`).join(',\n') + ']';
const script = Array.from({ length: 34_000 }, (_, i) => `function f${i}(a) { return a < ${i} ? "x" : 'y' } // ${i}`).join('\n');

const files = [
  { name: 'a-notes.md', text: SMALL_MARKDOWN, mimeType: 'text/markdown' },
  { name: 'b-underscores.md', text: underscores, mimeType: 'text/markdown' },
  { name: 'c-rows.json', text: json, mimeType: 'application/json' },
  { name: 'd-app.js', text: script, mimeType: 'text/javascript' },
];

// A script round trip; `painted` waits for two painted frames of the page as well.
async function answers(s, { painted = false } = {}) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`the page did not answer within ${ANSWER_MS} ms`)), ANSWER_MS)));
  const trip = painted ? s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))') : s.eval('true');
  try {
    return await Promise.race([trip, late]);
  } finally {
    clearTimeout(timer);
  }
}

test('text previews render in a worker: the page keeps answering and slow inputs show plain', { timeout: 300000 }, async () => {
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  for (const f of files) {
    await admin('POST', `/__dev/users/${user.id}/files`, { name: f.name, contentBase64: Buffer.from(f.text).toString('base64'), mimeType: f.mimeType });
  }
  const s = await Session.start({ env: tempHome() });
  try {
    await signedInForPreviews(s, session);

    const frameHas = (text) => `document.querySelector('[data-hb-preview-frame]')?.getAttribute('srcdoc')?.includes(${JSON.stringify(text)}) === true`;
    const note = `document.querySelector('[data-hb-text-plain]') !== null`;
    const open = async (name) => {
      assert.equal(await s.run(`done(await ${probe}.open(null, ${JSON.stringify(name)}))`), files.length);
      await s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${JSON.stringify(name)}`);
    };

    // The worker loads from the page's own origin under its policy and answers in time.
    await open('a-notes.md');
    await s.waitFor(`${frameHas('<strong>bold</strong>')} && ${frameHas('<span class="hljs-keyword">const</span>')}`, 20000);
    assert.equal(await s.eval(note), false);

    // Slow or long inputs: the page answers while the worker works, then the text shows plain.
    const driverPid = s.driver.pid;
    for (const [name, shown] of [
      ['b-underscores.md', '__a__a__a'],
      ['c-rows.json', '{"id":48999,"name":"row 48999","ok":true}'],
      ['d-app.js', 'function f33999(a) { return a &lt; 33999'],
    ]) {
      const page = pagePid(driverPid);
      resetPeak(page);
      const before = pageMemory(page);
      await open(name);
      let rounds = 0;
      for (; !(await answers(s).then(() => s.eval(`${note} && ${frameHas(shown)}`))); rounds++) {
        assert.ok(rounds < 600, `${name}: no plain text after ${rounds} round trips`);
      }
      // The frame lays the text out without holding the page.
      await answers(s, { painted: true });
      const after = pageMemory(page);
      console.log(`${name}: page process ${before.rss.toFixed(0)} -> ${after.rss.toFixed(0)} MiB, peak ${after.peak.toFixed(0)} MiB; ${rounds} round trips answered while it rendered`);
      assert.ok(after.peak - before.rss < 200, `${name}: page process grew from ${before.rss} to a peak of ${after.peak} MiB`);
      await s.eval(`(document.querySelector('[data-hb-preview-close]').click(), true)`);
      await s.waitFor(`document.querySelector('[data-hb-preview-dialog]') === null`);
    }
  } finally {
    await s.stop();
  }
});
