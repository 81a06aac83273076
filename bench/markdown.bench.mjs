// Markdown notes in the real preview dialog: for each note, the time from
// opening it to its frame holding the rendered note (or the plain text), and
// whether it rendered, the processor time the page process spent meanwhile
// (its threads together: the markup worker's and the page's; on a loaded
// machine the time to shown grows, this much less), the page process's
// growth (its peak over its size before) and the longest pause of the page's
// thread. Run it through the test
// script, alone on the machine:
//   HARBELLE_BENCH_MARKDOWN=<folder of .md files> scripts/test.sh bench/markdown.bench.mjs
// Without a folder it opens notes it makes: changelogs of 64 KB to 1 MB.
// Each note is opened HARBELLE_BENCH_RUNS times (3 unless set) and the
// median is kept. Figures are printed and written to artifacts/markdown-bench.json.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { admin } from '../tests/e2e/support/devservice.mjs';
import { Session, tempHome, artifacts } from '../tests/e2e/support/driver.mjs';
import { signedInForPreviews } from '../tests/e2e/support/storedSession.mjs';
import { pageMemory, pagePid, resetPeak, watchGaps } from '../tests/e2e/support/pageCost.mjs';
import { processStat } from '../tests/e2e/support/procfs.mjs';
import { changelog } from '../tests/e2e/support/previewFixtures.mjs';

const probe = 'window.__harbellePreviewProbe';
const runs = Number(process.env.HARBELLE_BENCH_RUNS ?? 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];


function notes() {
  const folder = process.env.HARBELLE_BENCH_MARKDOWN;
  if (!folder) return [64, 256, 1024].map((k) => ({ name: `changelog-${k}k.md`, bytes: Buffer.from(changelog(k * 1024).text.slice(0, k * 1024)) }));
  return readdirSync(folder)
    .filter((name) => /\.(md|markdown)$/i.test(name))
    .sort()
    .map((name) => ({ name, bytes: readFileSync(join(folder, name)) }));
}

test('Markdown notes in the preview dialog', { timeout: 3600000 }, async () => {
  const files = [{ name: '0-small.md', bytes: Buffer.from('# Small\n\ntext\n') }, ...notes()];
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  for (const f of files) await admin('POST', `/__dev/users/${user.id}/files`, { name: f.name, contentBase64: f.bytes.toString('base64'), mimeType: 'text/markdown' });
  const s = await Session.start({ env: tempHome() });
  const figures = {};
  try {
    await signedInForPreviews(s, session);
    const pid = pagePid(s.driver.pid);
    const frame = `(document.querySelector('[data-hb-preview-frame]')?.getAttribute('srcdoc') ?? '')`;
    const open = async (name) => {
      assert.equal(await s.run(`done(await ${probe}.open(null, ${JSON.stringify(name)}))`), files.length);
      await s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${JSON.stringify(name)}`);
    };
    const close = async () => {
      await s.eval(`(document.querySelector('[data-hb-preview-close]').click(), true)`);
      await s.waitFor(`document.querySelector('[data-hb-preview-dialog]') === null`);
    };
    for (const { name, bytes } of files.slice(1)) {
      const times = [];
      const growths = [];
      const gaps = [];
      const cpu = [];
      let shownAs;
      for (let run = 0; run < runs; run++) {
        await open('0-small.md');
        await s.waitFor(`${frame}.includes('<h1')`, 30000);
        await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
        resetPeak(pid);
        const before = pageMemory(pid);
        await s.eval(watchGaps);
        const started = Date.now();
        const ticks = processStat(pid).cpuTicks;
        await open(name);
        shownAs = await s.waitFor(
          `document.querySelector('[data-hb-text-plain]') ? 'plain' : document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? (${frame} && !${frame}.includes('<h1>Small') ? 'rendered' : null)`,
          120000,
        );
        await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
        times.push(Date.now() - started);
        cpu.push((processStat(pid).cpuTicks - ticks) * 10);
        growths.push(pageMemory(pid).peak - before.rss);
        gaps.push(await s.eval('window.__gap'));
        await close();
      }
      figures[name] = { kb: Math.round(bytes.length / 1024), shown: shownAs, ms: median(times), cpuMs: median(cpu), growthMiB: Math.round(median(growths)), gapMs: Math.round(median(gaps)), runsMs: times };
      console.log(name, JSON.stringify(figures[name]));
    }
  } finally {
    await s.stop();
  }
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, 'markdown-bench.json'), JSON.stringify(figures, null, 2));
});
