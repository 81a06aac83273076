// A binary workbook as office programs keep them: sheets of a production
// ledger (dates, reel names and notes from short lists, a line of text of
// its own per row, numbers), its texts in the shared string table.
import { repoRoot } from './driver.mjs';

const xlsx = await import(`${repoRoot}/web/node_modules/@e965/xlsx/xlsx.mjs`);

const NOTES = ['ok', 'noise on track 2', 'focus soft at the start', 'best take', 'hold', 'light changes', 'false start', 'pick-up'];
const HEADER = ['Date', 'Reel', 'Scene', 'Take', 'Description', 'Start', 'End', 'Frames', 'Rate', 'Camera', 'Lens', 'Stop', 'Notes', 'Audio', 'Channels', 'Check',
  'In', 'Out', 'Seconds', 'Size', 'Bit rate', 'ISO', 'White balance', 'Tint'];

export function ledgerRow(r) {
  return [
    `2024-${String(1 + (r % 12)).padStart(2, '0')}-${String(1 + (r % 28)).padStart(2, '0')}`,
    `A${String(1 + Math.floor(r / 40)).padStart(3, '0')}`,
    1 + Math.floor(r / 12),
    1 + (r % 12),
    `Set-up ${r}, north door`,
    r * 240.5,
    r * 240.5 + 180.25,
    4326 + (r % 97),
    23.976,
    `Camera ${'ABC'[r % 3]}`,
    `${[24, 35, 50, 85][r % 4]} mm`,
    2.8 + (r % 5),
    NOTES[r % NOTES.length],
    `R${r % 50}.wav`,
    2 + (r % 7),
    r % 5 === 0 ? 'yes' : 'no',
    86400 + r * 5760,
    86400 + r * 5760 + 4326,
    180.25 + (r % 97) / 24,
    1024.5 + r * 3.75,
    (r % 3) * 100 + 50.5,
    [400, 800, 1600][r % 3],
    [3200, 4300, 5600][r % 3],
    (r % 9) - 4.5,
  ];
}

/** The workbook's bytes: `sheets` sheets of `rows` ledger rows each, under a header. */
export function ledgerXls(rows, sheets = 1) {
  const book = xlsx.utils.book_new();
  for (let s = 0; s < sheets; s++) {
    const data = [HEADER, ...Array.from({ length: rows }, (_, r) => ledgerRow(s * rows + r))];
    xlsx.utils.book_append_sheet(book, xlsx.utils.aoa_to_sheet(data), `Day ${s + 1}`);
  }
  return Buffer.from(xlsx.write(book, { type: 'buffer', bookType: 'biff8', bookSST: true }));
}
