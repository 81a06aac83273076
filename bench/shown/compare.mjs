// Sets the text the dialog shows against the text the file's reader gives.
// Whitespace never counts: the reader ends lines and cells where the dialog
// wraps rows or lays out blocks, and neither changes what is shown. Soft
// hyphens, zero-width characters and non-breaking hyphens are set aside
// alike; everything else must match character for character.

const INVISIBLE = /[\u00ad\u200b-\u200d\u2060\ufeff]/g;

/** The text in the form compared: `flat` without whitespace, `at[i]` the place of flat[i] in `spaced`. */
export function normalised(text) {
  const spaced = text.normalize('NFC').replace(INVISIBLE, '').replace(/[\u2010\u2011]/g, '-').replace(/\s+/g, ' ').trim();
  let flat = '';
  const at = [];
  for (let i = 0; i < spaced.length; i++) {
    if (spaced[i] === ' ') continue;
    flat += spaced[i];
    at.push(i);
  }
  return { spaced, flat, at };
}

const EXCERPT = 60;
const excerpt = (n, from, to) => {
  if (from >= to) return '';
  const start = n.at[from];
  const end = n.at[Math.min(to, n.flat.length) - 1] + 1;
  const text = n.spaced.slice(start, end);
  return text.length > EXCERPT ? text.slice(0, EXCERPT) + '…' : text;
};
// A little of what comes before a place, to find it by.
const before = (n, i) => (i === 0 ? '' : n.spaced.slice(Math.max(0, n.at[i - 1] - 29), n.at[i - 1] + 1));

// The shortest edit script between a and b (Myers), or null past `maxD`
// edits or `maxWork` steps: a difference that large is reported whole.
function editScript(a, b, maxD = 400, maxWork = 60_000_000) {
  const n = a.length;
  const m = b.length;
  if (Math.abs(n - m) > maxD) return null;
  const offset = maxD + 1;
  let v = new Int32Array(2 * maxD + 3);
  const trace = [];
  let work = 0;
  for (let d = 0; d <= maxD; d++) {
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[offset + k - 1] < v[offset + k + 1]) ? v[offset + k + 1] : v[offset + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a.charCodeAt(x) === b.charCodeAt(y)) { x++; y++; work++; }
      v[offset + k] = x;
      if (++work > maxWork) return null;
      if (x >= n && y >= m) {
        // Walk back through the saved fronts.
        const ops = [];
        for (let dd = d; dd > 0; dd--) {
          const pv = trace[dd];
          const kk = x - y;
          const down = kk === -dd || (kk !== dd && pv[offset + kk - 1] < pv[offset + kk + 1]);
          const pk = down ? kk + 1 : kk - 1;
          const px = pv[offset + pk];
          const py = px - pk;
          // The snake after the edit.
          while (x > (down ? px : px + 1) && y > (down ? py + 1 : py)) { x--; y--; }
          if (down) { ops.push({ op: 'extra', a: px, b: py }); y = py; x = px; }
          else { ops.push({ op: 'missing', a: px, b: py }); x = px; y = py; }
        }
        return ops.reverse();
      }
    }
  }
  return null;
}

/**
 * The differences between what the reader gives (`expected`) and what the
 * dialog shows: characters missing and extra, and each run of them with
 * where it is (characters into the expected text, and the text before it).
 * With `beginning`, what is shown is to be the expected text's beginning.
 */
