// Benchmarks of the real program (developer build) under X:
//  - the command bridge: 1,000 sequential and 1,000 concurrent `device_id`
//    round trips, and a 16 MiB raw-bytes answer;
//  - start-up: exec to the boot screen's first paint, and the resident memory
//    of the whole process tree, each against a bare WebKitGTK window
//    (bench/bare_webkit_window.cpp) loading the same page.
// Usage: Xvfb :N -screen 0 1280x720x24 &  DISPLAY=:N node bench/desktop.mjs
// (build with scripts/build.sh first; both windows are 1280x720 and centred, so
// on that screen they cover the same pixels). BENCH_ONLY=bridge or
// BENCH_ONLY=startup runs one half; HARBELLE_BARE_WINDOW overrides where the
// bare window is (by default next to the paint waiter).
import { spawn, execFile } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join, extname, dirname } from 'node:path';
import http from 'node:http';
import { Session, tempHome, invokeInPage, repoRoot, binary, artifacts } from '../tests/e2e/support/driver.mjs';
import { processes, descendsFrom, rssKiB } from '../tests/e2e/support/procfs.mjs';

const runs = Number(process.env.BENCH_RUNS || 5);
const waiter = process.env.HARBELLE_PAINT_WAITER || join(repoRoot, 'build-dev', 'wait_for_paint_x11');
const bareWindow = process.env.HARBELLE_BARE_WINDOW || join(dirname(waiter), 'bare_webkit_window');
const only = process.env.BENCH_ONLY || '';
if (!['', 'bridge', 'startup'].includes(only)) {
  console.error(`BENCH_ONLY must be "bridge" or "startup", not "${only}"`);
  process.exit(2);
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Resident memory of `pid` and every process below it.
function treeRssKiB(pid) {
  const table = processes();
  let total = 0;
  for (const p of table) {
    if (p.pid !== pid && !descendsFrom(table, p.pid, pid)) continue;
    try {
      total += rssKiB(p.pid);
    } catch { /* gone meanwhile, or a kernel thread */ }
  }
  return total;
}

async function startup(command, args, env) {
  const start = Date.now();
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: 'ignore' });
  // Asynchronously: the bare window's page is served by this very process.
  const paintMs = await new Promise((done) =>
    execFile(waiter, [String(start), '20000'], (error, stdout) => done(error ? NaN : Number(stdout.trim()))));
  await new Promise((r) => setTimeout(r, 2500));
  const rss = treeRssKiB(child.pid);
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  await new Promise((r) => setTimeout(r, 300));
  return { paintMs, rssMiB: rss / 1024 };
}

async function bridge() {
  const env = tempHome();
  const file = join(env.HOME, 'sixteen.bin');
  writeFileSync(file, Buffer.alloc(16 * 1024 * 1024, 7));
  const s = await Session.start({ env });
  try {
    await s.waitFor(`document.readyState === 'complete'`);
    return await s.run(`${invokeInPage}
      // Measured on a page at rest, as in the signed-in workspace: the landing
      // page's video (even paused) shares the threads with the calls.
      for (const v of document.querySelectorAll('video')) v.remove();
      // The page's clock ticks in whole milliseconds, so the mean over the
      // whole run says more than the median of single calls.
      for (let i = 0; i < 100; i++) await invoke('device_id');
      const seq = [];
      const s0 = performance.now();
      for (let i = 0; i < 1000; i++) { const t = performance.now(); await invoke('device_id'); seq.push(performance.now() - t); }
      const seqWall = performance.now() - s0;
      const t0 = performance.now();
      const conc = await Promise.all(Array.from({ length: 1000 }, async () => { const t = performance.now(); await invoke('device_id'); return performance.now() - t; }));
      const concWall = performance.now() - t0;
      const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      const raws = [];
      for (let i = 0; i < 5; i++) {
        const t = performance.now();
        const r = await invoke('read_file_bytes', { path: ${JSON.stringify(file)}, maxBytes: 16777216 });
        if (!r.ok || r.byteLength !== 16777216) throw new Error(JSON.stringify(r));
        raws.push(performance.now() - t);
      }
      done({ sequentialMeanMs: seqWall / 1000, sequentialMedianMs: med(seq), concurrentMedianMs: med(conc), concurrentWallMs: concWall,
             raw16MiBPerSecond: 16 / (med(raws) / 1000) });`);
  } finally {
    await s.stop();
  }
}

// The bare window loads the same built page over loopback HTTP, so that its
// scripts and styles load as they do in the program. Without our bridge the
// page still starts the same way: the boot screen (#0d0919) is plain HTML and
// CSS in index.html, painted before any script runs, so the centre-pixel probe
// times the same first paint in both windows. Both play the home page's video
// (ours through its loopback media server), so both carry a running decoder.
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.json': 'application/json',
  '.jpg': 'image/jpeg', '.png': 'image/png', '.webp': 'image/webp', '.mp4': 'video/mp4' };
const pageServer = http.createServer((req, res) => {
  const path = join(repoRoot, 'web', 'dist-dev', decodeURIComponent(new URL(req.url, 'http://x').pathname));
  try {
    const body = readFileSync(path.endsWith('/') ? join(path, 'index.html') : path);
    res.writeHead(200, { 'Content-Type': types[extname(path)] || 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});

async function startupComparison() {
  for (const file of [binary, waiter, bareWindow, join(repoRoot, 'web', 'dist-dev', 'index.html')]) {
    if (!existsSync(file)) throw new Error(`start-up benchmark: ${file} is missing (build first, see the usage above)`);
  }
  await new Promise((r) => pageServer.listen(0, '127.0.0.1', r));
  const pageUrl = `http://127.0.0.1:${pageServer.address().port}/index.html`;
  const programs = { harbelle: [binary, []], 'bare-webkitgtk': [bareWindow, [pageUrl]] };
  const samples = { harbelle: [], 'bare-webkitgtk': [] };
  // Alternate the two, so that a slow spell of the machine hits both alike.
  for (let i = 0; i < runs; i++) {
    for (const [name, [command, args]] of Object.entries(programs)) samples[name].push(await startup(command, args, tempHome()));
  }
  pageServer.close();
  const summary = {};
  for (const [name, list] of Object.entries(samples)) {
    const painted = list.map((s) => s.paintMs).filter((ms) => Number.isFinite(ms));
    summary[name] = { paintMs: painted.length ? median(painted) : null, paintedRuns: `${painted.length}/${list.length}`,
      paintRangeMs: painted.length ? [Math.min(...painted), Math.max(...painted)] : null,
      rssMiB: median(list.map((s) => s.rssMiB)), samples: list };
  }
  const h = summary.harbelle, b = summary['bare-webkitgtk'];
  summary.ratios = { paint: h.paintMs && b.paintMs ? h.paintMs / b.paintMs : null, memory: h.rssMiB / b.rssMiB };
  return summary;
}

const result = {};
if (only !== 'startup') result.bridge = await bridge();
if (only !== 'bridge') result.startup = await startupComparison();
mkdirSync(artifacts, { recursive: true });
writeFileSync(join(artifacts, 'bench-desktop.json'), JSON.stringify(result, null, 2));
console.log(JSON.stringify(result, null, 2));
