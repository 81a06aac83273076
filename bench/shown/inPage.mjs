// Reading what the preview dialog shows, in the program's page: the text of
// its frame, the sheet grid's cells, and when page 1 of a PDF first has ink.
import { spawnSync } from 'node:child_process';
import { blockText } from './textTree.mjs';
import { counterTexts, counterTree } from './counters.mjs';
import { pixelDifference } from './compare.mjs';

// Starts watching page 1 of a PDF from now: `window.__inkMs` becomes the time
// from now to the first check that finds a pixel on its canvas that is not
// white. The canvas is read shrunk to at most 800 pixels a side, so a check
// costs the page little; it runs every 50 ms until it finds ink or is stopped.
export const watchInk = `(() => {
  clearInterval(window.__inkTimer);
  window.__inkMs = null;
  const t0 = performance.now();
  const probe = document.createElement('canvas');
  window.__inkTimer = setInterval(() => {
    const page = document.querySelector('[data-hb-pdf] canvas[data-page="0"]');
    if (!page || page.width === 0 || page.height === 0) return;
    const scale = Math.min(1, 800 / Math.max(page.width, page.height));
    probe.width = Math.max(1, Math.round(page.width * scale));
    probe.height = Math.max(1, Math.round(page.height * scale));
    const context = probe.getContext('2d', { willReadFrequently: true });
    context.clearRect(0, 0, probe.width, probe.height);
    context.drawImage(page, 0, 0, probe.width, probe.height);
    const pixels = context.getImageData(0, 0, probe.width, probe.height).data;
    for (let i = 0; i < pixels.length; i += 4) {
      if (pixels[i + 3] > 0 && (pixels[i] < 250 || pixels[i + 1] < 250 || pixels[i + 2] < 250)) {
        window.__inkMs = Math.round(performance.now() - t0);
        clearInterval(window.__inkTimer);
        return;
      }
    }
  }, 50);
  return true;
})()`;

export const stopInk = `(clearInterval(window.__inkTimer), true)`;

// What a PDF's first page shows: its canvas's size and whether the "image left out" note is on it.
export const pdfState = `(() => {
  const page = document.querySelector('[data-hb-pdf] canvas[data-page="0"]');
  const top = page ? page.offsetTop : 0;
  const notes = [...document.querySelectorAll('[data-hb-pdf-note]')].filter((n) => page && n.offsetTop >= top && n.offsetTop < top + page.offsetHeight);
  return { canvas: page ? [page.width, page.height] : null, leftOut: notes.length > 0, inkMs: window.__inkMs };
})()`;

export const dialogFrame = '[data-hb-preview-frame]';
export const referenceFrame = '[data-hb-bench-reference]';

async function inFrame(s, css, work) {
  const ref = await s.element(css);
  await s.request('POST', `/session/${s.id}/frame`, { id: { 'element-6066-11e4-a52e-4f735466cecf': ref } });
  try {
    return await work();
  } finally {
    await s.request('POST', `/session/${s.id}/frame/parent`, {});
  }
}

/**
 * The text of the dialog's frame (or of another, by `frame`), read inside it
 * (its document runs no script of its own, so the driver steps in). For a
 * Word document, by page part: headers, body, notes and footers of each
 * page as drawn (note marks too), each list item's number as drawn, and
 * each page's body without the renderer's note marks (digits in
 * superscript), to set against the text the document holds; else the
 * body's text (with `plain`, as the text viewer lays it out: its floated
 * blocks of rows end no line).
 */
export async function frameText(s, { word = false, plain = false, frame = dialogFrame } = {}) {
  return inFrame(s, frame, async () => {
    const walker = blockText.toString();
    if (!word) return await s.eval(`(${walker})(document.body, ${JSON.stringify({ floatsRunOn: plain })})`);
    return await s.eval(`(() => {
      const text = ${walker};
      const counterTexts = ${counterTexts.toString()};
      const counterTree = ${counterTree.toString()};
      const drawn = { hidden: true };
      const unmarked = { hidden: true, noteMarks: true };
      const numbers = counterTexts(counterTree(document.body));
      const pages = [...document.querySelectorAll('section.docx')];
      if (pages.length === 0) return { pages: [], all: text(document.body, unmarked), numbers };
      return { numbers, pages: pages.map((page) => {
        const part = (css, options = drawn) => [...page.children].filter((c) => c.matches(css)).map((c) => text(c, options)).join('\\n');
        return { header: part('header'), body: part('article'), notes: part('ol'), footer: part('footer'),
          unmarked: part('article', unmarked) + '\\n' + part(':not(header, article, ol, footer)', unmarked) };
      }) };
    })()`);
  });
}

/**
 * Puts `html` in a frame of its own beside the dialog's (as large, with no
 * script, never seen: it stands behind the page and draws nothing), for the
 * reader's rendering to be read as the dialog's is.
 */
export async function showReference(s, html) {
  return s.run(`
    document.querySelector(${JSON.stringify(referenceFrame)})?.remove();
    const dialog = document.querySelector(${JSON.stringify(dialogFrame)})?.getBoundingClientRect();
    const frame = document.createElement('iframe');
    frame.setAttribute('data-hb-bench-reference', '');
    frame.setAttribute('sandbox', 'allow-same-origin');
    frame.style.cssText = 'position:fixed;left:0;top:0;border:0;opacity:0;pointer-events:none;z-index:-1;width:' + Math.round(dialog?.width || 1000) + 'px;height:' + Math.round(dialog?.height || 800) + 'px';
    frame.addEventListener('load', () => done(true), { once: true });
    frame.srcdoc = arguments[0];
    document.body.appendChild(frame);
  `, html);
}