export function textDifferences(expected, shown, { label = 'text', limit = 12, beginning = false } = {}) {
  const e = normalised(expected);
  const s = normalised(shown);
  // A document cut short with the note shows a beginning of the text.
  const a = beginning ? e.flat.slice(0, s.flat.length) : e.flat;
  const b = s.flat;
  if (a === b) return [];
  let p = 0;
  while (p < a.length && p < b.length && a.charCodeAt(p) === b.charCodeAt(p)) p++;
  let q = 0;
  while (q < a.length - p && q < b.length - p && a.charCodeAt(a.length - 1 - q) === b.charCodeAt(b.length - 1 - q)) q++;
  const midA = a.slice(p, a.length - q);
  const midB = b.slice(p, b.length - q);
  const ops = editScript(midA, midB);
  const runs = [];
  if (!ops) {
    runs.push({ a: p, aEnd: a.length - q, b: p, bEnd: b.length - q });
  } else {
    // Neighbouring edits become one run.
    for (const o of ops) {
      const ax = o.a + p;
      const bx = o.b + p;
      const last = runs.at(-1);
      const aNext = o.op === 'missing' ? ax + 1 : ax;
      const bNext = o.op === 'extra' ? bx + 1 : bx;
      if (last && ax - last.aEnd <= 2 && bx - last.bEnd <= 2 && ax - last.aEnd === bx - last.bEnd) {
        last.aEnd = aNext;
        last.bEnd = bNext;
      } else runs.push({ a: ax, aEnd: aNext, b: bx, bEnd: bNext });
    }
  }
  // A run of text only missing (or only extra) may stand at several places
  // in a repeated stretch: it is moved back to start a word where it can.
  const wordStart = (n, i) => i === 0 || n.spaced[n.at[i] - 1] === ' ';
  for (const r of runs) {
    const [n, from, to] = r.bEnd === r.b ? [e, 'a', 'aEnd'] : r.aEnd === r.a ? [s, 'b', 'bEnd'] : [null];
    if (!n) continue;
    while (r[from] > 0 && r.a > 0 && r.b > 0 && n.flat[r[from] - 1] === n.flat[r[to] - 1] && !wordStart(n, r[from])) {
      r.a--; r.aEnd--; r.b--; r.bEnd--;
    }
  }
  const missing = ops ? ops.filter((o) => o.op === 'missing').length : midA.length;
  const extra = ops ? ops.filter((o) => o.op === 'extra').length : midB.length;
  const out = [{
    what: `${label}: ${missing} of ${a.length} characters missing, ${extra} extra (whitespace aside)`,
    at: p,
    after: before(e, p),
    expected: excerpt(e, p, Math.max(p + 1, runs[0].aEnd)),
    shown: excerpt(s, p, Math.max(p + 1, runs[0].bEnd)),
  }];
  for (const r of runs.slice(0, limit)) {
    out.push({
      what: r.aEnd > r.a && r.bEnd > r.b ? `${label}: differs` : r.aEnd > r.a ? `${label}: missing` : `${label}: extra`,
      at: r.a,
      after: before(e, r.a),
      expected: excerpt(e, r.a, r.aEnd),
      shown: excerpt(s, r.b, r.bEnd),
    });
  }
  if (runs.length > limit) out.push({ what: `${label}: ${runs.length - limit} more runs of differences` });
  return out;
}

const cellForm = (text) => text.normalize('NFC').replace(INVISIBLE, '').replace(/\s+/g, ' ').trim();
// The grid shows a cell's first 200 characters and an ellipsis (the rest on a click).
const SHOWN_CHARS = 200;

/**
 * The sheet the dialog shows (its tabs, the cells in view with their
 * addresses, how far its grid reaches) against the package's reading.
 */
