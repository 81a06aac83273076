// What pdf.js costs the page process in this engine for a PDF's objects and
// pages: the figures behind the PDF viewer's charges. Run it through the test
// script, alone on the machine:
//   scripts/test.sh bench/pdf_units.bench.mjs
// The page opens a PDF it made itself with the viewer's own engine module
// (read in ranges, as the viewer reads), at two counts of each unit, and the
// slope of the page process's peak growth between them is the unit's cost:
// - object: an object in the file's index (a one-page file of n objects),
// - listedPage: a page of the document opened (n pages; less an object's cost),
// - measuredPage: a page asked for and measured, as the viewer measures the
//   pages near the view and the rest as far as its budget goes,
// - greyImagePixel, colourImagePixel: a pixel of a scanned page's image,
//   decoded by pdf.js and drawn on a page's canvas,
// - linesOperator, segmentsOperator, textOperator, stateOperator,
//   styleOperator: an operator of a page's content (short lines, one long
//   path, words shown, a state saved and restored, the state's settings),
//   read by pdf.js and drawn.
// Figures are printed and written to artifacts/pdf-units.json.
import { test } from 'node:test';
import { readdirSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Session, tempHome, artifacts, repoRoot } from '../tests/e2e/support/driver.mjs';
import { pageMemory, pagePid, resetPeak } from '../tests/e2e/support/pageCost.mjs';

const engineModule = '/assets/' + readdirSync(join(repoRoot, 'web/dist-dev/assets')).find((name) => /^pdfEngine-.*\.js$/.test(name));

