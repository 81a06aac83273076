// Every file of a folder (and its subfolders) opened in the preview dialog of
// the real program, as a user would: how each ended (shown, too large,
// unsupported, or plain: Markdown or text shown as it is, with the note), how
// long it took to show, how much the page process grew (peak) and the longest
// time its thread was held (a 50 ms timer in the page notes the longest gap
// between its ticks). A summary by kind (the file's extension) follows.
// "Shown" is checked against what the file's own reader shows of it, as a
// reader sees it:
// - a Word document against the Word renderer alone on the whole document
//   (the viewer's options, rendered in a frame of its own beside the
//   dialog's, through the developer build's probe): the number of pages; the
//   header, footer, notes and body of each page; each list item's number as
//   drawn (CSS counters, worked out from the computed styles: bench/shown/
//   counters.mjs); the paragraph breaks; and the text a select-all copy
//   (Ctrl+A, Ctrl+C, read back from the screen's clipboard) gives. Its body
//   text is also set against what the document holds, read here in node
//   (bench/shown/reference.mjs; text boxes at their anchors);
// - a Markdown note against marked's rendering: its text, its paragraph
//   breaks and a copy of it (marked's page in a frame beside the dialog's);
// - a text file against its text: its text, its line breaks, and its copy;
// - a sheet's cells in view as the spreadsheet package formats them, and how
//   far its grid reaches;
// - page 1 of a PDF against pdf.js alone (its own worker, no bounds) drawing
//   it at the size of the dialog's canvas: the mean difference of a channel
//   and the worst 32-pixel tile's (past the bounds, both drawings are written
//   beside the table, in real-files-pages/). The time from opening to the first ink on
//   page 1 is noted too, and an image left out of page 1.
// A long document is waited for until it is laid out to its end, or cut
// short with the note that the rest is not shown (then what it shows is to
// be the whole's beginning). Every difference is listed. Beside the folder's
// files, its long texts are made into long Word documents
// (bench/shown/longWord.mjs; HARBELLE_LONG_DOCUMENTS=0 leaves them out).
// The copy needs the keyboard focus and the clipboard: the run has a screen
// of its own. Run it in a network namespace of its own when other programs
// may run the development service beside it.
//   scripts/test.sh bench/real_files.bench.mjs
// The folder is HARBELLE_REAL_FILES, by default the shared real files next to
// the repository's folder (../shared/real-files; from a worktree, next to the
// main checkout's). HARBELLE_BENCH_ONLY runs a subset: files whose path in the
// folder contains one of its comma-separated parts (e.g. "documents/,.pdf");
// with HARBELLE_ARTIFACTS set elsewhere, bench/real_files_merge.mjs puts its
// rows into a whole run's table. The comparison's own test: node --test bench/shown/
// A file that does not end
// within HARBELLE_REAL_FILES_DEADLINE_MS (60 s) is reported as hung and the
// program is started again, as it is when its page process dies; the run goes
// on. The viewer's code loads with the first file of a kind in each program
// ("cold" in the table): its growth holds that code too.
// Figures are printed and written to artifacts/real-files.json and .md.
import { test } from 'node:test';
import { readdirSync, readFileSync, statSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { join, relative, resolve, extname, dirname, basename } from 'node:path';
import { execFileSync } from 'node:child_process';
import { admin } from '../tests/e2e/support/devservice.mjs';
import { Session, tempHome, artifacts, repoRoot } from '../tests/e2e/support/driver.mjs';
import { signedInForPreviews } from '../tests/e2e/support/storedSession.mjs';
import { pageMemory, pagePid, resetPeak, watchGaps } from '../tests/e2e/support/pageCost.mjs';
import { processes, descendsFrom, running } from '../tests/e2e/support/procfs.mjs';
import { useOwnScreen } from '../tests/e2e/support/ownScreen.mjs';
import { dropReference, frameText, keyboardCopy, pdfAgainstAlone, pdfState, readSheet, referenceFrame, showReference, stopInk, watchInk } from './shown/inPage.mjs';
import { decodedText, markdownText, markdownHtml, wordDocumentText, workbookCells } from './shown/reference.mjs';
import { breakDifferences, copyDifferences, numberDifferences, pageDifferences, sheetDifferences, textDifferences } from './shown/compare.mjs';
import { LONG_SOURCES, longDocumentOf } from './shown/longWord.mjs';
import { differenceLine, markdownOf, outcomeOf, summaryOf, summaryTable } from './shown/report.mjs';

function defaultFolder() {
  const here = join(repoRoot, '..', 'shared', 'real-files');
  if (existsSync(here)) return here;
  try {
    const common = execFileSync('git', ['rev-parse', '--path-format=absolute', '--git-common-dir'], { cwd: repoRoot, encoding: 'utf8' }).trim();
    return join(dirname(dirname(common)), 'shared', 'real-files');
  } catch {
    return here;
  }
}

// The copy goes through the screen's clipboard and the frame needs the keyboard focus.
await useOwnScreen();

const folder = resolve(process.env.HARBELLE_REAL_FILES || defaultFolder());
const only = (process.env.HARBELLE_BENCH_ONLY ?? '').split(',').map((p) => p.trim()).filter(Boolean);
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
// What the file's reader gives, and how the dialog's showing of it differs.
const TEXT_KINDS = new Set(['txt', 'js', 'mjs', 'ts', 'json', 'log', 'xml', 'yaml', 'yml', 'html', 'css', 'py', 'c', 'cpp', 'h', 'sh']);
const SHEET_KINDS = new Set(['xlsx', 'xlsm', 'xls', 'ods', 'csv', 'tsv']);
// How long page 1 of a PDF may stay white after opening before it counts as never drawn.
const INK_DEADLINE_MS = 60000;

// Page 1 of a PDF drawn differs from pdf.js's own drawing past these (mean of a channel, 0-255).
const PIXEL_MEAN = 2;
const PIXEL_TILE = 16;

// The note that ends a document cut short is no text of the document's.
async function withoutNote(s, text) {
  const note = await s.eval(`document.querySelector('[data-hb-preview-frame]').contentDocument.querySelector('[data-hb-slices-note]')?.textContent.trim() ?? ''`);
  const kept = text.trimEnd();
  return note && kept.endsWith(note) ? kept.slice(0, kept.length - note.length) : text;
}

// What the dialog's select-all copy gives against what the reader's does.
async function copied(s, expected, { beginning = false } = {}) {
  let shown = await keyboardCopy(s);
  if (shown === null) return [{ what: 'copy: nothing came on the clipboard' }];
  if (beginning) shown = await withoutNote(s, shown);
  if (expected === null) return [{ what: 'copy: the reader\'s own rendering gave nothing on the clipboard' }];
  return copyDifferences(expected, shown, { beginning });
}

// The reader's rendering in a frame beside the dialog's: what it shows and what a copy of it gives.
async function referenceShown(s, html, { word = false } = {}) {
  await showReference(s, html);
  try {
    return { shown: await frameText(s, { word, frame: referenceFrame }), copy: await keyboardCopy(s, referenceFrame) };
  } finally {
    await s.eval(dropReference);
  }
}

async function differencesOf(s, file, result, cut, row) {
  const bytes = readFileSync(file.path);
  const kind = file.kind;
  if (kind === 'docx') {
    const shown = await frameText(s, { word: true });
    const expected = await wordDocumentText(bytes);
    const pages = shown.pages;
    if (!pages.length) return textDifferences(expected.body, shown.all ?? '', { label: 'body', beginning: cut });
    const out = textDifferences(expected.body, pages.map((p) => p.unmarked).join('\n'), { label: 'body', beginning: cut });
    // Against the Word renderer alone, on the whole document with the viewer's options.
    const html = await s.run(`done(await window.__harbellePreviewProbe.wordWhole(arguments[0]))`, bytes.toString('base64'));
    if (typeof html !== 'string') return [...out, { what: `the renderer alone failed: ${String(html?.__error ?? html).slice(0, 120)}` }];
    const alone = await referenceShown(s, html, { word: true });
    const wholePages = alone.shown.pages;
    row.pages = { alone: wholePages.length, shown: pages.length };
    row.listNumbers = alone.shown.numbers.length;
    // Cut short with the note: the pages shown are the whole's first ones, the last of them maybe in part.
    out.push(...(cut ? pageDifferences(wholePages.slice(0, pages.length - 1), pages.slice(0, -1)) : pageDifferences(wholePages, pages)));
    out.push(...numberDifferences(cut ? alone.shown.numbers.slice(0, shown.numbers.length) : alone.shown.numbers, shown.numbers));
    out.push(...breakDifferences(wholePages.map((p) => p.body).join('\n'), pages.map((p) => p.body).join('\n')));
    out.push(...(await copied(s, alone.copy, { beginning: cut })));
    return out;
  }
  if (kind === 'md' || kind === 'markdown' || TEXT_KINDS.has(kind)) {
    const source = decodedText(bytes);
    const rendered = (kind === 'md' || kind === 'markdown') && result !== 'plain';
    const expected = rendered ? markdownText(source) : source;
    const read = await frameText(s, { plain: !rendered });
    const shown = cut ? await withoutNote(s, read) : read;
    const out = textDifferences(expected, shown, { beginning: cut });
    out.push(...breakDifferences(expected, shown, { label: rendered ? 'paragraph breaks' : 'line breaks' }));
    // A copy of marked's rendering in the engine, or of the text (the engine leaves out the line break that ends it).
    const expectedCopy = rendered ? (await referenceShown(s, markdownHtml(source))).copy : source.replace(/\r\n?/g, '\n').replace(/\n$/, '');
    out.push(...(await copied(s, expectedCopy, { beginning: cut })));
    return out;
  }
  if (SHEET_KINDS.has(kind)) {
    const shown = await s.run(readSheet);
    if (!shown) return [{ what: 'no sheet grid in the dialog' }];
    return sheetDifferences(workbookCells(file.name, bytes), shown);
  }
  if (kind === 'pdf') {
    await s.waitFor(`window.__inkMs !== null`, INK_DEADLINE_MS).catch(() => {});
    const state = await s.eval(pdfState);
    const out = [];
    if (state.inkMs === null) out.push({ what: `page 1 has no ink ${INK_DEADLINE_MS / 1000} s after opening`, shown: state.canvas ? `canvas ${state.canvas.join(' x ')}` : 'no canvas' });
    if (state.leftOut) out.push({ what: 'page 1 says an image is left out' });
    const { pictures, ...pixels } = (await pdfAgainstAlone(s, bytes.toString('base64'), { mean: PIXEL_MEAN, tile: PIXEL_TILE })) ?? {};
    row.pixels = pixels.size ? pixels : null;
    if (!row.pixels) out.push({ what: 'page 1 is not drawn' });
    else if (pictures) {
      // Both drawings beside the table, to be looked at.
      const folder = join(artifacts, 'real-files-pages');
      mkdirSync(folder, { recursive: true });
      for (const [which, address] of Object.entries(pictures)) writeFileSync(join(folder, `${file.name}.${which}.png`), Buffer.from(address.split(',')[1], 'base64'));
      out.push({ what: `page 1 differs from pdf.js alone at ${pixels.size.join(' x ')}: mean ${pixels.mean}, worst tile ${pixels.worstTile.mean} at ${pixels.worstTile.x},${pixels.worstTile.y}, ${Math.round(pixels.offShare * 1000) / 10} % of pixels off by more than 64` });
    }
    return out;
  }
  // A picture is shown once the engine has decoded it: what it decodes is what its reader gives.
  const picture = await s.eval(`(() => { const img = document.querySelector('[data-hb-image-viewer] img'); return img ? { decoded: img.complete && img.naturalWidth > 0, size: [img.naturalWidth, img.naturalHeight] } : null })()`);
  if (picture && !picture.decoded) return [{ what: 'the picture is not decoded', shown: picture.size.join(' x ') }];
  return [];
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
  if (file.kind === 'pdf') await s.eval(watchInk);
  const t0 = Date.now();
  const result = await within((async () => {
    await s.run(`done(await ${probe}.open(${JSON.stringify(file.folderId)}, ${name}))`);
    return s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${name} && (document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? (document.querySelector('[data-hb-preview-loading]') === null && (document.querySelector('[data-hb-text-plain]') ? 'plain' : 'shown')))`, deadlineMs);
  })(), deadlineMs, 'show');
  const ms = Date.now() - t0;
  // Frames lay out and pages draw after the viewer is ready: watch a little longer.
  await within((async () => {
    await s.waitFor(`document.querySelector('[data-hb-preview-frame]') === null || window.__framesLoaded > 0`, deadlineMs);
    // A long document is laid out a slice at a time: all of it, or up to the note.
    await s.waitFor(`document.querySelector('[data-hb-preview-frame]')?.dataset.hbFrameSlices !== 'laying-out'`, deadlineMs);
    // Blocks that the frame skips while out of view are laid out in later frames.
    const watchUntil = Date.now() + WATCH_MS;
    for (let i = 0; i < 10 || Date.now() < watchUntil; i++) await s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
  })(), deadlineMs, 'lay out');
  const after = pageMemory(pid);
  const gap = await s.eval('window.__gap');
  const cut = await s.eval(`document.querySelector('[data-hb-preview-frame]')?.dataset.hbFrameSlices === 'cut'`);
  let differences = [];
  const row = {};
  if (result === 'shown' || result === 'plain') {
    try {
      differences = await within(differencesOf(s, file, result, cut, row), 2 * deadlineMs + INK_DEADLINE_MS, 'compare');
    } catch (error) {
      if (error instanceof Hung) throw error;
      differences = [{ what: `could not compare: ${String(error.message ?? error).split('\n')[0].slice(0, 160)}` }];
    }
  }
  const inkMs = file.kind === 'pdf' ? await s.eval('window.__inkMs') : null;
  if (file.kind === 'pdf') await s.eval(stopInk);
  return { result, ms, inkMs, growthMiB: Math.round(after.peak - before.rss), longestPauseMs: Math.round(gap), cut, ...row, differences };
}

test('real files in the preview dialog', { timeout: 24 * 3600 * 1000 }, async () => {
  const wanted = (name) => only.length === 0 || only.some((part) => name.includes(part));
  const listed = filesUnder(folder).map((path) => ({ path, file: relative(folder, path) }));
  // Long documents made of the folder's long texts, beside its own files.
  if (process.env.HARBELLE_LONG_DOCUMENTS !== '0') {
    const made = join(artifacts, 'long-documents');
    mkdirSync(made, { recursive: true });
    for (const [source, how] of LONG_SOURCES) {
      const file = `long-documents/${basename(source).replace(/\.[^.]+$/, '')}${how === 'table' ? '-table' : ''}.docx`;
      if (!existsSync(join(folder, source)) || !wanted(file)) continue;
      const path = join(made, basename(file));
      writeFileSync(path, longDocumentOf(basename(source), decodedText(readFileSync(join(folder, source))), how));
      listed.push({ path, file });
    }
  }
  const paths = listed.filter(({ file }) => wanted(file));
  if (paths.length === 0) throw new Error(`no files under ${folder}${only.length ? ` matching ${only.join(', ')}` : ''}`);
  const { user } = await admin('POST', '/__dev/users', { seed: false });
  const { ids } = await admin('POST', `/__dev/users/${user.id}/folders`, { count: Math.ceil(paths.length / PER_FOLDER), prefix: 'real ' });
  const files = [];
  for (const [i, { path, file }] of paths.entries()) {
    const bytes = readFileSync(path);
    const folderId = ids[Math.floor(i / PER_FOLDER)];
    const name = path.split('/').pop();
    await admin('POST', `/__dev/users/${user.id}/files`, { name, parentId: folderId, contentBase64: bytes.toString('base64') });
    files.push({ path, file, name, folderId, bytes: statSync(path).size, kind: kindOf(path) });
  }

  const rows = [];
  // The table is written after every file: a run cut short keeps what it measured.
  const write = () => {
    const summary = summaryOf(rows);
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'real-files.json'), JSON.stringify({ folder: basename(folder), only, summary, files: rows }, null, 2));
    writeFileSync(join(artifacts, 'real-files.md'), markdownOf(rows, summary, { folder: basename(folder), only }));
    return summary;
  };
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
        rows.push({ file: file.file, kind: file.kind, bytes: file.bytes, result: 'program did not start', ms: null, inkMs: null, growthMiB: null, longestPauseMs: null, cold: false, differences: [] });
        rows.at(-1).outcome = outcomeOf(rows.at(-1));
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
        row = { result, ms: null, inkMs: null, growthMiB: null, longestPauseMs: null, differences: [] };
        // What the program was doing is not known: the next file gets a new one.
        await ended(program.s);
        program = null;
      }
      rows.push({ file: file.file, kind: file.kind, bytes: file.bytes, ...row, cold });
      rows.at(-1).outcome = outcomeOf(rows.at(-1));
      const { differences, ...brief } = rows.at(-1);
      console.log(file.file, JSON.stringify(brief), differences.length ? `\n  ${differences.slice(0, 4).map(differenceLine).join('\n  ')}` : '');
      write();
    }
  } finally {
    if (program) await ended(program.s);
  }

  console.log(summaryTable(write()));
});
