// Plain text and SVG previews in the real window, all made here:
// - a line wrapped into rows keeps each character whole (an emoji and its
//   skin tone, a flag, a joined emoji sequence, a conjunct) and a copy of it
//   is the file's own text, read back from the screen's clipboard; so is a
//   select-all and copy with the keyboard of 501 lines, of a line of 40,000
//   characters (both more than one block), of 1,200 lines and of 500 lines
//   (a block full) and of highlighted code, a line break that ends the file
//   included, and a copy of part of each, across blocks and to the end;
// - 2,000,000 empty lines, a million one-letter lines and a letter with
//   1,000,000 combining marks show without holding the page longer than an
//   ordinary text of the same size does (both measured in this run) or a
//   second;
// - SVGs whose filters would hold the page for seconds (41 full-size
//   rectangles under turbulence of 10 octaves, a convolution of order 45)
//   stay within 200 MiB and never hold the page a second;
// - ordinary SVGs with filters are shown, the filter drawn: a drawing with a
//   drop shadow on a moved group, and a large picture with one small blurred
//   square placed by a transform.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { pageMemory, resetPeak, watchGaps } from './support/pageCost.mjs';
import { useOwnScreen } from './support/ownScreen.mjs';
import { elementPixels } from './support/screenPixels.mjs';
import { closePreview, frameMarkup, openPreview, paint, withPreviews } from './support/previewDialog.mjs';

// The copy goes through the screen's clipboard and the frame needs the keyboard focus.
await useOwnScreen();

const GROWTH_MIB = 200;
const GAP_MS = 1000;

// Clusters, each on a line placed so that a row of 200 code units would end
// inside it (after its first code point, or its first joiner).
const clusters = [['\u{1f44d}\u{1f3fd}', 2], ['\u{1f1fa}\u{1f1f8}', 2], ['\u{1f468}\u200d\u{1f469}\u200d\u{1f467}', 3], ['\u0915\u094d\u0937\u093f', 2]];
const wideText = ['first line', ...clusters.map(([c, k]) => 'abcdefghij'.repeat(20).slice(0, 200 - k) + c + ' end of the line'), 'last line', ''].join('\n');
const ordinary = Array.from({ length: 40_000 }, (_, i) => `Scene ${i}: the crew moves to the next set-up.`).join('\n');

const text = (name, body) => ({ name, bytes: Buffer.from(body), mimeType: 'text/plain' });
const svg = (inner) => Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="1600" height="1000">${inner}</svg>`);
const turbulence = svg('<filter id="f"><feTurbulence baseFrequency="0.05" numOctaves="10"/></filter>' + '<rect width="100%" height="100%" filter="url(#f)"/>'.repeat(41));
const convolve = svg(`<filter id="f"><feConvolveMatrix order="45" kernelMatrix="${Array(2025).fill(1).join(' ')}"/></filter><rect width="100%" height="100%" filter="url(#f)"/>`);

// A 200 x 200 square in a moved group on a white page, its shadow 20 px right and down.
const shadowed = Buffer.from(
  '<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="768"><filter id="s" x="-20%" y="-20%" width="140%" height="140%">' +
    '<feGaussianBlur in="SourceAlpha" stdDeviation="3"/><feOffset dx="20" dy="20" result="offset"/><feFlood flood-color="black" flood-opacity="0.5"/>' +
    '<feComposite operator="in" in2="offset"/><feMerge><feMergeNode/><feMergeNode in="SourceGraphic"/></feMerge></filter>' +
    '<rect width="100%" height="100%" fill="white"/><g transform="translate(300 300)" filter="url(#s)"><rect width="200" height="200" fill="#0000ff"/></g></svg>',
);
// One 60 x 60 square, blurred, in the middle of a 1920 x 1080 picture.
const blurredSquare = Buffer.from(
  '<svg xmlns="http://www.w3.org/2000/svg" width="1920" height="1080"><filter id="b"><feGaussianBlur stdDeviation="4"/></filter>' +
    '<rect transform="translate(930 510)" width="60" height="60" fill="#0000ff" filter="url(#b)"/></svg>',
);
// Texts of more than one block of rows, copied whole with the keyboard.
const copyTexts = [
  ['k-501-lines.txt', Array.from({ length: 501 }, (_, i) => `line ${i + 1}`).join('\n') + '\n'],
  ['l-long-line.txt', 'abcdefghij'.repeat(4_000) + '\n'],
  ['m-1200-lines.txt', Array.from({ length: 1_200 }, (_, i) => `Take ${i + 1}: the crew moves on.`).join('\n') + '\n'],
  // The last block holds only the empty line after the last line break.
  ['n-500-lines.txt', Array.from({ length: 500 }, (_, i) => `line ${i + 1}`).join('\n') + '\n'],
  // Highlighted, in one block.
  ['o-code.js', Array.from({ length: 40 }, (_, i) => `const take${i} = ${i} // the crew moves on`).join('\n') + '\n'],
];

