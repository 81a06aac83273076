// PDFs in the real preview dialog, all made here. A phone's 12-megapixel
// photo and a 600-dpi Letter scan (a 1-bit fax image) are drawn, their ink
// where the image is. Images drawn smaller than they are (a JPEG 2000 photo,
// a colour-keyed image, a scan of thin strokes) look as pdf.js alone draws
// them, pixel by pixel. A slide whose 2 x 2 image has a soft mask of 151
// megapixels and a 600-dpi scan in 16 greys stay within the budget, and so
// does a dense vector page (50,000 operators), drawn whole, and one of
// 300,000, drawn up to what a page may hold. Files
// made to stress the renderer (a content stream
// that inflates to 400 MiB of spaces, one of 60 MiB of line operators) keep
// the page within 200 MiB of growth and never hold its thread for a second,
// and once the dialog is closed the page does no more work for them than
// for an ordinary PDF closed the same way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { pageMemory, resetPeak } from './support/pageCost.mjs';
import { ticksUntilQuiet } from './support/pageWork.mjs';
import { averagedOnWhite, canvasPixels, imageByPdfJsAlone, pixelDifference } from './support/pdfPixels.mjs';
import { pdf, pdfOf } from './support/previewFixtures.mjs';
import { closePreview, darkShare as darkShareOf, openPreview, steadyCostOf, withPreviews as withAccount } from './support/previewDialog.mjs';

const GROWTH_MIB = 200;
const GAP_MS = 1000;
const mimeType = 'application/pdf';
const withPreviews = (entries, body) => withAccount(entries, body, mimeType);
const failure = `(document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null)`;

// A one-page PDF of `width` x `height` points whose page is the image, drawn over all of it.
function pageOfImage(width, height, imageHead, stream) {
  const draw = Buffer.from(`q ${width} 0 0 ${height} 0 0 cm /Im0 Do Q\n`);
  return pdfOf([
    { head: '<< /Type /Catalog /Pages 2 0 R >>' },
    { head: '<< /Type /Pages /Kids [3 0 R] /Count 1 >>' },
    { head: `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>` },
    { head: `<< /Type /XObject /Subtype /Image ${imageHead} /Length ${stream.length} >>`, stream },
    { head: `<< /Length ${draw.length} >>`, stream: draw },
  ]);
}

// A phone's photo: 4032 x 3024, JPEG with its colour sampled at a quarter, as
// cameras write it; dark blue-grey, lighter towards the bottom.
function photoPdf() {
  const jpeg = execFileSync('convert', ['-size', '4032x3024', 'gradient:#203048-#486078', '-sampling-factor', '2x2', '-quality', '85', 'jpg:-'], { maxBuffer: 64 << 20 });
  return pageOfImage(1008, 756, '/Width 4032 /Height 3024 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode', jpeg);
}

// The one strip of a TIFF that holds its image in one strip.
function tiffStrip(tiff) {
  const little = tiff.toString('latin1', 0, 2) === 'II';
  const u16 = (at) => (little ? tiff.readUInt16LE(at) : tiff.readUInt16BE(at));
  const u32 = (at) => (little ? tiff.readUInt32LE(at) : tiff.readUInt32BE(at));
  const ifd = u32(4);
  const fields = {};
  for (let i = 0; i < u16(ifd); i++) {
    const at = ifd + 2 + i * 12;
    fields[u16(at)] = u16(at + 2) === 3 ? u16(at + 8) : u32(at + 8);
  }
  return tiff.subarray(fields[273], fields[273] + fields[279]);
}

// A Letter page scanned at 600 dpi: 5100 x 6600 1-bit, in CCITT group 4 as
// scanners write it, with lines of "words" like a page of text.
function scanPdf() {
  const [width, height] = [5100, 6600];
  const rowBytes = Math.ceil(width / 8);
  const bits = Buffer.alloc(rowBytes * height);
  for (let y = 600; y < height - 600; y++) {
    if (y % 140 >= 80) continue;
    for (let x = 600; x < width - 600; x++) if (x % 360 < 300) bits[y * rowBytes + (x >> 3)] |= 128 >> (x & 7);
  }
  const pbm = Buffer.concat([Buffer.from(`P4\n${width} ${height}\n`), bits]);
  const tiff = execFileSync('convert', ['pbm:-', '-compress', 'group4', '-define', `tiff:rows-per-strip=${height}`, 'tiff:-'], { input: pbm, maxBuffer: 64 << 20 });
  const fax = tiffStrip(tiff);
  return pageOfImage(612, 792, `/Width ${width} /Height ${height} /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns ${width} /Rows ${height} >>`, fax);
}

