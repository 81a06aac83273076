// Every file of a folder (and its subfolders) opened in the preview dialog of
// the real program, as a user would: how each ended (shown, too large,
// unsupported, or plain: Markdown or text shown as it is, with the note), how
// long it took to show, how much the page process grew (peak) and the longest
// time its thread was held (a 50 ms timer in the page notes the longest gap
// between its ticks). A summary by kind (the file's extension) follows.
//   scripts/test.sh bench/real_files.bench.mjs
// The folder is HARBELLE_REAL_FILES, by default the shared real files next to
// the repository's folder (../shared/real-files). A file that does not end
// within HARBELLE_REAL_FILES_DEADLINE_MS (60 s) is reported as hung and the
// program is started again, as it is when its page process dies; the run goes
// on. The viewer's code loads with the first file of a kind in each program
// ("cold" in the table): its growth holds that code too.
// Figures are printed and written to artifacts/real-files.json and .md.
import { test } from 'node:test';
import { readdirSync, readFileSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import { join, relative, resolve, extname } from 'node:path';
import { admin } from '../tests/e2e/support/devservice.mjs';
import { Session, tempHome, artifacts, repoRoot } from '../tests/e2e/support/driver.mjs';
import { signedInForPreviews } from '../tests/e2e/support/storedSession.mjs';
import { pageMemory, pagePid, resetPeak, watchGaps } from '../tests/e2e/support/pageCost.mjs';
import { processes, descendsFrom, running } from '../tests/e2e/support/procfs.mjs';

const folder = resolve(process.env.HARBELLE_REAL_FILES || join(repoRoot, '..', 'shared', 'real-files'));
const deadlineMs = Number(process.env.HARBELLE_REAL_FILES_DEADLINE_MS || 60000);
const probe = 'window.__harbellePreviewProbe';
// The probe lists at most 200 entries of a folder.
const PER_FOLDER = 150;
// A program is started afresh after this many files, so that what earlier
// previews left behind does not weigh on later ones.
const FILES_PER_PROGRAM = 30;
// How long a program may take to start and sign in.
const STARTUP_MS = 120000;
// How long the page is watched after a file shows.
const WATCH_MS = 2000;

function filesUnder(dir) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...filesUnder(path));
    else if (entry.isFile()) found.push(path);
  }
  return found;
}

const kindOf = (path) => extname(path).slice(1).toLowerCase() || '(none)';

class Hung extends Error {}

// `promise`, or Hung once `ms` have passed.
function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Hung(what)), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Ends a program that may no longer answer: its session politely for a few
// seconds, then its driver and every process below it, by pid.
async function ended(s) {
  const table = processes();
  const below = table.filter((p) => descendsFrom(table, p.pid, s.driver.pid)).map((p) => p.pid);
  await within(s.stop(), 10000, 'stop').catch(() => {});
  for (const pid of [s.driver.pid, ...below]) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
}

const median = (values) => {
  const sorted = values.filter((v) => typeof v === 'number').sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor((sorted.length - 1) / 2)] : null;
};
const largest = (values) => {
  const numbers = values.filter((v) => typeof v === 'number');
  return numbers.length ? Math.max(...numbers) : null;
};

function summaryOf(rows) {
  const kinds = {};
  for (const row of rows) {
    const k = (kinds[row.kind] ??= { files: 0, results: {}, rows: [] });
    k.files++;
    k.results[row.result] = (k.results[row.result] ?? 0) + 1;
    k.rows.push(row);
  }
  return Object.fromEntries(Object.entries(kinds).sort().map(([kind, k]) => [kind, {
    files: k.files,
    results: k.results,
    medianMs: median(k.rows.map((r) => r.ms)),
    slowestMs: largest(k.rows.map((r) => r.ms)),
    largestGrowthMiB: largest(k.rows.map((r) => r.growthMiB)),
    longestPauseMs: largest(k.rows.map((r) => r.longestPauseMs)),
  }]));
}

const cell = (v) => (v === null || v === undefined ? '' : String(v).replace(/\|/g, '\\|'));

function markdownOf(rows, summary) {
  const lines = [`# Real files in the preview dialog`, '', `Folder: ${relative(repoRoot, folder) || '.'}, ${rows.length} files.`, '', '## By kind', '',
    '| kind | files | results | median ms | slowest ms | largest growth MiB | longest pause ms |', '| --- | ---: | --- | ---: | ---: | ---: | ---: |'];
  for (const [kind, k] of Object.entries(summary)) {
    const results = Object.entries(k.results).map(([r, n]) => `${r} ${n}`).join(', ');
    lines.push(`| ${kind} | ${k.files} | ${results} | ${cell(k.medianMs)} | ${cell(k.slowestMs)} | ${cell(k.largestGrowthMiB)} | ${cell(k.longestPauseMs)} |`);
  }
  lines.push('', '## Files', '', '| file | bytes | result | ms to shown | growth MiB | longest pause ms | cold |', '| --- | ---: | --- | ---: | ---: | ---: | --- |');
  for (const r of rows) lines.push(`| ${cell(r.file)} | ${r.bytes} | ${cell(r.result)} | ${cell(r.ms)} | ${cell(r.growthMiB)} | ${cell(r.longestPauseMs)} | ${r.cold ? 'yes' : ''} |`);
  return lines.join('\n') + '\n';
}

