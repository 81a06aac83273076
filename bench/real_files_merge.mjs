// Puts the rows of a run over some of the real files (HARBELLE_BENCH_ONLY) in
// place of the same files' rows of a whole run, and writes the table again.
//   node bench/real_files_merge.mjs whole/real-files.json part/real-files.json [out folder]
// The out folder is the first run's by default.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { markdownOf, summaryOf, summaryTable } from './shown/report.mjs';

const [wholePath, partPath, out = dirname(wholePath ?? '')] = process.argv.slice(2);
if (!wholePath || !partPath) {
  console.error('usage: node bench/real_files_merge.mjs whole.json part.json [out folder]');
  process.exit(2);
}
const whole = JSON.parse(readFileSync(wholePath, 'utf8'));
const part = JSON.parse(readFileSync(partPath, 'utf8'));
const newer = new Map(part.files.map((row) => [row.file, row]));
const rows = whole.files.map((row) => newer.get(row.file) ?? row);
for (const row of part.files) if (!whole.files.some((r) => r.file === row.file)) rows.push(row);
const summary = summaryOf(rows);
mkdirSync(out, { recursive: true });
writeFileSync(join(out, 'real-files.json'), JSON.stringify({ folder: whole.folder, only: whole.only ?? [], summary, files: rows }, null, 2));
writeFileSync(join(out, 'real-files.md'), markdownOf(rows, summary, { folder: whole.folder, only: whole.only ?? [] }));
console.log(summaryTable(summary));