// In the page: `makePdf(pages, extraObjects)` gives the bytes of a PDF of
// small pages (one shared content stream) and further small objects.
const makePdf = `window.makePdf = (pages, extra) => {
  const enc = new TextEncoder();
  const parts = [];
  const offsets = [];
  let length = 0;
  const push = (text) => { const bytes = enc.encode(text); parts.push(bytes); length += bytes.length; };
  const obj = (n, body) => { offsets[n] = length; push(n + ' 0 obj\\n' + body + '\\nendobj\\n'); };
  push('%PDF-1.7\\n');
  obj(1, '<< /Type /Catalog /Pages 2 0 R >>');
  obj(3, '<< /Length 15 >>\\nstream\\n0 0 m 90 50 l S\\nendstream');
  const kids = [];
  for (let p = 0; p < pages; p++) {
    obj(4 + p, '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 90 50] /Contents 3 0 R >>');
    kids.push((4 + p) + ' 0 R');
  }
  obj(2, '<< /Type /Pages /Kids [' + kids.join(' ') + '] /Count ' + pages + ' >>');
  let n = 4 + pages;
  for (let k = 0; k < extra; k++) obj(n++, '<< /K ' + k + ' >>');
  const xref = length;
  const rows = ['xref\\n0 ' + n + '\\n0000000000 65535 f \\n'];
  for (let i = 1; i < n; i++) rows.push(String(offsets[i]).padStart(10, '0') + ' 00000 n \\n');
  push(rows.join('') + 'trailer\\n<< /Size ' + n + ' /Root 1 0 R >>\\nstartxref\\n' + xref + '\\n%%EOF\\n');
  const out = new Uint8Array(length);
  let at = 0;
  for (const part of parts) { out.set(part, at); at += part.length; }
  return out;
};
// A one-page PDF of one image of about n pixels, as a scan is: greyscale in
// Flate (made with the page's own compressor) or colour JPEG (from a canvas).
window.makeScan = async (n, kind) => {
  const width = Math.round(Math.sqrt(n / 1.414));
  const height = Math.round(width * 1.414);
  let data;
  let filter;
  if (kind === 'jpeg') {
    const c = document.createElement('canvas');
    c.width = width; c.height = height;
    const g = c.getContext('2d');
    g.fillStyle = '#fff'; g.fillRect(0, 0, width, height);
    g.fillStyle = '#223';
    for (let y = 40; y < height - 40; y += 70) for (let x = 40; x < width - 40; x += 180) g.fillRect(x, y, 150, 40);
    data = new Uint8Array(await (await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.8))).arrayBuffer());
    c.width = c.height = 0;
    filter = '/ColorSpace /DeviceRGB /Filter /DCTDecode';
  } else {
    const raw = new Uint8Array(width * height).fill(255);
    for (let y = 40; y < height - 40; y++) if (y % 70 < 40) for (let x = 40; x < width - 40; x++) if (x % 180 < 150) raw[y * width + x] = 20;
    data = new Uint8Array(await new Response(new Blob([raw]).stream().pipeThrough(new CompressionStream('deflate'))).arrayBuffer());
    filter = '/ColorSpace /DeviceGray /Filter /FlateDecode';
  }
  const enc = new TextEncoder();
  const head = enc.encode('%PDF-1.7\\n1 0 obj\\n<< /Type /Catalog /Pages 2 0 R >>\\nendobj\\n2 0 obj\\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\\nendobj\\n' +
    '3 0 obj\\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>\\nendobj\\n' +
    '4 0 obj\\n<< /Type /XObject /Subtype /Image /Width ' + width + ' /Height ' + height + ' /BitsPerComponent 8 ' + filter + ' /Length ' + data.length + ' >>\\nstream\\n');
  const tail = enc.encode('\\nendstream\\nendobj\\n5 0 obj\\n<< /Length 30 >>\\nstream\\nq 595 0 0 842 0 0 cm /Im0 Do Q\\nendstream\\nendobj\\ntrailer\\n<< /Size 6 /Root 1 0 R >>\\n%%EOF\\n');
  const out = new Uint8Array(head.length + data.length + tail.length);
  out.set(head); out.set(data, head.length); out.set(tail, head.length + data.length);
  return out;
};
// A one-page PDF whose content is about n operators of one kind: short lines
// ("x y m x y l S", pdf.js batches each path into one constructPath), the
// segments of one long path (as a plotter writes it), text shown a word at a
// time, a state saved and restored, or the state's settings (line width,
// colours, a transform).
window.makeOps = (n, kind) => {
  const step = {
    lines: (i) => (i % 500) + ' ' + (i % 700) + ' m ' + ((i * 7) % 500) + ' ' + ((i * 3) % 700) + ' l S\\n',
    segments: (i) => (i % 500) + ' ' + ((i * 7) % 700) + ' l\\n',
    text: (i) => '(Word' + (i % 10) + ') Tj\\n',
    state: () => 'q Q\\n',
    style: (i) => (i % 9) / 10 + ' w ' + (i % 7) / 10 + ' 0 0 RG 0 0 ' + (i % 5) / 10 + ' rg 1 0 0 1 ' + (i % 3) + ' 0 cm\\n',
  }[kind];
  const perStep = { lines: 3, state: 2, style: 4 }[kind] ?? 1;
  const body = [kind === 'text' ? 'BT /F1 10 Tf 50 700 Td\\n' : kind === 'segments' ? '0 0 m\\n' : ''];
  for (let i = 0; i < n / perStep; i++) body.push(step(i));
  body.push(kind === 'text' ? 'ET\\n' : kind === 'segments' ? 'S\\n' : '');
  const content = new TextEncoder().encode(body.join(''));
  const enc = new TextEncoder();
  const head = enc.encode('%PDF-1.7\\n1 0 obj\\n<< /Type /Catalog /Pages 2 0 R >>\\nendobj\\n2 0 obj\\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\\nendobj\\n' +
    '3 0 obj\\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Contents 4 0 R >>\\nendobj\\n' +
    '4 0 obj\\n<< /Length ' + content.length + ' >>\\nstream\\n');
  const tail = enc.encode('\\nendstream\\nendobj\\ntrailer\\n<< /Size 5 /Root 1 0 R >>\\n%%EOF\\n');
  const out = new Uint8Array(head.length + content.length + tail.length);
  out.set(head); out.set(content, head.length); out.set(tail, head.length + content.length);
  return out;
};
// Draws the first page as the viewer draws it at its usual fit (752 CSS px
// wide), telling the worker the canvas's pixels first as the viewer does.
window.drawFirst = async () => {
  const page = await window.__open.doc.getPage(1);
  const viewport = page.getViewport({ scale: 752 / 595 });
  const canvas = document.createElement('canvas');
  canvas.width = Math.floor(viewport.width); canvas.height = Math.floor(viewport.height);
  window.__canvas = canvas;
  window.__open.engine.drawingPixels(window.__open.worker, canvas.width * canvas.height);
  await page.render({ canvas, canvasContext: canvas.getContext('2d'), viewport }).promise;
  page.cleanup();
};
window.openMade = async (bytes) => {
  const engine = await import(${JSON.stringify(engineModule)});
  const worker = engine.startPdfWorker();
  const read = async (start, end) => bytes.slice(start, end + 1);
  const task = engine.openPdf(bytes.length, bytes.slice(0, 131072), read, { maxImageSize: 1e9, canvasMaxAreaInBytes: 24e6 }, worker);
  const doc = await task.promise;
  window.__open = { engine, worker, task, doc };
  await doc.getPage(1);
  return doc;
};
window.closeMade = async () => {
  const open = window.__open;
  window.__open = null;
  if (open) { await open.task.destroy(); open.worker.destroy(); }
};`;