export function sheetDifferences(reference, shown, { maxRows = 1000, maxCols = 100 } = {}) {
  const out = [];
  const names = reference.sheets.map((s) => s.name);
  const missingTabs = names.filter((n) => !shown.tabs.includes(n));
  const extraTabs = shown.tabs.filter((n) => !names.includes(n));
  if (missingTabs.length || extraTabs.length) out.push({ what: 'sheets', expected: names.join(', '), shown: shown.tabs.join(', ') });
  const sheet = reference.sheets.find((s) => s.name === shown.active);
  if (!sheet) {
    out.push({ what: 'sheet shown is not one the package reads', shown: shown.active });
    return out;
  }
  if (shown.empty) {
    if (sheet.cells.size) out.push({ what: 'sheet shown as empty', expected: `${sheet.cells.size} cells with text` });
    return out;
  }
  const col = reference.decodeCol;
  let cellsWrong = 0;
  const wrong = [];
  const seen = new Set();
  for (const c of shown.cells) {
    const key = `${c.row - 1}:${col(c.col)}`;
    seen.add(key);
    const expected = cellForm(sheet.cells.get(key) ?? '');
    let text = cellForm(c.text);
    const cut = text.endsWith('…') && expected.length > SHOWN_CHARS && text.length <= SHOWN_CHARS + 1;
    if (cut) text = text.slice(0, -1);
    if (cut ? expected.startsWith(text) : expected === text) continue;
    cellsWrong++;
    if (wrong.length < 8) wrong.push({ what: 'cell', at: `${c.col}${c.row}`, expected: expected.slice(0, 60), shown: text.slice(0, 60) });
  }
  // Cells of the package's in the rows and columns in view that the grid does not show (merged areas aside).
  const rows = new Set(shown.cells.map((c) => c.row - 1));
  const cols = new Set(shown.cells.map((c) => col(c.col)));
  const covered = (r, c) => sheet.merges.some((m) => r >= m.s.r && r <= m.e.r && c >= m.s.c && c <= m.e.c && !(r === m.s.r && c === m.s.c));
  for (const [key, text] of sheet.cells) {
    const [r, c] = key.split(':').map(Number);
    if (!rows.has(r) || !cols.has(c) || seen.has(key) || covered(r, c)) continue;
    cellsWrong++;
    if (wrong.length < 8) wrong.push({ what: 'cell not shown', at: `${reference.encodeCol(c)}${r + 1}`, expected: cellForm(text).slice(0, 60), shown: '' });
  }
  if (cellsWrong) out.push({ what: `cells: ${cellsWrong} of ${shown.cells.length} in view differ` }, ...wrong);
  // How far the grid reaches: to the last row and column holding text, or
  // to the window's edge with the note. Empty cells the sheet writes (for
  // their style) may take it further, to the last of them, but not past it.
  if (sheet.last && shown.lastRow !== null) {
    const first = sheet.first;
    const any = sheet.lastAny ?? sheet.last;
    const startRow = shown.firstRow - 1;
    const startCol = col(shown.firstCol);
    const rowsBeyond = sheet.last.r - startRow + 1 > maxRows;
    const colsBeyond = sheet.last.c - startCol + 1 > maxCols;
    const rowRange = [rowsBeyond ? startRow + maxRows - 1 : sheet.last.r, Math.min(Math.max(any.r, sheet.last.r), startRow + maxRows - 1)];
    const colRange = [colsBeyond ? startCol + maxCols - 1 : sheet.last.c, Math.min(Math.max(any.c, sheet.last.c), startCol + maxCols - 1)];
    const lastRow = shown.lastRow - 1;
    const lastCol = col(shown.lastCol);
    if (lastRow < rowRange[0] || lastRow > rowRange[1] || lastCol < colRange[0] || lastCol > colRange[1]) {
      const address = (r, c) => `${reference.encodeCol(c)}${r + 1}`;
      out.push({ what: 'grid', expected: `to ${address(rowRange[0], colRange[0])}${rowRange[1] > rowRange[0] || colRange[1] > colRange[0] ? ` up to ${address(rowRange[1], colRange[1])}` : ''} (text from ${address(first.r, first.c)} to ${address(sheet.last.r, sheet.last.c)})`, shown: `to ${shown.lastCol}${shown.lastRow}` });
    }
    const beyond = rowsBeyond || colsBeyond;
    if (shown.truncatedNote && !beyond && !(any.r - startRow + 1 > maxRows || any.c - startCol + 1 > maxCols)) {
      out.push({ what: 'note "more rows and columns"', expected: 'not shown', shown: 'shown' });
    } else if (!shown.truncatedNote && beyond) {
      out.push({ what: 'note "more rows and columns"', expected: 'shown', shown: 'not shown' });
    }
  }
  return out;
}

