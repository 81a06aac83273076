// Small sample files for the preview tests, made here rather than checked in.
import { crc32, deflateSync, deflateRawSync, createDeflate } from 'node:zlib';

export function png(width, height, { colorType = 2, depth = 8, pixels } = {}) {
  const channels = colorType === 2 ? 3 : 1;
  const rowBytes = Math.ceil((width * channels * depth) / 8);
  const raw = Buffer.alloc((rowBytes + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < rowBytes; x++) raw[y * (rowBytes + 1) + 1 + x] = pixels ? pixels(x, y) : 0x80;
  }
  return pngFrom(width, height, colorType, depth, deflateSync(raw));
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4);
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

function pngFrom(width, height, colorType, depth, idat) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4); ihdr[8] = depth; ihdr[9] = colorType;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', idat), chunk('IEND', Buffer.alloc(0))]);
}

// A real decompression bomb: a 1-bit grey PNG of side x side pixels, all black,
// a few tens of KB on disk.
export async function pngBomb(side) {
  const rowBytes = Math.ceil(side / 8);
  const deflate = createDeflate({ level: 9 });
  const parts = [];
  deflate.on('data', (d) => parts.push(d));
  const ended = new Promise((ok) => deflate.on('end', ok));
  const rows = Buffer.alloc((rowBytes + 1) * 500);
  for (let y = 0; y < side; y += 500) {
    const n = Math.min(500, side - y);
    if (!deflate.write(rows.subarray(0, (rowBytes + 1) * n))) await new Promise((ok) => deflate.once('drain', ok));
  }
  deflate.end();
  await ended;
  return pngFrom(side, side, 0, 1, Buffer.concat(parts));
}

export function wav(seconds, rate = 8000) {
  const samples = seconds * rate;
  const buf = Buffer.alloc(44 + samples * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + samples * 2, 4); buf.write('WAVE', 8);
  buf.write('fmt ', 12); buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24); buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) buf.writeInt16LE(Math.round(8000 * Math.sin((i * 440 * 2 * Math.PI) / rate)), 44 + i * 2);
  return buf;
}

// A zip, its entries stored unless they ask to be deflated; ZIP64 end records
// when there are more than 65,535 entries. An entry's extra fields, local and
// central, may be given, or made from its sizes by a function.
export function zip(entries) {
  const locals = [];
  const central = [];
  let offset = 0;
  for (const { name, data = Buffer.alloc(0), flags = 0x800, deflate = false, localExtra, centralExtra } of entries) {
    const nameBytes = Buffer.isBuffer(name) ? name : Buffer.from(name, 'utf8');
    const crc = crc32(data);
    const packed = deflate ? deflateRawSync(data) : data;
    const method = deflate ? 8 : 0;
    const extraOf = (extra) => (typeof extra === 'function' ? extra(data.length, packed.length) : extra ?? Buffer.alloc(0));
    const [lx, cx] = [extraOf(localExtra), extraOf(centralExtra)];
    const local = Buffer.alloc(30 + nameBytes.length + lx.length);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(flags, 6); local.writeUInt16LE(method, 8);
    local.writeUInt16LE(0x6000, 10); local.writeUInt16LE(0x5a8e, 12);
    local.writeUInt32LE(crc, 14); local.writeUInt32LE(packed.length, 18); local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26); local.writeUInt16LE(lx.length, 28); nameBytes.copy(local, 30); lx.copy(local, 30 + nameBytes.length);
    const head = Buffer.alloc(46 + nameBytes.length + cx.length);
    head.writeUInt32LE(0x02014b50, 0); head.writeUInt16LE(20, 4); head.writeUInt16LE(20, 6); head.writeUInt16LE(flags, 8); head.writeUInt16LE(method, 10);
    head.writeUInt16LE(0x6000, 12); head.writeUInt16LE(0x5a8e, 14);
    head.writeUInt32LE(crc, 16); head.writeUInt32LE(packed.length, 20); head.writeUInt32LE(data.length, 24);
    head.writeUInt16LE(nameBytes.length, 28); head.writeUInt16LE(cx.length, 30); head.writeUInt32LE(offset, 42);
    nameBytes.copy(head, 46); cx.copy(head, 46 + nameBytes.length);
    locals.push(local, packed);
    central.push(head);
    offset += local.length + packed.length;
  }
  const dir = Buffer.concat(central);
  const tail = [];
  const zip64 = entries.length > 0xffff;
  if (zip64) {
    const record = Buffer.alloc(56);
    record.writeUInt32LE(0x06064b50, 0); record.writeBigUInt64LE(44n, 4); record.writeUInt16LE(45, 12); record.writeUInt16LE(45, 14);
    record.writeBigUInt64LE(BigInt(entries.length), 24); record.writeBigUInt64LE(BigInt(entries.length), 32);
    record.writeBigUInt64LE(BigInt(dir.length), 40); record.writeBigUInt64LE(BigInt(offset), 48);
    const locator = Buffer.alloc(20);
    locator.writeUInt32LE(0x07064b50, 0); locator.writeBigUInt64LE(BigInt(offset + dir.length), 8); locator.writeUInt32LE(1, 16);
    tail.push(record, locator);
  }
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(zip64 ? 0xffff : entries.length, 8); end.writeUInt16LE(zip64 ? 0xffff : entries.length, 10);
  end.writeUInt32LE(dir.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, ...tail, end]);
}