const files = [
  text('a-small.txt', 'a small note\n'),
  ...copyTexts.map(([name, body]) => ({ ...text(name, body), mimeType: name.endsWith('.js') ? 'text/javascript' : 'text/plain' })),
  text('i-short-lines.txt', 'a\n'.repeat(1_000_000)),
  text('b-wide.txt', wideText),
  text('c-ordinary.txt', ordinary),
  text('d-empty-lines.txt', '\n'.repeat(2_000_000)),
  text('e-marks.txt', 'e' + '\u0301'.repeat(1_000_000)),
  { name: 'f-small.svg', bytes: svg('<filter id="f"><feGaussianBlur stdDeviation="2"/></filter><rect x="10" y="10" width="40" height="40" filter="url(#f)"/>'), mimeType: 'image/svg+xml' },
  { name: 'g-turbulence.svg', bytes: turbulence, mimeType: 'image/svg+xml' },
  { name: 'h-convolve.svg', bytes: convolve, mimeType: 'image/svg+xml' },
  { name: 'i-shadow.svg', bytes: shadowed, mimeType: 'image/svg+xml' },
  { name: 'j-blurred-square.svg', bytes: blurredSquare, mimeType: 'image/svg+xml' },
];

const failure = `(document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null)`;
const frameText = frameMarkup;

// Shows `first`, then `name` until `shown` holds (or it fails): the page's
// growth and the longest time its thread was held meanwhile.
async function measured(s, pid, first, name, shown) {
  await openPreview(s, first);
  await s.waitFor(`document.querySelector('[data-hb-preview-loading]') === null`, 30000);
  await paint(s);
  resetPeak(pid);
  const before = pageMemory(pid);
  await s.eval(watchGaps);
  await openPreview(s, name);
  const result = await s.waitFor(`(${shown}) ? 'shown' : ${failure}`, 120000);
  for (let i = 0; i < 4; i++) await paint(s);
  const after = pageMemory(pid);
  const gap = await s.eval('window.__gap');
  console.log(`${name}: ${result}; page process ${before.rss.toFixed(0)} -> peak ${after.peak.toFixed(0)} MiB; longest gap ${gap.toFixed(0)} ms`);
  await closePreview(s);
  return { result, growth: after.peak - before.rss, gap };
}

// Runs `expression` in the preview's frame (which runs no script of its own).
async function inFrame(s, expression) {
  const found = await s.request('POST', `/session/${s.id}/element`, { using: 'css selector', value: '[data-hb-preview-frame]' });
  await s.request('POST', `/session/${s.id}/frame`, { id: found });
  try {
    return await s.eval(expression);
  } finally {
    await s.request('POST', `/session/${s.id}/frame`, { id: null });
  }
}

// The text on the screen's clipboard once a copy replaced `before`.
function clipboardAfter(before) {
  // xclip stays to serve what it set: its output is not waited for.
  spawnSync('xclip', ['-selection', 'clipboard', '-i'], { input: before, stdio: ['pipe', 'ignore', 'ignore'] });
  return async () => {
    let copied = before;
    for (const end = Date.now() + 10000; Date.now() < end && copied === before; await new Promise((r) => setTimeout(r, 100))) {
      copied = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8' }).stdout;
    }
    return copied;
  };
}

// Presses the keys with Ctrl held, in the preview's frame with the keyboard focus.
async function keysInFrame(s, ...chords) {
  await inFrame(s, '(window.focus(), true)');
  const found = await s.request('POST', `/session/${s.id}/element`, { using: 'css selector', value: '[data-hb-preview-frame]' });
  await s.request('POST', `/session/${s.id}/frame`, { id: found });
  try {
    await keys(s, ...chords);
  } finally {
    await s.request('POST', `/session/${s.id}/frame`, { id: null });
  }
}