export const dropReference = `(document.querySelector(${JSON.stringify(referenceFrame)})?.remove(), true)`;

const keys = (s, ...chords) => s.request('POST', `/session/${s.id}/actions`, {
  actions: [{ type: 'key', id: 'keyboard', actions: chords.flatMap((k) => [{ type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: k }, { type: 'keyUp', value: k }, { type: 'keyUp', value: '\uE009' }]) }],
});
const BEFORE_COPY = '\u0001before the copy\u0001';

/**
 * What Ctrl+A, Ctrl+C in a frame puts on the screen's clipboard, read back
 * from it; null when nothing came within `ms`.
 */
export async function keyboardCopy(s, frame = dialogFrame, ms = 20000) {
  // xclip stays to serve what it set: its output is not waited for.
  spawnSync('xclip', ['-selection', 'clipboard', '-i'], { input: BEFORE_COPY, stdio: ['pipe', 'ignore', 'ignore'] });
  await inFrame(s, frame, async () => {
    await s.eval('(window.focus(), document.body?.focus?.(), true)');
    await keys(s, 'a', 'c');
  });
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    const copied = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 }).stdout;
    if (copied !== BEFORE_COPY) return copied;
  }
  return null;
}

/**
 * Page 1 of the PDF in the dialog against the same page drawn by pdf.js
 * alone at the canvas's size: pixelDifference's figures, or null without a
 * drawn page. Past `bounds` ({ mean, tile }), both drawings too (PNG data
 * addresses), to be looked at.
 */
export async function pdfAgainstAlone(s, base64, bounds) {
  const answer = await s.run(`
    const pixelDifference = ${pixelDifference.toString()};
    const page = document.querySelector('[data-hb-pdf] canvas[data-page="0"]');
    if (!page || !page.width || !page.height) return done(null);
    const { width, height } = page;
    const shown = page.getContext('2d').getImageData(0, 0, width, height).data;
    const alone = await window.__harbellePreviewProbe.pdfFirstPage(arguments[0], width, height);
    const expected = alone.getContext('2d').getImageData(0, 0, width, height).data;
    const figures = pixelDifference(expected, shown, width, height);
    const differs = figures.mean > arguments[1].mean || figures.worstTile.mean > arguments[1].tile;
    done({ size: [width, height], ...figures, ...(differs ? { pictures: { alone: alone.toDataURL('image/png'), shown: page.toDataURL('image/png') } } : {}) });
  `, base64, bounds);
  if (answer?.__error) throw new Error(answer.__error);
  return answer;
}

/**
 * The sheet grid as shown: its tabs and which one is active, the cells in
 * view (address and text), the first and last row and column the grid
 * reaches (scrolled to its far corner and back), and the "more rows and
 * columns" note.
 */
export const readSheet = `
  const root = document.querySelector('[data-hb-sheet]');
  if (!root) return done(null);
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const tabs = [...root.querySelectorAll('footer button')];
  const active = tabs.find((b) => /bg-hb-violet/.test(b.className));
  const grid = root.querySelector('[data-hb-sheet-grid]');
  const base = { tabs: tabs.map((b) => b.textContent.trim()), active: (active ?? tabs[0])?.textContent.trim() ?? null, truncatedNote: root.querySelector('[data-hb-sheet-truncated]') !== null };
  if (!grid) return done({ ...base, empty: true, cells: [], firstRow: null, lastRow: null, firstCol: null, lastCol: null });
  const view = () => {
    const columns = new Map([...grid.querySelectorAll('[data-hb-column]')].map((e) => [e.style.left, e.textContent.trim()]));
    const rows = new Map([...grid.querySelectorAll('[data-hb-row]')].map((e) => [Math.round(parseFloat(e.style.top) / 28), Number(e.textContent.trim())]));
    const cells = [...grid.querySelectorAll('[data-hb-cell]')].map((e) => ({ row: rows.get(Number(e.dataset.r)), col: columns.get(e.style.left), text: e.textContent }));
    return { cells, rows: [...rows.values()], cols: [...columns.values()] };
  };
  const first = view();
  grid.scrollTop = grid.scrollHeight;
  grid.scrollLeft = grid.scrollWidth;
  grid.dispatchEvent(new Event('scroll'));
  await frames();
  const far = view();
  grid.scrollTop = 0;
  grid.scrollLeft = 0;
  grid.dispatchEvent(new Event('scroll'));
  await frames();
  const colIndex = (label) => [...label].reduce((n, ch) => n * 26 + ch.charCodeAt(0) - 64, 0);
  const byCol = (a, b) => colIndex(a) - colIndex(b);
  done({ ...base, empty: false, cells: first.cells.filter((c) => c.row !== undefined && c.col !== undefined),
    firstRow: Math.min(...first.rows), lastRow: Math.max(...far.rows), firstCol: first.cols.sort(byCol)[0], lastCol: far.cols.sort(byCol).at(-1) });
`;