// A photo-like picture: a gradient, a disc and two thin diagonals, as a netpbm file.
function photoPpm(width, height) {
  return execFileSync('convert', ['-size', `${width}x${height}`, 'gradient:#c04020-#2060d0', '-fill', 'white', '-draw', `circle ${width / 2},${height / 2} ${width / 2},${height / 6}`, '-stroke', 'black', '-strokewidth', '2', '-draw', `line 0,0 ${width - 1},${height - 1}`, '-draw', `line 0,${height - 1} ${width - 1},0`, 'ppm:-'], { maxBuffer: 256 << 20 });
}

// A 3000 x 2250 photo in JPEG 2000 with no colour space in the PDF (pdf.js
// decodes it to RGBA), on a 600 x 450 pt page.
function jpxPhotoPdf() {
  const folder = mkdtempSync(join(tmpdir(), 'jpx-'));
  try {
    writeFileSync(join(folder, 'photo.ppm'), photoPpm(3000, 2250));
    execFileSync('opj_compress', ['-i', join(folder, 'photo.ppm'), '-o', join(folder, 'photo.j2k'), '-r', '40'], { stdio: 'ignore' });
    return pageOfImage(600, 450, '/Width 3000 /Height 2250 /BitsPerComponent 8 /Filter /JPXDecode', readFileSync(join(folder, 'photo.j2k')));
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// A 2000 x 1500 image, green but for a blue square, its green keyed out.
function keyedPdf() {
  const [width, height] = [2000, 1500];
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) rgb.set(x > 500 && x < 1000 && y > 375 && y < 750 ? [0, 0, 255] : [0, 255, 0], (y * width + x) * 3);
  return pageOfImage(800, 600, `/Width ${width} /Height ${height} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Mask [0 0 255 255 0 0] /Filter /FlateDecode`, deflateSync(rgb));
}

// A grey JPEG scan of an A4 page at 200 dpi (1654 x 2338) of thin strokes: lines a pixel wide, 23 apart, across and down.
function strokesPdf() {
  const [width, height] = [1654, 2338];
  const grey = Buffer.alloc(width * height, 255);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) if (x % 23 === 3 || y % 23 === 3) grey[y * width + x] = 0;
  const jpeg = execFileSync('convert', ['-size', `${width}x${height}`, '-depth', '8', 'gray:-', '-quality', '92', 'jpg:-'], { input: grey, maxBuffer: 64 << 20 });
  return pageOfImage(595, 842, `/Width ${width} /Height ${height} /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode`, jpeg);
}

// A slide of a 2 x 2 1-bit image whose soft mask is 34,862 x 4,332 (pdf.js
// draws the image in RGBA at its mask's size, 604 MB).
function softMaskSlidePdf() {
  const [width, height] = [34862, 4332];
  const mask = Buffer.alloc(width * height);
  for (let y = 0; y < height; y++) mask.fill(y & 255, y * width, (y + 1) * width);
  const draw = Buffer.from('q 720 0 0 540 0 0 cm /Im0 Do Q\n');
  const smask = deflateSync(mask);
  // A 1-bit chequer of two by two.
  const image = Buffer.from([0b10000000, 0b01000000]);
  return pdfOf([
    { head: '<< /Type /Catalog /Pages 2 0 R >>' },
    { head: '<< /Type /Pages /Kids [3 0 R] /Count 1 >>' },
    { head: '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 720 540] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>' },
    { head: `<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 1 /SMask 6 0 R /Length ${image.length} >>`, stream: image },
    { head: `<< /Length ${draw.length} >>`, stream: draw },
    { head: `<< /Type /XObject /Subtype /Image /Width ${width} /Height ${height} /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /Length ${smask.length} >>`, stream: smask },
  ]);
}