// ---------------------------------------------------------------- what else a reader sees

const prepared = (text) => text.normalize('NFC').replace(INVISIBLE, '').replace(/[\u2010\u2011]/g, '-').replace(/\r\n?/g, '\n');

// Where the text's line breaks fall: characters (whitespace aside) before
// each, and how many stand there. Breaks before the first character and
// after the last are no break between paragraphs.
function breaksOf(text) {
  const at = new Map();
  let flat = 0;
  for (const ch of prepared(text)) {
    if (ch === '\n') at.set(flat, (at.get(flat) ?? 0) + 1);
    else if (!/\s/.test(ch)) flat += ch.length;
  }
  at.delete(0);
  at.delete(flat);
  return { at, length: flat };
}

// A little of the text on each side of a break, to find it by.
function aroundBreak(n, p) {
  if (p <= 0 || p > n.flat.length) return '';
  const end = n.at[p - 1] + 1;
  const next = p < n.at.length ? n.at[p] : end;
  return `${n.spaced.slice(Math.max(0, end - 25), end)} ¶ ${n.spaced.slice(next, next + 25)}`;
}

/**
 * The paragraph breaks (line ends of `text` as read by blocks) that differ:
 * with `blankLines`, how many stand at a place counts too (a copy's empty
 * lines). Only the stretch both texts share from the start is compared: text
 * that differs is listed by `textDifferences`.
 */
export function breakDifferences(expected, shown, { label = 'paragraph breaks', blankLines = false, limit = 4 } = {}) {
  const e = breaksOf(expected);
  const s = breaksOf(shown);
  const ne = normalised(prepared(expected));
  const ns = normalised(prepared(shown));
  let same = 0;
  while (same < ne.flat.length && same < ns.flat.length && ne.flat.charCodeAt(same) === ns.flat.charCodeAt(same)) same++;
  const count = (n) => (blankLines ? n : Math.min(n, 1));
  const missing = [];
  const extra = [];
  for (const [p, n] of e.at) if (p < same && count(s.at.get(p) ?? 0) < count(n)) missing.push(p);
  for (const [p, n] of s.at) if (p < same && count(e.at.get(p) ?? 0) < count(n)) extra.push(p);
  if (!missing.length && !extra.length) return [];
  const total = [...e.at.keys()].filter((p) => p < same).length;
  const out = [{ what: `${label}: ${missing.length} of ${total} missing, ${extra.length} extra${same < ne.flat.length ? ` (in the first ${same} of ${ne.flat.length} characters, where the texts agree)` : ''}` }];
  for (const p of missing.sort((a, b) => a - b).slice(0, limit)) out.push({ what: `${label}: missing${blankLines ? ` (${e.at.get(p)} expected, ${s.at.get(p) ?? 0} shown)` : ''}`, at: p, expected: aroundBreak(ne, p) });
  for (const p of extra.sort((a, b) => a - b).slice(0, limit)) out.push({ what: `${label}: extra${blankLines ? ` (${e.at.get(p) ?? 0} expected, ${s.at.get(p)} shown)` : ''}`, at: p, shown: aroundBreak(ns, p) });
  return out;
}

/** The text a select-all copy gives against the reader's: its characters, then its lines. */
export function copyDifferences(expected, shown, { beginning = false } = {}) {
  const text = textDifferences(expected, shown, { label: 'copy', limit: 4, beginning });
  return text.length ? text : breakDifferences(expected, shown, { label: 'copy: line breaks', blankLines: true });
}

const itemForm = (text) => text.replace(/[\s\u00a0]+/g, ' ').trim();

