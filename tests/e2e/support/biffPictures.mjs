// A binary workbook of one 2 x 2 sheet made large by pictures, as office
// writers save one: a drawing group record and its continuations in the
// workbook stream (the sheet's position moved past them), and a stream of
// pictures of its own.
import { repoRoot } from './driver.mjs';

const xlsx = await import(`${repoRoot}/web/node_modules/@e965/xlsx/xlsx.mjs`);

// `blocks` drawing records, the i-th holding `block(i)` (8,224 bytes); `stream`, the pictures stream's bytes.
export function biffWithPictures({ blocks = 0, block, stream = null }) {
  const book = xlsx.utils.book_new();
  xlsx.utils.book_append_sheet(book, xlsx.utils.aoa_to_sheet([['reel', 'take'], ['A007', 12]]), 'Takes');
  const container = xlsx.CFB.read(Buffer.from(xlsx.write(book, { type: 'buffer', bookType: 'biff8' })), { type: 'buffer' });
  const old = Buffer.from(xlsx.CFB.find(container, '/Workbook').content);
  const record = (type, data) => Buffer.concat([Buffer.from([type & 255, type >> 8, data.length & 255, data.length >> 8]), data]);
  const pictures = Buffer.concat(Array.from({ length: blocks }, (_, i) => record(i ? 0x003c : 0x00eb, block(i))));
  const out = [];
  let globalsEnded = false;
  for (let at = 0; at + 4 <= old.length; ) {
    const type = old.readUInt16LE(at);
    const end = at + 4 + old.readUInt16LE(at + 2);
    const r = Buffer.from(old.subarray(at, end));
    if (type === 0x0085) r.writeUInt32LE(r.readUInt32LE(4) + pictures.length, 4);
    if (type === 0x000a && !globalsEnded) {
      out.push(pictures);
      globalsEnded = true;
    }
    out.push(r);
    at = end;
  }
  xlsx.CFB.utils.cfb_del(container, '/Workbook');
  xlsx.CFB.utils.cfb_add(container, '/Workbook', Buffer.concat(out));
  if (stream) xlsx.CFB.utils.cfb_add(container, '/Pictures', stream);
  return Buffer.from(xlsx.CFB.write(container, { type: 'buffer' }));
}