// Selects the file's text from `from` to `to` (to its end without it) in the
// preview's frame, counted in the text's nodes.
const selectInFrame = (s, from, to) => inFrame(s, `(() => {
  window.focus();
  const source = document.querySelector('.source');
  const walker = document.createTreeWalker(source, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  range.selectNodeContents(source);
  let at = 0;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const end = at + node.data.length;
    if (${from} >= at && ${from} < end) range.setStart(node, ${from} - at);
    if (${to ?? -1} > at && ${to ?? -1} <= end) range.setEnd(node, ${to ?? -1} - at);
    at = end;
  }
  getSelection().removeAllRanges();
  getSelection().addRange(range);
  return true;
})()`);

const keys = (s, ...chords) => s.request('POST', `/session/${s.id}/actions`, {
  actions: [{ type: 'key', id: 'keyboard', actions: chords.flatMap((k) => [{ type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: k }, { type: 'keyUp', value: k }, { type: 'keyUp', value: '\uE009' }]) }],
});

test('plain text: wrapped rows keep characters whole, a copy is the file, and many lines or marks never hold the page', { timeout: 600000 }, async () => {
  await withPreviews(files, async (s, pid) => {
    await openPreview(s, 'b-wide.txt');
    await s.waitFor(`${frameText}.includes('end of the line')`, 30000);
    // Each cluster is drawn on one row, whole (once its block is laid out: until then it has no rows).
    const rowsOfClusters = () => inFrame(s, `(() => {
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      const nodes = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
      return ${JSON.stringify(clusters.map(([c]) => c))}.map((cluster) => {
        const node = nodes.find((n) => n.data.includes(cluster));
        if (!node) return 'split: ' + cluster;
        const range = document.createRange();
        const at = node.data.indexOf(cluster);
        range.setStart(node, at);
        range.setEnd(node, at + cluster.length);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      });
    })()`);
    let rows = await rowsOfClusters();
    for (const end = Date.now() + 20000; rows.includes(0) && Date.now() < end; rows = await rowsOfClusters()) await paint(s);
    assert.deepEqual(rows, clusters.map(() => 1), `clusters drawn on one row each: ${JSON.stringify(rows)}`);
    // All of it selected in the frame and copied with the keyboard: the clipboard holds the file's text.
    const selected = await inFrame(s, `(() => {
      window.focus();
      const range = document.createRange();
      range.selectNodeContents(document.querySelector('.source'));
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      return getSelection().toString();
    })()`);
    assert.equal(selected, wideText, 'the selection is the file');
    const clipboard = clipboardAfter('before the copy');
    await keysInFrame(s, 'c');
    assert.equal(await clipboard(), wideText, 'the copy is the file');
    await closePreview(s);

    // Select-all and copy with the keyboard, of texts of several blocks: the
    // clipboard holds the file's text, its last line break included.
    for (const [name, body] of copyTexts) {
      await openPreview(s, name);
      await s.waitFor(`${frameText}.includes(${JSON.stringify(body.trimEnd().split('\n').at(-1).slice(-10))})`, 30000);
      if (name.endsWith('.js')) assert.ok((await s.eval(frameText)).includes('hljs-comment'), `${name} is highlighted`);
      await paint(s);
      const clipboard = clipboardAfter('before the copy');
      await keysInFrame(s, 'a', 'c');
      const copy = await clipboard();
      console.log(`${name}: ${copy.length} of ${body.length} characters copied`);
      assert.equal(copy.length, body.length, `${name}: ${copy.length} of ${body.length} characters copied`);
      assert.equal(copy, body, `${name}: the copy is the file`);
      // Part of it, across blocks, and from inside its first line to its end.
      for (const [from, to] of [[10, body.length - 20], [10, null]]) {
        await selectInFrame(s, from, to);
        const part = clipboardAfter('before the copy');
        await keysInFrame(s, 'c');
        const copied = await part();
        const expected = body.slice(from, to ?? undefined);
        assert.equal(copied.length, expected.length, `${name}, ${from}-${to ?? 'end'}: ${copied.length} of ${expected.length} characters copied`);
        assert.equal(copied, expected, `${name}, ${from}-${to ?? 'end'}: the copy is the file's text of the selection`);
      }
      await closePreview(s);
    }

    const base = await measured(s, pid, 'a-small.txt', 'c-ordinary.txt', `${frameText}.includes('Scene 39999')`);
    assert.equal(base.result, 'shown');
    for (const [name, shown] of [['d-empty-lines.txt', `${frameText}.includes('\\n\\n\\n\\n')`], ['i-short-lines.txt', `${frameText}.includes('a\\na\\na\\n')`], ['e-marks.txt', `${frameText}.includes('e\u0301\u0301')`]]) {
      const cost = await measured(s, pid, 'a-small.txt', name, shown);
      assert.equal(cost.result, 'shown', name);
      assert.ok(cost.growth < GROWTH_MIB, `${name}: the page grew ${cost.growth.toFixed(0)} MiB`);
      assert.ok(cost.gap < Math.max(GAP_MS, 2 * base.gap), `${name}: the page's thread was held ${cost.gap.toFixed(0)} ms, an ordinary text of its size ${base.gap.toFixed(0)} ms`);
    }
  });
});

