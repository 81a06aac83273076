// Preview benchmarks in the real program (developer build) against the
// development service. Run it through the test script, alone on the machine:
//   scripts/test.sh bench/preview.bench.mjs
// (the development service and the X screen come from scripts/test.sh).
//  - image assets of a 24-megapixel JPEG against ImageMagick making the same
//    two JPEGs (two processes) in the same run;
//  - the archive viewer on a zip of 400,000 short names: bytes read and time to
//    the root listing, rows in the page;
//  - a 100 MB PDF of 1,000 pages with an image each (the last one landscape):
//    time to the first page (drawn, and its pixels read back) and bytes read
//    before it, then, scrolled to the end, time and bytes until the last page
//    shows at its own (landscape) size;
//  - a workbook of 1,000 rows x 100 columns of 8-character text: time until
//    its first cells show and until its far corner shows after a scroll, the
//    page process's growth (peak) and its longest silence meanwhile, and the
//    cell elements in the page.
//  - a 262 KB JSON of `[1,1,…]` (just within the length highlighted at all, a
//    span for every number and comma): time until the frame shows it, painted,
//    whether it shows plain, the page process's growth (its peak over its size
//    before) and the longest script round trip meanwhile.
// Figures are printed and written to artifacts/preview-bench.json.
import { test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { admin } from '../tests/e2e/support/devservice.mjs';
import { Session, tempHome, artifacts, repoRoot } from '../tests/e2e/support/driver.mjs';
import { zip } from '../tests/e2e/support/previewFixtures.mjs';
import { pageMemory, pagePid, resetPeak, watchGaps } from '../tests/e2e/support/pageCost.mjs';

const xlsx = await import(`${repoRoot}/web/node_modules/@e965/xlsx/xlsx.mjs`);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const probe = 'window.__harbellePreviewProbe';

function bigPdf(pages, side = 184) {
  const box = (p) => (p === pages - 1 ? '0 0 842 595' : '0 0 595 842');
  const image = Buffer.alloc(side * side * 3);
  for (let i = 0; i < image.length; i++) image[i] = (i * 7919) & 255;
  const chunks = [];
  const offsets = [];
  let length = 0;
  const push = (b) => { chunks.push(b); length += b.length; };
  const obj = (n, head, stream) => {
    offsets[n] = length;
    push(Buffer.from(`${n} 0 obj\n${head}\n`, 'latin1'));
    if (stream) { push(Buffer.from('stream\n')); push(stream); push(Buffer.from('\nendstream\n')); }
    push(Buffer.from('endobj\n'));
  };
  push(Buffer.from('%PDF-1.7\n'));
  const kids = [];
  for (let p = 0; p < pages; p++) {
    const base = 3 + p * 3;
    const content = Buffer.from(`q 500 0 0 500 48 170 cm /Im Do Q BT /F1 24 Tf 48 720 Td (Page ${p + 1}) Tj ET`);
    obj(base, `<< /Type /XObject /Subtype /Image /Width ${side} /Height ${side} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length ${image.length} >>`, image);
    obj(base + 1, `<< /Length ${content.length} >>`, content);
    obj(base + 2, `<< /Type /Page /Parent ${3 + pages * 3 + Math.floor(p / 10)} 0 R /MediaBox [${box(p)}] /Resources << /XObject << /Im ${base} 0 R >> /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Contents ${base + 1} 0 R >>`);
    kids.push(base + 2);
  }
  // A balanced page tree (groups of 10 under the root), as PDF writers make
  // it: a flat list of 1,000 kids would make the renderer visit every page
  // dictionary to find the last one.
  let next = 3 + pages * 3;
  const groups = [];
  for (let g = 0; g < kids.length; g += 10) {
    const n = next++;
    const members = kids.slice(g, g + 10);
    groups.push({ n, members });
  }
  for (const { n, members } of groups) {
    obj(n, `<< /Type /Pages /Parent 2 0 R /Kids [${members.map((k) => `${k} 0 R`).join(' ')}] /Count ${members.length} >>`);
  }
  obj(1, '<< /Type /Catalog /Pages 2 0 R >>');
  obj(2, `<< /Type /Pages /Kids [${groups.map((g) => `${g.n} 0 R`).join(' ')}] /Count ${pages} >>`);
  const count = next;
  const xref = length;
  let table = `xref\n0 ${count}\n0000000000 65535 f \n`;
  for (let n = 1; n < count; n++) table += `${String(offsets[n]).padStart(10, '0')} 00000 n \n`;
  push(Buffer.from(`${table}trailer\n<< /Size ${count} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`, 'latin1'));
  return Buffer.concat(chunks);
}

// Marks when the PDF's first page draws its picture, when the page's frames
// read its pixels back painted (on a loaded machine, seconds later), and when
// the last page shows its measured (landscape) size once the view is scrolled
// to the end (only pages near the view have elements), each with the bytes
// read by then.
const watchPdf = `(() => {
  window.__pdfStart = performance.now();
  window.__pdfDrawn = window.__pdfFirst = window.__pdfAll = null;
  const mark = () => ({ ms: Math.round(performance.now() - window.__pdfStart), bytes: window.__rangeBytes });
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    if (!window.__pdfDrawn && this.canvas === document.querySelector('[data-hb-pdf] canvas[data-page="0"]')) window.__pdfDrawn = mark();
    return drawImage.apply(this, args);
  };
  // An opaque dark pixel on a few rows across the page's picture; a canvas
  // that was only sized is transparent. Few rows: the check runs every frame.
  const painted = (c) => [0.3, 0.4, 0.5, 0.6, 0.7].some((at) => {
    const d = c.getContext('2d').getImageData(0, Math.floor(c.height * at), c.width, 1).data;
    for (let i = 0; i < d.length; i += 4) if (d[i + 3] === 255 && d[i] < 128) return true;
    return false;
  });
  const frame = () => {
    const view = document.querySelector('[data-hb-pdf]');
    const c = view?.querySelector('canvas[data-page="0"]');
    if (!window.__pdfFirst && c && c.width > 0 && painted(c)) window.__pdfFirst = mark();
    if (window.__pdfFirst && view) view.scrollTop = view.scrollHeight;
    const last = view?.querySelector('canvas[data-page="999"]');
    if (!window.__pdfAll && last && parseFloat(last.style.width) > parseFloat(last.style.height)) window.__pdfAll = mark();
    if (!window.__pdfFirst || !window.__pdfAll) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  return true;
})()`;

// An ordinary sheet at the shown window: 1,000 rows x 100 columns of 8-character text.
function wideSheet() {
  const rows = Array.from({ length: 1000 }, (_, r) => Array.from({ length: 100 }, (_, c) => `${r}:${c}`.padEnd(8, '.')));
  const book = xlsx.utils.book_new();
  xlsx.utils.book_append_sheet(book, xlsx.utils.aoa_to_sheet(rows), 'Wide');
  return Buffer.from(xlsx.write(book, { type: 'buffer', bookType: 'xlsx' }));
}

// Counts the bytes of the remote range reads the page makes from now on.
const countReads = `(() => {
  const f = window.fetch;
  window.__rangeBytes = 0;
  window.fetch = async (url, init) => {
    const answer = await f(url, init);
    if (String(url).endsWith('read_remote_range')) {
      const { start, end } = JSON.parse(new TextDecoder().decode(init.body));
      window.__rangeBytes += end - start + 1;
    }
    return answer;
  };
  return true;
})()`;

// Marks when the next preview frame has loaded its document and the page has
// painted twice since.
const watchFrame = `(() => {
  window.__frameShown = null;
  const start = performance.now();
  new MutationObserver((_, observer) => {
    const frame = document.querySelector('[data-hb-preview-frame]');
    if (!frame) return;
    observer.disconnect();
    frame.addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => {
      window.__frameShown = { ms: Math.round(performance.now() - start), plain: document.querySelector('[data-hb-text-plain]') !== null };
    })), { once: true });
  }).observe(document.body, { childList: true, subtree: true });
  return true;
})()`;

// Script round trips until `condition` holds; answers it and the longest trip.
async function answeringUntil(s, condition, timeoutMs) {
  const started = Date.now();
  let longestMs = 0;
  for (;;) {
    const t = Date.now();
    const value = await s.eval(condition);
    longestMs = Math.max(longestMs, Date.now() - t);
    if (value) return { value, longestMs };
    if (Date.now() - started > timeoutMs) throw new Error(`not within ${timeoutMs} ms: ${condition}`);
  }
}

test('preview benchmarks', { timeout: 600000 }, async () => {
  const figures = {};
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  const dir = mkdtempSync(join(tmpdir(), 'hb-preview-bench-'));
  const jpeg = join(dir, 'in.jpg');
  execFileSync('convert', ['-size', '6000x4000', 'plasma:fractal', '-quality', '90', jpeg]);
  const imageMagick = [];
  for (let i = 0; i < 3; i++) {
    const t = process.hrtime.bigint();
    execFileSync('convert', [jpeg, '-thumbnail', '96x96^', '-gravity', 'center', '-extent', '96x96', join(dir, 'list.jpg')]);
    execFileSync('convert', [jpeg, '-resize', '400x400', join(dir, 'preview.jpg')]);
    imageMagick.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  const upload = (name, bytes, mimeType) =>
    admin('POST', `/__dev/users/${user.id}/files`, { name, contentBase64: bytes.toString('base64'), mimeType, preview: { v: 1, status: 'none' } });
  await upload('photo-24mp.jpg', readFileSync(jpeg), 'image/jpeg');
  await upload('names-400k.zip', zip(Array.from({ length: 400000 }, (_, i) => ({ name: `d${i % 100}/${i}` }))), 'application/zip');
  const pdf = bigPdf(1000);
  await upload('big.pdf', pdf, 'application/pdf');
  figures.pdfBytes = pdf.length;
  const sheet = wideSheet();
  await upload('wide-1000x100.xlsx', sheet, 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet');
  const ones = '[' + Array(131071).fill('1').join(',') + ']';
  await upload('ones.json', Buffer.from(ones), 'application/json');

  const s = await Session.start({ env: tempHome() });
  try {
    await s.waitFor(`document.readyState === 'complete' && typeof ${probe} === 'object'`, 20000);
    await s.eval(`(localStorage.setItem('hb.access', ${JSON.stringify(session.accessToken)}), localStorage.setItem('hb.refresh', ${JSON.stringify(session.refreshToken)}), window.__old = true, location.reload(), true)`);
    await s.waitFor(`window.__old === undefined && document.readyState === 'complete' && typeof ${probe} === 'object'`, 20000);

    const ours = [];
    for (let i = 0; i < 3; i++) ours.push((await s.run(`done(await ${probe}.timeImageAssets(null, 'photo-24mp.jpg'))`)).ms);
    figures.image = { oursMs: median(ours), imageMagickMs: median(imageMagick), ratio: median(ours) / median(imageMagick) };

    await s.eval(countReads);
    let t = Date.now();
    await s.run(`done(await ${probe}.open(null, 'names-400k.zip'))`);
    await s.waitFor(`document.querySelectorAll('[data-hb-archive-row]').length > 0`, 60000);
    figures.archive = {
      msToRootListing: Date.now() - t,
      bytesRead: await s.eval('window.__rangeBytes'),
      rowsInPage: await s.eval(`document.querySelectorAll('[data-hb-archive-row]').length`),
      rootItems: 100,
    };

    await s.eval('(window.__rangeBytes = 0, true)');
    await s.eval(watchPdf);
    await s.run(`done(await ${probe}.open(null, 'big.pdf'))`);
    const drawn = await s.waitFor('window.__pdfDrawn', 60000);
    const first = await s.waitFor('window.__pdfFirst', 60000);
    const all = await s.waitFor('window.__pdfAll', 120000);
    figures.pdf = {
      msToFirstPageDrawn: drawn.ms,
      bytesReadBeforeFirstPageDrawn: drawn.bytes,
      msToFirstPagePixels: first.ms,
      bytesReadBeforeFirstPagePixels: first.bytes,
      msToLastPageShown: all.ms,
      bytesReadWhenLastPageShown: all.bytes,
    };

    await s.run(`done(${probe}.close())`);
    {
      const page = pagePid(s.driver.pid);
      resetPeak(page);
      const before = pageMemory(page);
      await s.eval(watchGaps);
      t = Date.now();
      await s.run(`done(await ${probe}.open(null, 'wide-1000x100.xlsx'))`);
      await s.waitFor(`!!document.querySelector('[data-hb-sheet] [data-hb-cell][data-r="0"][data-c="0"]')`, 120000);
      const msToShown = Date.now() - t;
      const cellsInPage = await s.eval(`document.querySelectorAll('[data-hb-sheet] [data-hb-cell]').length`);
      t = Date.now();
      await s.eval(`(() => { const grid = document.querySelector('[data-hb-sheet-grid]'); grid.scrollTop = grid.scrollHeight; grid.scrollLeft = grid.scrollWidth; return true; })()`);
      await s.waitFor(`!!document.querySelector('[data-hb-sheet] [data-hb-cell][data-r="999"][data-c="99"]')`, 60000);
      const msToFarCorner = Date.now() - t;
      figures.sheet = {
        bytes: sheet.length,
        msToShown,
        msToFarCornerAfterScroll: msToFarCorner,
        pageGrowthMiB: Math.round(pageMemory(page).peak - before.rss),
        longestPageSilenceMs: Math.round(await s.eval('window.__gap')),
        cellsInPage,
        cellsInPageAtFarCorner: await s.eval(`document.querySelectorAll('[data-hb-sheet] [data-hb-cell]').length`),
      };
    }

    // The JSON, after the sheet is closed: its growth is counted from here.
    {
      await s.eval(`(${probe}.close(), true)`);
      await s.waitFor(`document.querySelector('[data-hb-preview-dialog]') === null`, 20000);
      const page = pagePid(s.driver.pid);
      resetPeak(page);
      const before = pageMemory(page);
      await s.eval(watchFrame);
      await s.run(`done(await ${probe}.open(null, 'ones.json'))`);
      const json = await answeringUntil(s, 'window.__frameShown', 120000);
      const after = pageMemory(page);
      figures.json = {
        chars: ones.length,
        msToShown: json.value.ms,
        shownPlain: json.value.plain,
        pageGrowthMiB: Math.round(after.peak - before.rss),
        longestRoundTripMs: json.longestMs,
      };
    }
  } finally {
    await s.stop();
  }
  console.log(JSON.stringify(figures, null, 2));
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, 'preview-bench.json'), JSON.stringify(figures, null, 2));
});
