// The real-files benchmark's table: outcomes counted by kind, and every file
// with its differences.

const median = (values) => {
  const sorted = values.filter((v) => typeof v === 'number').sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor((sorted.length - 1) / 2)] : null;
};
const largest = (values) => {
  const numbers = values.filter((v) => typeof v === 'number');
  return numbers.length ? Math.max(...numbers) : null;
};

// What became of a file, as the summary counts it.
export function outcomeOf(row) {
  if (row.result === 'shown' || row.result === 'plain') {
    if (row.differences?.length) return 'shown with differences';
    if (row.cut) return 'shown up to the note';
    return row.result === 'plain' ? 'plain' : 'shown right';
  }
  if (row.result === 'too-large') return 'too large';
  if (row.result === 'unsupported') return 'unsupported';
  if (/^hung|died/.test(row.result)) return 'hung';
  return 'error';
}

const OUTCOMES = ['shown right', 'shown up to the note', 'shown with differences', 'too large', 'unsupported', 'plain', 'hung', 'error'];

export function summaryOf(rows) {
  const kinds = {};
  for (const row of rows) {
    const k = (kinds[row.kind] ??= { files: 0, outcomes: {}, rows: [] });
    k.files++;
    k.outcomes[row.outcome] = (k.outcomes[row.outcome] ?? 0) + 1;
    k.rows.push(row);
  }
  const sum = (list) => ({
    files: list.length,
    ...Object.fromEntries(OUTCOMES.map((o) => [o, list.filter((r) => r.outcome === o).length])),
    medianMs: median(list.map((r) => r.ms)),
    slowestMs: largest(list.map((r) => r.ms)),
    medianInkMs: median(list.map((r) => r.inkMs)),
    slowestInkMs: largest(list.map((r) => r.inkMs)),
    largestGrowthMiB: largest(list.map((r) => r.growthMiB)),
    longestPauseMs: largest(list.map((r) => r.longestPauseMs)),
  });
  const byKind = Object.fromEntries(Object.entries(kinds).sort().map(([kind, k]) => [kind, sum(k.rows)]));
  return { ...byKind, all: sum(rows) };
}

const cell = (v) => (v === null || v === undefined ? '' : String(v).replace(/\|/g, '\\|').replace(/\n/g, ' '));

const SUMMARY_COLUMNS = [['files', 'files'], ['shown right', 'right'], ['shown up to the note', 'up to note'], ['shown with differences', 'differ'], ['too large', 'too large'],
  ['unsupported', 'unsupp.'], ['plain', 'plain'], ['hung', 'hung'], ['error', 'error'], ['medianMs', 'median ms'], ['medianInkMs', 'median ink ms'],
  ['slowestInkMs', 'slowest ink ms'], ['largestGrowthMiB', 'growth MiB'], ['longestPauseMs', 'pause ms']];

// The summary by kind as a compact table (Markdown, readable on a terminal too).
export function summaryTable(summary) {
  const lines = ['| kind | ' + SUMMARY_COLUMNS.map(([, h]) => h).join(' | ') + ' |', '| --- |' + SUMMARY_COLUMNS.map(() => ' ---: |').join('')];
  for (const [kind, k] of Object.entries(summary)) lines.push(`| ${kind} | ` + SUMMARY_COLUMNS.map(([key]) => cell(k[key])).join(' | ') + ' |');
  return lines.join('\n');
}

export const differenceLine = (d) => [d.what, d.at !== undefined ? `at ${d.at}` : '', d.after ? `after "${d.after}"` : '', d.expected !== undefined ? `expected "${d.expected}"` : '', d.shown !== undefined ? `shown "${d.shown}"` : '']
  .filter(Boolean).join('; ');

export function markdownOf(rows, summary, { folder, only = [] }) {
  const lines = [`# Real files in the preview dialog`, '', `Folder: ${folder}${only.length ? ` (only: ${only.join(', ')})` : ''}, ${rows.length} files.`, '',
    'Outcomes: "shown right" when what the dialog shows matches what the file\'s reader gives: the text (whitespace aside), paragraph and line breaks, and the text a select-all copy puts on the clipboard; for a Word document also the pages, the headers, footers, notes and body of each page and each list item\'s number as drawn, against the Word renderer alone on the whole document; for a PDF, page 1 against pdf.js alone drawing it at the same size (mean difference of a channel, 0-255, and the worst 32-pixel tile\'s); for a sheet, the cells in view and the grid\'s reach as the spreadsheet package reads them. "Shown up to the note" when a long document shows a beginning of it that matches, then the note that the rest is not shown (past the preview\'s budget); "shown with differences" lists them below; "plain" is text shown as it is, with the note. Ink: ms from opening to the first non-white pixel on page 1 of a PDF.', '',
    '## By kind', '', summaryTable(summary), '',
    '## Files', '', '| file | bytes | outcome | ms to shown | ms to ink | growth MiB | longest pause ms | cold | pages (alone / shown) | page 1 mean / worst tile | differences |', '| --- | ---: | --- | ---: | ---: | ---: | ---: | --- | ---: | ---: | ---: |'];
  for (const r of rows) {
    lines.push(`| ${cell(r.file)} | ${r.bytes} | ${cell(r.outcome === 'error' || r.outcome === 'hung' ? r.result : r.outcome)} | ${cell(r.ms)} | ${cell(r.inkMs)} | ${cell(r.growthMiB)} | ${cell(r.longestPauseMs)} | ${r.cold ? 'yes' : ''} | ${r.pages ? `${r.pages.alone} / ${r.pages.shown}` : ''} | ${r.pixels ? `${r.pixels.mean} / ${r.pixels.worstTile.mean}` : ''} | ${r.differences?.length ? r.differences.length : ''} |`);
  }
  lines.push('', '## Differences', '');
  for (const r of rows.filter((row) => row.differences?.length)) {
    lines.push(`### ${r.file}`, '');
    for (const d of r.differences) lines.push(`- ${cell(differenceLine(d))}`);
    lines.push('');
  }
  return lines.join('\n') + '\n';
}