// A ZIP64 extra field holding the given sizes (8 bytes each).
export function zip64Field(...sizes) {
  const field = Buffer.alloc(4 + 8 * sizes.length);
  field.writeUInt16LE(1, 0); field.writeUInt16LE(8 * sizes.length, 2);
  sizes.forEach((size, i) => field.writeBigUInt64LE(BigInt(size), 4 + 8 * i));
  return field;
}

// The parts of a zip as SheetJS's container reader lists them: name and content.
export function zipParts(cfb) {
  const parts = [];
  cfb.FullPaths.forEach((path, i) => {
    const file = cfb.FileIndex[i];
    if (file.type === 2 && !file.name.startsWith('\u0001')) parts.push({ name: path.replace(/^Root Entry\//, ''), data: Buffer.from(file.content) });
  });
  return parts;
}

export function docx(paragraphs) {
  const body = paragraphs
    .map((text, i) => `<w:p>${i === 0 ? '<w:pPr><w:jc w:val="center"/></w:pPr>' : ''}<w:r>${i === 0 ? '<w:rPr><w:b/><w:sz w:val="40"/></w:rPr>' : ''}<w:t xml:space="preserve">${text}</w:t></w:r></w:p>`)
    .join('');
  return zip([
    { name: '[Content_Types].xml', data: Buffer.from('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>') },
    { name: '_rels/.rels', data: Buffer.from('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>') },
    { name: 'word/document.xml', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${body}<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>`) },
  ]);
}

// A PDF of several pages: Latin text in a standard font, and one page of
// Chinese text in a font that is not embedded (it needs the character maps).
export function pdf(latinPages) {
  const objects = [];
  const add = (text) => (objects.push(text), objects.length);
  const catalog = add('');
  const pagesObj = add('');
  const helvetica = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  const descriptor = add('<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [-25 -254 1000 880] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 880 /StemV 93 >>');
  const cid = add(`<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 2 >> /FontDescriptor ${descriptor} 0 R /DW 1000 >>`);
  const song = add(`<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H /DescendantFonts [${cid} 0 R] >>`);
  const kids = [];
  const page = (stream) => {
    const content = add(`<< /Length ${Buffer.byteLength(stream)} >>\nstream\n${stream}\nendstream`);
    kids.push(add(`<< /Type /Page /Parent ${pagesObj} 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 ${helvetica} 0 R /F2 ${song} 0 R >> >> /Contents ${content} 0 R >>`));
  };
  for (let i = 1; i <= latinPages; i++) {
    page(`0.55 0.33 0.97 rg 60 700 475 80 re f BT /F1 36 Tf 1 1 1 rg 80 725 Td (Page ${i}) Tj ET BT /F1 14 Tf 0 0 0 rg 72 640 Td (Harbelle preview test document.) Tj ET`);
  }
  const hex = (text) => [...text].map((c) => c.charCodeAt(0).toString(16).padStart(4, '0')).join('');
  page(`BT /F2 32 Tf 72 720 Td <${hex('中文页面')}> Tj ET BT /F2 18 Tf 72 660 Td <${hex('字体未嵌入，靠字符映射显示。')}> Tj ET`);
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${pagesObj} 0 R >>`;
  objects[pagesObj - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(' ')}] /Count ${kids.length} >>`;
  return pdfOf(objects.map((head) => ({ head })));
}

// A PDF from object bodies (1-based; object 1 is the catalog), each a head and
// an optional stream.
export function pdfOf(objects) {
  const chunks = [Buffer.from('%PDF-1.7\n')];
  let length = chunks[0].length;
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(length);
    const parts = [Buffer.from(`${i + 1} 0 obj\n${o.head}\n`, 'latin1')];
    if (o.stream) parts.push(Buffer.from('stream\n'), o.stream, Buffer.from('\nendstream\n'));
    parts.push(Buffer.from('endobj\n'));
    for (const p of parts) { chunks.push(p); length += p.length; }
  });
  let table = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) table += `${String(o).padStart(10, '0')} 00000 n \n`;
  chunks.push(Buffer.from(`${table}trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${length}\n%%EOF\n`, 'latin1'));
  return Buffer.concat(chunks);
}

// An SVG whose nested <use>s copy one rectangle fanOut ** levels times.
export function nestedUse(levels = 5, fanOut = 10) {
  let defs = '<rect id="l0" width="2" height="2" fill="#c33"/>';
  for (let l = 1; l <= levels; l++) defs += `<g id="l${l}">${`<use href="#l${l - 1}"/>`.repeat(fanOut)}</g>`;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200"><defs>${defs}</defs><use href="#l${levels}"/></svg>`;
}

// Release notes as changelogs hold them, some `length` characters of them:
// headings, lists of links and code, quotes, fences, rules. `mark(n)` names
// the n-th release in its heading where given.
export function changelog(length, mark = null) {
  let text = '# Changelog\n\n';
  let releases = 0;
  for (let v = 9999; text.length < length; v--, releases++) {
    text += `## [3.${v}.0](https://example.com/compare/v3.${v - 1}.0...v3.${v}.0) ${mark ? mark(releases) + ' ' : ''}(2024-0${(v % 9) + 1}-1${v % 10})\n\n### Bug Fixes\n\n`;
    for (let i = 0; i < 5; i++) text += `* **part${i}:** keep the \`option${i}\` when *its value* is empty ([#${v * 10 + i}](https://example.com/issues/${v * 10 + i}))\n`;
    text += `\n### Features\n\n> Note: \`--flag-${v}\` replaces __the old one__.\n\n\`\`\`js\nconst value${v} = load('part', ${v});\n\`\`\`\n\n---\n\n`;
  }
  return { text, releases };
}

// A Word styles part as office programs write one: the defaults, a latent
// style for each built-in style, then `count` custom styles (paragraph,
// character and table styles in turn, each with its paragraph, run or table
// properties), none of them used by a body that names only Normal and
// Heading1. About 20 elements and 700 bytes a style.
export function officeStyles(count) {
  const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
  const rsid = (i) => (0x00a10000 + i * 7919).toString(16).toUpperCase().padStart(8, '0');
  const size = (i) => 18 + (i % 10) * 2;
  const run = (i) =>
    `<w:rPr><w:rFonts w:ascii="Calibri" w:eastAsia="Times New Roman" w:hAnsi="Calibri" w:cs="Arial"/><w:b/><w:color w:val="${((i * 2654435761) % 0xffffff).toString(16).padStart(6, '0').toUpperCase()}"/>` +
    `<w:sz w:val="${size(i)}"/><w:szCs w:val="${size(i)}"/><w:lang w:val="en-GB" w:eastAsia="en-US" w:bidi="ar-SA"/></w:rPr>`;
  const paragraph = (i) =>
    `<w:style w:type="paragraph" w:customStyle="1" w:styleId="Body${i}"><w:name w:val="Body ${i}"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="99"/><w:qFormat/><w:rsid w:val="${rsid(i)}"/>` +
    `<w:pPr><w:keepNext/><w:spacing w:before="${i % 240}" w:after="120" w:line="276" w:lineRule="auto"/><w:ind w:left="${(i % 8) * 360}" w:hanging="360"/><w:jc w:val="both"/><w:outlineLvl w:val="${i % 9}"/></w:pPr>${run(i)}</w:style>`;
  const character = (i) =>
    `<w:style w:type="character" w:customStyle="1" w:styleId="Body${i}Char"><w:name w:val="Body ${i} Char"/><w:basedOn w:val="DefaultParagraphFont"/><w:link w:val="Body${i}"/><w:uiPriority w:val="99"/><w:rsid w:val="${rsid(i)}"/>${run(i)}</w:style>`;
  const border = (side) => `<w:${side} w:val="single" w:sz="4" w:space="0" w:color="auto"/>`;
  const table = (i) =>
    `<w:style w:type="table" w:customStyle="1" w:styleId="Grid${i}"><w:name w:val="Grid ${i}"/><w:basedOn w:val="TableNormal"/><w:uiPriority w:val="59"/><w:rsid w:val="${rsid(i)}"/><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr>` +
    `<w:tblPr><w:tblBorders>${['top', 'left', 'bottom', 'right', 'insideH', 'insideV'].map(border).join('')}</w:tblBorders><w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr>` +
    `<w:tblStylePr w:type="firstRow"><w:rPr><w:b/><w:bCs/></w:rPr><w:tblPr/><w:tcPr><w:shd w:val="clear" w:color="auto" w:fill="D9E2F3"/></w:tcPr></w:tblStylePr></w:style>`;
  const latent = Array.from({ length: 376 }, (_, i) => `<w:lsdException w:name="${i < 9 ? `heading ${i + 1}` : `Style Name ${i}`}" w:semiHidden="1" w:uiPriority="${i % 100}" w:unhideWhenUsed="1"${i % 5 ? '' : ' w:qFormat="1"'}/>`).join('');
  const parts = [
    `<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:eastAsia="Calibri" w:hAnsi="Calibri" w:cs="Times New Roman"/><w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-GB" w:eastAsia="en-US" w:bidi="ar-SA"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="259" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>`,
    `<w:latentStyles w:defLockedState="0" w:defUIPriority="99" w:defSemiHidden="0" w:defUnhideWhenUsed="0" w:defQFormat="0" w:count="376">${latent}</w:latentStyles>`,
    `<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>`,
    `<w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont"><w:name w:val="Default Paragraph Font"/><w:uiPriority w:val="1"/><w:semiHidden/><w:unhideWhenUsed/></w:style>`,
    `<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/></w:tblPr></w:style>`,
    `<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before="240" w:after="60"/><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:b/><w:sz w:val="32"/></w:rPr></w:style>`,
  ];
  for (let i = 0; i < count; i++) parts.push([paragraph, character, table][i % 3](i));
  return `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:styles xmlns:w="${W}">${parts.join('')}</w:styles>`;
}