// A Letter page scanned at 600 dpi in 16 greys (4-bit Indexed, 5100 x 6600), with lines of "words".
function indexedScanPdf() {
  const [width, height] = [5100, 6600];
  const rowBytes = width / 2;
  const packed = Buffer.alloc(rowBytes * height, 0xff);
  for (let y = 600; y < height - 600; y++) {
    if (y % 140 >= 80) continue;
    for (let x = 600; x < width - 600; x++) if (x % 360 < 300) packed[y * rowBytes + (x >> 1)] &= x & 1 ? 0xf0 : 0x0f;
  }
  const greys = Array.from({ length: 16 }, (_, i) => (i * 17).toString(16).padStart(2, '0').repeat(3)).join('');
  return pageOfImage(612, 792, `/Width ${width} /Height ${height} /ColorSpace [/Indexed /DeviceRGB 15 <${greys}>] /BitsPerComponent 4 /Filter /FlateDecode`, deflateSync(packed));
}

// One page whose one content stream inflates to `content`.
function streamPdf(content) {
  const stream = deflateSync(content, { level: 9 });
  return pdfOf([
    { head: '<< /Type /Catalog /Pages 2 0 R >>' },
    { head: '<< /Type /Pages /Kids [3 0 R] /Count 1 >>' },
    { head: '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>' },
    { head: `<< /Length ${stream.length} /Filter /FlateDecode >>`, stream },
  ]);
}

// A few lines drawn, then 400 MiB of spaces.
const spacesPdf = () => streamPdf(Buffer.concat([Buffer.from('0 0 1 RG 4 w 50 50 m 545 792 l S\n'.repeat(20)), Buffer.alloc(400 << 20, 0x20)]));
// 60 MiB of line operators in one path.
const linesPdf = () => {
  const step = Buffer.from('100 100 l 495 742 l\n');
  return streamPdf(Buffer.concat([Buffer.from('0 0 1 RG 50 50 m\n'), Buffer.alloc(60 << 20).fill(step), Buffer.from('S\n')]));
};

// A map or a drawing: operators of short strokes over the page, four a stroke.
const vectorPdf = (operators) => {
  const strokes = ['0.2 0.3 0.5 RG 0.5 w\n'];
  for (let i = 0; i < operators / 4; i++) {
    const [x, y] = [(i * 37) % 580, (i * 53) % 830];
    strokes.push(`${x} ${y} m ${x + 9} ${y + 4} l ${x + 12} ${y + 11} l S\n`);
  }
  return streamPdf(Buffer.from(strokes.join('')));
};

// The share of the first page's canvas that is dark.
const darkShare = darkShareOf(64, 130);

test('a PDF of a 12-megapixel photo and a 600-dpi scan are drawn within the budget', { timeout: 600000 }, async () => {
  const entries = [
    { name: 'a-small.pdf', bytes: pdf(1) },
    { name: 'b-photo.pdf', bytes: photoPdf() },
    { name: 'c-scan.pdf', bytes: scanPdf() },
  ];
  await withPreviews(entries, async (s, pid) => {
    // The viewer's code is loaded with a small file first.
    await openPreview(s, 'a-small.pdf');
    await s.waitFor(`${darkShare} > 0 || ${failure} !== null`, 60000);
    assert.equal(await s.eval(failure), null);
    await closePreview(s);
    // The photo is dark all over; the scan's words cover about half of its page.
    const results = {};
    for (const [name, share] of [['b-photo.pdf', 0.9], ['c-scan.pdf', 0.2]]) {
      const cost = await steadyCostOf(s, pid, async () => {
        await openPreview(s, name);
        return s
          .waitFor(`(() => { const f = ${failure}; return f ?? (${darkShare} > ${share} ? 'drawn' : false) })()`, 120000)
          .catch(async () => `not drawn: ${(await s.eval(darkShare)).toFixed(3)} of the page dark`);
      }, { bound: GAP_MS, start: () => closePreview(s) });
      const note = await s.eval(`document.querySelector('[data-hb-pdf-note]') !== null`);
      console.log(`${name}: ${cost.result}${note ? ' (image left out)' : ''}; page process ${cost.before.toFixed(0)} -> peak ${cost.peak.toFixed(0)} MiB; longest gap ${cost.gap.toFixed(0)} ms`);
      results[name] = { result: cost.result, note, withinGrowth: cost.growth < GROWTH_MIB, withinGap: cost.gap < GAP_MS };
      await closePreview(s);
    }
    for (const name of ['b-photo.pdf', 'c-scan.pdf']) assert.deepEqual(results[name], { result: 'drawn', note: false, withinGrowth: true, withinGap: true }, name);
  });
});