const measureAll = `
  const doc = window.__open.doc;
  let next = 2;
  const lane = async () => {
    while (next <= n + 1) {
      const page = await doc.getPage(next++);
      page.getViewport({ scale: 1 });
    }
  };
  await Promise.all(Array.from({ length: 16 }, lane));`;

const units = {
  object: {
    counts: [20_000, 120_000],
    setup: 'window.__bytes = makePdf(1, n);',
    build: 'await openMade(window.__bytes);',
  },
  listedPage: {
    counts: [10_000, 60_000],
    setup: 'window.__bytes = makePdf(n, 0);',
    build: 'await openMade(window.__bytes);',
  },
  measuredPage: {
    counts: [1_000, 5_000],
    setup: 'await openMade(makePdf(5_001, 0));',
    build: measureAll,
  },
  // A pixel of a scan's image, decoded and drawn (greyscale Flate, colour JPEG).
  greyImagePixel: {
    counts: [4_000_000, 16_000_000],
    setup: "window.__bytes = await makeScan(n, 'flate');",
    build: 'await openMade(window.__bytes); await drawFirst();',
  },
  colourImagePixel: {
    counts: [4_000_000, 16_000_000],
    setup: "window.__bytes = await makeScan(n, 'jpeg');",
    build: 'await openMade(window.__bytes); await drawFirst();',
  },
  // An operator of a page's content, drawn: the page holds its entry of the
  // operator list, its arguments and what the canvas builds for it.
  ...Object.fromEntries(['lines', 'segments', 'text', 'state', 'style'].map((kind) => [kind + 'Operator', {
    counts: [20_000, 120_000],
    setup: `window.__bytes = makeOps(n, '${kind}');`,
    build: 'await openMade(window.__bytes); await drawFirst();',
  }])),
};

async function measure(s, driverPid, name, n) {
  await s.run(`await closeMade(); window.__bytes = null; const n = ${n}; ${units[name].setup}; done(true)`);
  await s.run('await new Promise((r) => setTimeout(r, 0)); done(true)');
  const pid = pagePid(driverPid);
  resetPeak(pid);
  const before = pageMemory(pid);
  const ms = await s.run(`
    const n = ${n};
    const t0 = performance.now();
    ${units[name].build}
    done(performance.now() - t0);`);
  const after = pageMemory(pid);
  return { n, growthKiB: Math.round((after.peak - before.rss) * 1024), ms: Math.round(ms) };
}

// Each count in a program of its own: what pdf.js let go of before is not
// collected during the next count's build and hidden in its growth.
async function measureAlone(name, n) {
  const s = await Session.start({ env: tempHome() });
  try {
    await s.waitFor(`document.readyState === 'complete'`, 20000);
    await s.run(`${makePdf}; done(true)`);
    // A first small run warms the code paths up, so the two counts compare builds alone.
    await measure(s, s.driver.pid, name, Math.max(1, Math.round(n / 20)));
    return await measure(s, s.driver.pid, name, n);
  } finally {
    await s.stop();
  }
}

test('pdf.js unit costs', { timeout: 1800000 }, async () => {
  const figures = {};
  for (const name of (process.env.HARBELLE_BENCH_ONLY?.split(',') ?? Object.keys(units))) {
    const low = await measureAlone(name, units[name].counts[0]);
    const high = await measureAlone(name, units[name].counts[1]);
    figures[name] = { low, high, bytesPerUnit: Math.round(((high.growthKiB - low.growthKiB) * 1024) / (high.n - low.n)) };
    console.log(name, JSON.stringify(figures[name]));
  }
  console.log(JSON.stringify(figures, null, 2));
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, 'pdf-units.json'), JSON.stringify(figures, null, 2));
});