/** Each list item's number as drawn ({ number, label } in order) against the reader's. */
export function numberDifferences(expected, shown, { limit = 6 } = {}) {
  const out = [];
  const wrong = [];
  const n = Math.min(expected.length, shown.length);
  for (let i = 0; i < n; i++) {
    if (itemForm(expected[i].number) !== itemForm(shown[i].number)) wrong.push(i);
  }
  if (expected.length !== shown.length) out.push({ what: 'list numbers drawn', expected: String(expected.length), shown: String(shown.length) });
  if (wrong.length) {
    out.push({ what: `list numbers: ${wrong.length} of ${n} differ` });
    for (const i of wrong.slice(0, limit)) {
      out.push({ what: 'list number', at: i + 1, expected: `${itemForm(expected[i].number)} ${expected[i].label}`.slice(0, 60), shown: `${itemForm(shown[i].number)} ${shown[i].label}`.slice(0, 60) });
    }
  }
  return out;
}

/**
 * The pages against the reader's whole rendering ({ header, body, notes,
 * footer } each): how many, and what stands in each part of each page
 * (whitespace aside). A part that differs is counted over the pages and
 * its first few pages are listed.
 */
export function pageDifferences(expected, shown, { limit = 3 } = {}) {
  const out = [];
  if (expected.length !== shown.length) out.push({ what: 'pages', expected: String(expected.length), shown: String(shown.length) });
  const n = Math.min(expected.length, shown.length);
  for (const part of ['header', 'footer', 'notes', 'body']) {
    const differ = [];
    for (let i = 0; i < n; i++) if (normalised(expected[i][part]).flat !== normalised(shown[i][part]).flat) differ.push(i);
    // A footer or header on a page the whole rendering does not have.
    const extraPages = shown.slice(n).filter((p) => normalised(p[part]).flat).length;
    if (!differ.length && !extraPages) continue;
    const parts = { header: 'headers', footer: 'footers', notes: 'notes', body: 'bodies' }[part];
    out.push({ what: `page ${parts}: ${differ.length} of ${n} pages differ${extraPages ? `, ${extraPages} more pages have one` : ''}` });
    // Where each of the first few differs first.
    for (const i of differ.slice(0, limit)) {
      const first = textDifferences(expected[i][part], shown[i][part], { limit: 1 })[1];
      out.push({ what: `page ${i + 1} ${part}`, at: first.at, after: first.after, expected: first.expected, shown: first.shown });
    }
  }
  return out;
}

/**
 * Two drawings of a page of the same size (RGBA), set on white: the mean
 * difference of a channel (0-255), the worst square tile's mean and where it
 * is, and the share of pixels off by more than 64 in a channel. Sent into the
 * page as its source: it stays self-contained.
 */
export function pixelDifference(a, b, width, height, tile = 32) {
  const columns = Math.ceil(width / tile);
  const rows = Math.ceil(height / tile);
  const sums = new Float64Array(columns * rows);
  let total = 0;
  let off = 0;
  const onWhite = (p, i) => 255 - ((255 - p[i]) * p[(i & ~3) + 3]) / 255;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      let d = 0;
      let worst = 0;
      for (let c = 0; c < 3; c++) {
        const delta = Math.abs(onWhite(a, i + c) - onWhite(b, i + c));
        d += delta;
        if (delta > worst) worst = delta;
      }
      total += d;
      if (worst > 64) off++;
      sums[Math.floor(y / tile) * columns + Math.floor(x / tile)] += d;
    }
  }
  let worstTile = { x: 0, y: 0, mean: 0 };
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < columns; c++) {
      const pixels = (Math.min(tile, width - c * tile) * Math.min(tile, height - r * tile)) * 3;
      const mean = sums[r * columns + c] / pixels;
      if (mean > worstTile.mean) worstTile = { x: c * tile, y: r * tile, mean };
    }
  }
  const round = (v) => Math.round(v * 100) / 100;
  return { mean: round(total / (width * height * 3)), worstTile: { ...worstTile, mean: round(worstTile.mean) }, offShare: round(off / (width * height)) };
}