// The first page drawn to its end, or the preview's failure.
const drawn = `(() => { const f = ${failure}; return f ?? (document.querySelector('[data-hb-pdf] canvas[data-page="0"]')?.dataset.hbPdfDrawn !== undefined ? 'drawn' : false) })()`;

test('images drawn smaller look as pdf.js alone draws them', { timeout: 600000 }, async () => {
  const entries = [
    { name: 'a-small.pdf', bytes: pdf(1) },
    { name: 'b-jpx-photo.pdf', bytes: jpxPhotoPdf() },
    { name: 'c-keyed.pdf', bytes: keyedPdf() },
    { name: 'd-strokes.pdf', bytes: strokesPdf() },
  ];
  await withPreviews(entries, async (s) => {
    await openPreview(s, 'a-small.pdf');
    await s.waitFor(drawn, 60000);
    await closePreview(s);
    const results = {};
    for (const { name, bytes } of entries.slice(1)) {
      await openPreview(s, name);
      const result = await s.waitFor(drawn, 120000);
      const canvas = await s.eval(canvasPixels);
      await closePreview(s);
      const shown = { width: canvas.width, height: canvas.height, data: Buffer.from(canvas.data, 'base64') };
      const { mean, worst } = pixelDifference(shown, averagedOnWhite(await imageByPdfJsAlone(bytes), shown.width, shown.height));
      console.log(`${name}: ${result} at ${shown.width} x ${shown.height}; against pdf.js alone: mean difference ${mean.toFixed(2)}, worst tile ${worst.toFixed(1)} (of 255)`);
      // Drawn with pdf.js's rules the scrambled photo differed by 61 (worst tile 158), the keyed image by 20 (170), the strokes by 19 (29).
      results[name] = { result, like: mean < 12 && worst < 24 };
    }
    for (const name of Object.keys(results)) assert.deepEqual(results[name], { result: 'drawn', like: true }, name);
  });
});

test('a slide of a 34,862-pixel soft mask and a 600-dpi Indexed scan stay within the budget', { timeout: 600000 }, async () => {
  const entries = [
    { name: 'a-small.pdf', bytes: pdf(1) },
    { name: 'b-indexed.pdf', bytes: indexedScanPdf() },
    { name: 'c-slide.pdf', bytes: softMaskSlidePdf() },
  ];
  await withPreviews(entries, async (s, pid) => {
    await openPreview(s, 'a-small.pdf');
    await s.waitFor(drawn, 60000);
    await closePreview(s);
    const results = {};
    for (const name of ['b-indexed.pdf', 'c-slide.pdf']) {
      const cost = await steadyCostOf(s, pid, async () => {
        await openPreview(s, name);
        return s.waitFor(drawn, 120000).catch(() => 'not drawn after 120 s');
      }, { bound: GAP_MS, start: () => closePreview(s) });
      const note = await s.eval(`document.querySelector('[data-hb-pdf-note]') !== null`);
      const dark = await s.eval(darkShare);
      console.log(`${name}: ${cost.result}${note ? ' (image left out)' : ''}, ${dark.toFixed(3)} of the page dark; page process ${cost.before.toFixed(0)} -> peak ${cost.peak.toFixed(0)} MiB`);
      results[name] = { result: cost.result, withinGrowth: cost.growth < GROWTH_MIB };
      await closePreview(s);
      // The scan's words cover about half of its page.
      if (name === 'b-indexed.pdf') results[name].words = dark > 0.2;
    }
    assert.deepEqual(results, {
      'b-indexed.pdf': { result: 'drawn', withinGrowth: true, words: true },
      'c-slide.pdf': { result: 'drawn', withinGrowth: true },
    });
  });
});