test('SVG filters that would hold the page for seconds are refused before they are drawn', { timeout: 600000 }, async () => {
  await withPreviews(files.filter((f) => f.name.endsWith('.svg')), async (s, pid) => {
    const shownImage = `document.querySelector('[data-hb-image-viewer] img')?.complete === true && document.querySelector('[data-hb-preview-loading]') === null`;
    for (const name of ['g-turbulence.svg', 'h-convolve.svg']) {
      const cost = await measured(s, pid, 'f-small.svg', name, shownImage);
      assert.ok(cost.growth < GROWTH_MIB, `${name}: the page grew ${cost.growth.toFixed(0)} MiB`);
      assert.ok(cost.gap < GAP_MS, `${name}: the page's thread was held ${cost.gap.toFixed(0)} ms`);
      assert.equal(cost.result, 'too-large', name);
    }
  });
});

test('ordinary SVGs with filters are shown, their filters drawn', { timeout: 600000 }, async () => {
  await withPreviews(files.filter((f) => /^[ij]-/.test(f.name)), async (s) => {
    const shownImage = `document.querySelector('[data-hb-image-viewer] img')?.complete === true && document.querySelector('[data-hb-image-viewer] img').naturalWidth > 0 && document.querySelector('[data-hb-preview-loading]') === null`;
    // How far a colour is from the background towards the square's blue, in its blue channel.
    const towards = (colour, background, square) => (colour[2] - background[2]) / (square[2] - background[2]);
    for (const [name, [width, height], points, drawn] of [
      // Inside the square, in its shadow beside it, and past the shadow.
      ['i-shadow.svg', [1024, 768], [[400, 400], [510, 400], [600, 400]],
        ([inside, shadow, past]) => inside[2] > inside[0] + 100 && shadow.reduce((a, b) => a + b) < past.reduce((a, b) => a + b) - 20],
      // The square's middle, a point outside its edge the blur reaches, and far from it.
      ['j-blurred-square.svg', [1920, 1080], [[960, 540], [925, 540], [100, 100]],
        ([middle, edge, far]) => middle[2] > middle[0] + 100 && towards(edge, far, middle) > 0.03 && towards(edge, far, middle) < 0.9],
    ]) {
      await openPreview(s, name);
      const result = await s.waitFor(`(${shownImage}) ? 'shown' : ${failure}`, 120000);
      assert.equal(result, 'shown', name);
      // The dialog fades in: the picture is read until it shows, or for 30 s.
      let seen = [];
      let picture = null;
      for (const until = Date.now() + 30000; Date.now() < until; ) {
        await paint(s);
        picture = await elementPixels(s, '[data-hb-image-viewer] img');
        seen = points.map(([x, y]) => picture.at(x / width, y / height));
        if (drawn(seen)) break;
      }
      console.log(`${name}: shown at ${picture.width} x ${picture.height}; colours at ${JSON.stringify(points)}: ${JSON.stringify(seen)}`);
      assert.ok(drawn(seen), `${name}: the filter is drawn (${JSON.stringify(seen)})`);
      await closePreview(s);
    }
  });
});