// One program signed in to the account, with what it has shown so far. Each
// gets a session of its own: a program rotates its refresh token, so the
// next one could not sign in with the same. A program that does not come up
// in time is ended (its driver and what is below it) and started again.
async function startProgram(user) {
  for (let attempt = 1; ; attempt++) {
    const session = await admin('POST', `/__dev/users/${user.id}/session`);
    const driversBefore = new Set(processes().filter((p) => p.ppid === process.pid).map((p) => p.pid));
    const starting = Session.start({ env: tempHome() });
    try {
      const s = await within(starting, STARTUP_MS, 'start');
      try {
        await within(signedInForPreviews(s, session), STARTUP_MS, 'sign in');
        return { s, pid: pagePid(s.driver.pid), kindsShown: new Set(), opened: 0 };
      } catch (error) {
        await ended(s);
        throw error;
      }
    } catch (error) {
      starting.catch(() => {});
      const table = processes();
      for (const driver of table.filter((p) => p.ppid === process.pid && !driversBefore.has(p.pid))) {
        for (const pid of [driver.pid, ...table.filter((p) => descendsFrom(table, p.pid, driver.pid)).map((p) => p.pid)]) {
          try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
        }
      }
      console.log(`the program did not come up (attempt ${attempt}): ${String(error.message ?? error).split('\n')[0].slice(0, 160)}`);
      if (attempt === 3) throw error;
    }
  }
}

// Opens one file and answers its row; throws Hung when it passes the deadline.
async function measure(program, file) {
  const { s, pid } = program;
  const name = JSON.stringify(file.name);
  await s.eval(`(${probe}.close(), true)`);
  await s.waitFor(`document.querySelector('[data-hb-preview-dialog]') === null`);
  await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
  resetPeak(pid);
  const before = pageMemory(pid);
  await s.eval(watchGaps);
  // A frame's document is parsed and laid out after the viewer is ready: its load is noted.
  await s.eval(`(window.__framesLoaded = 0, window.__noteFrames ??= (document.addEventListener('load', (e) => { if (e.target.matches?.('[data-hb-preview-frame]')) window.__framesLoaded++ }, true), true), true)`);
  const t0 = Date.now();
  const result = await within((async () => {
    await s.run(`done(await ${probe}.open(${JSON.stringify(file.folderId)}, ${name}))`);
    return s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${name} && (document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? (document.querySelector('[data-hb-preview-loading]') === null && (document.querySelector('[data-hb-text-plain]') ? 'plain' : 'shown')))`, deadlineMs);
  })(), deadlineMs, 'show');
  const ms = Date.now() - t0;
  // Frames lay out and pages draw after the viewer is ready: watch a little longer.
  await within((async () => {
    await s.waitFor(`document.querySelector('[data-hb-preview-frame]') === null || window.__framesLoaded > 0`, deadlineMs);
    // Blocks that the frame skips while out of view are laid out in later frames.
    const watchUntil = Date.now() + WATCH_MS;
    for (let i = 0; i < 10 || Date.now() < watchUntil; i++) await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
  })(), deadlineMs, 'lay out');
  const after = pageMemory(pid);
  const gap = await s.eval('window.__gap');
  return { result, ms, growthMiB: Math.round(after.peak - before.rss), longestPauseMs: Math.round(gap) };
}

test('real files in the preview dialog', { timeout: 24 * 3600 * 1000 }, async () => {
  const paths = filesUnder(folder);
  if (paths.length === 0) throw new Error(`no files under ${folder}`);
  const { user } = await admin('POST', '/__dev/users', { seed: false });
  const { ids } = await admin('POST', `/__dev/users/${user.id}/folders`, { count: Math.ceil(paths.length / PER_FOLDER), prefix: 'real ' });
  const files = [];
  for (const [i, path] of paths.entries()) {
    const bytes = readFileSync(path);
    const folderId = ids[Math.floor(i / PER_FOLDER)];
    const name = path.split('/').pop();
    await admin('POST', `/__dev/users/${user.id}/files`, { name, parentId: folderId, contentBase64: bytes.toString('base64') });
    files.push({ path, file: relative(folder, path), name, folderId, bytes: statSync(path).size, kind: kindOf(path) });
  }

  const rows = [];
  let program = null;
  try {
    for (const file of files) {
      if (program && (program.opened >= FILES_PER_PROGRAM || !running(program.pid))) {
        await ended(program.s);
        program = null;
      }
      try {
        program ??= await startProgram(user);
      } catch (error) {
        rows.push({ file: file.file, kind: file.kind, bytes: file.bytes, result: 'program did not start', ms: null, growthMiB: null, longestPauseMs: null, cold: false });
        console.log(file.file, JSON.stringify(rows.at(-1)));
        continue;
      }
      const cold = !program.kindsShown.has(file.kind);
      program.kindsShown.add(file.kind);
      program.opened++;
      let row;
      try {
        row = await measure(program, file);
      } catch (error) {
        const died = !running(program.pid);
        const result = died ? 'page process died' : error instanceof Hung ? `hung (past ${deadlineMs / 1000} s)` : `error: ${String(error.message ?? error).split('\n')[0].slice(0, 160)}`;
        row = { result, ms: null, growthMiB: null, longestPauseMs: null };
        // What the program was doing is not known: the next file gets a new one.
        await ended(program.s);
        program = null;
      }
      rows.push({ file: file.file, kind: file.kind, bytes: file.bytes, ...row, cold });
      console.log(file.file, JSON.stringify(rows.at(-1)));
    }
  } finally {
    if (program) await ended(program.s);
  }

  const summary = summaryOf(rows);
  console.log(JSON.stringify(summary, null, 2));
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, 'real-files.json'), JSON.stringify({ folder: relative(repoRoot, folder), summary, files: rows }, null, 2));
  writeFileSync(join(artifacts, 'real-files.md'), markdownOf(rows, summary));
});