test('PDFs of huge content streams stay within the budget, and closing one ends its work', { timeout: 900000 }, async () => {
  const entries = [
    { name: 'd-small.pdf', bytes: pdf(1) },
    { name: 'e-spaces.pdf', bytes: spacesPdf() },
    { name: 'f-lines.pdf', bytes: linesPdf() },
  ];
  await withPreviews(entries, async (s, pid) => {
    await openPreview(s, 'd-small.pdf');
    await s.waitFor(`${darkShare} > 0 || ${failure} !== null`, 60000);
    await closePreview(s);

    // Each shown to its end: drawn up to its bound, with the note, or refused.
    const shown = `(() => { const f = ${failure}; if (f) return f; const cut = document.querySelector('[data-hb-pdf-cut]') !== null; return document.querySelector('[data-hb-preview-loading]') === null && document.querySelector('[data-hb-pdf] canvas[data-page="0"]')?.width > 0 ? (cut ? 'drawn up to its bound' : 'drawn') : false })()`;
    const results = {};
    for (const name of ['e-spaces.pdf', 'f-lines.pdf']) {
      const cost = await steadyCostOf(s, pid, async () => {
        await openPreview(s, name);
        return s.waitFor(shown, 120000).catch(() => 'still loading after 120 s');
      }, { bound: GAP_MS, start: () => closePreview(s) });
      console.log(`${name}: ${cost.result}; page process ${cost.before.toFixed(0)} -> peak ${cost.peak.toFixed(0)} MiB; longest gap ${cost.gap.toFixed(0)} ms`);
      results[name] = { shown: cost.result !== 'still loading after 120 s', withinGrowth: cost.growth < GROWTH_MIB, withinGap: cost.gap < GAP_MS };
      await closePreview(s);
    }

    // Closed as soon as pdf.js is at work on the page: the work the page's other
    // threads do from the close on, against the same for an ordinary PDF.
    const afterClose = {};
    for (const name of ['d-small.pdf', 'e-spaces.pdf']) {
      await ticksUntilQuiet(pid);
      await openPreview(s, name);
      // Its first page's canvas is sized as pdf.js is asked to draw it.
      await s.waitFor(`document.querySelector('[data-hb-pdf] canvas[data-page="0"]')?.width > 0 || ${failure} !== null`, 60000);
      const memory = pageMemory(pid).rss;
      await closePreview(s);
      resetPeak(pid);
      afterClose[name] = { ticks: await ticksUntilQuiet(pid), growth: pageMemory(pid).peak - memory };
      console.log(`${name} closed while at work: ${afterClose[name].ticks} ticks in the page's other threads after the close; grew ${afterClose[name].growth.toFixed(0)} MiB meanwhile`);
    }
    assert.deepEqual(results, {
      'e-spaces.pdf': { shown: true, withinGrowth: true, withinGap: true },
      'f-lines.pdf': { shown: true, withinGrowth: true, withinGap: true },
    });
    // Five seconds of processor time beyond the ordinary file's at most (100
    // ticks a second); a worker left to inflate the whole stream took some 25.
    assert.ok(afterClose['e-spaces.pdf'].ticks < afterClose['d-small.pdf'].ticks + 500, JSON.stringify(afterClose));
    assert.ok(afterClose['e-spaces.pdf'].growth < GROWTH_MIB, JSON.stringify(afterClose));
  });
});

test('a dense vector page is drawn whole within the budget, and one past the page\'s room up to it', { timeout: 600000 }, async () => {
  const entries = [
    { name: 'a-small.pdf', bytes: pdf(1) },
    { name: 'b-vector-past.pdf', bytes: vectorPdf(300_000) },
    { name: 'c-vector.pdf', bytes: vectorPdf(50_000) },
  ];
  await withPreviews(entries, async (s, pid) => {
    await openPreview(s, 'a-small.pdf');
    await s.waitFor(drawn, 60000);
    await closePreview(s);
    // The larger first: a later file's growth is partly hidden in what an earlier one left.
    const results = {};
    for (const name of ['b-vector-past.pdf', 'c-vector.pdf']) {
      const cost = await steadyCostOf(s, pid, async () => {
        await openPreview(s, name);
        return s.waitFor(drawn, 120000).catch(() => 'not drawn after 120 s');
      }, { bound: GAP_MS, start: () => closePreview(s) });
      const cut = await s.eval(`document.querySelector('[data-hb-pdf-cut]') !== null`);
      console.log(`${name}: ${cost.result}${cut ? ' (cut)' : ''}; page process ${cost.before.toFixed(0)} -> peak ${cost.peak.toFixed(0)} MiB; longest gap ${cost.gap.toFixed(0)} ms`);
      results[name] = { result: cost.result, cut, withinGrowth: cost.growth < GROWTH_MIB, withinGap: cost.gap < GAP_MS };
      await closePreview(s);
    }
    assert.deepEqual(results, {
      'b-vector-past.pdf': { result: 'drawn', cut: true, withinGrowth: true, withinGap: true },
      'c-vector.pdf': { result: 'drawn', cut: false, withinGrowth: true, withinGap: true },
    });
  });
});
