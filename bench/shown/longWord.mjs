// Long Word documents made of real texts, as a writer would keep them: each
// Markdown heading a bold heading, each list item a numbered paragraph (a
// nested item numbered a level down), other lines paragraphs, headers and
// footers of their own on odd and even pages, a page break every `pageEvery`
// paragraphs and a footnote every `noteEvery`; or a log's lines as the rows
// of one long table.
import { zip } from '../../tests/e2e/support/previewFixtures.mjs';

const NS = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"';
const escaped = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  // Characters XML 1.0 does not allow.
  .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]/g, '');
const run = (text, props = '') => `<w:r>${props ? `<w:rPr>${props}</w:rPr>` : ''}<w:t xml:space="preserve">${escaped(text)}</w:t></w:r>`;
const LIST = /^(\s*)(?:[*+-]|\d+[.)])\s+(.*)$/;

/** The paragraphs of a text: { kind: 'heading' | 'item' | 'text', level, text }. */
export function paragraphsOf(text, markdown) {
  const out = [];
  let fenced = false;
  for (const line of text.replace(/\r\n?/g, '\n').split('\n')) {
    if (markdown && /^\s*(```|~~~)/.test(line)) {
      fenced = !fenced;
      continue;
    }
    if (!line.trim()) continue;
    const heading = markdown && !fenced && /^(#{1,6})\s+(.*)$/.exec(line);
    const item = markdown && !fenced && LIST.exec(line);
    if (heading) out.push({ kind: 'heading', level: heading[1].length, text: heading[2] });
    else if (item) out.push({ kind: 'item', level: Math.min(1, Math.floor(item[1].length / 2)), text: item[2] });
    else out.push({ kind: 'text', level: 0, text: line });
  }
  return out;
}

const rel = (id, type, target) => `<Relationship Id="${id}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/${type}" Target="${target}"/>`;
const type = (part, kind) => `<Override PartName="/word/${part}" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.${kind}+xml"/>`;
const xml = (text) => Buffer.from(`<?xml version="1.0" encoding="UTF-8"?>${text}`);

// A package of one section: its body, and its other parts ({ name, type, rel, xml }), each named by the document.
function wordPackage(body, parts, sectionRefs) {
  return zip([
    { name: '[Content_Types].xml', data: xml('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>' +
      type('document.xml', 'document.main') + parts.map((p) => type(p.name, p.type)).join('') + '</Types>') },
    { name: '_rels/.rels', data: xml(`<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${rel('rId1', 'officeDocument', 'word/document.xml')}</Relationships>`) },
    { name: 'word/_rels/document.xml.rels', data: xml(`<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${parts.map((p, i) => rel(`rP${i}`, p.rel, p.name)).join('')}</Relationships>`) },
    { name: 'word/document.xml', data: xml(`<w:document ${NS}><w:body>${body}<w:sectPr>${sectionRefs(parts)}<w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708"/></w:sectPr></w:body></w:document>`) },
    ...parts.map((p) => ({ name: `word/${p.name}`, data: xml(p.xml) })),
  ]);
}

const headerFooter = (title, which) => [
  { name: `header${which}.xml`, type: 'header', rel: 'header', xml: `<w:hdr ${NS}><w:p>${run(`${title}: ${which === 1 ? 'odd' : 'even'} page header`)}</w:p></w:hdr>` },
  { name: `footer${which}.xml`, type: 'footer', rel: 'footer', xml: `<w:ftr ${NS}><w:p>${run(`${title}: ${which === 1 ? 'odd' : 'even'} page footer`)}</w:p></w:ftr>` },
];
const references = (parts) => parts.map((p, i) => (/^(header|footer)(\d)/.test(p.name) ? `<w:${p.rel}Reference w:type="${p.name.endsWith('1.xml') ? 'default' : 'even'}" r:id="rP${i}"/>` : '')).join('');

export function longWordDocument(title, text, { markdown = true, pageEvery = 60, noteEvery = 45 } = {}) {
  const paragraphs = paragraphsOf(text, markdown);
  let notes = 0;
  const noteParts = [];
  const body = paragraphs.map((p, i) => {
    const props = p.kind === 'item' ? `<w:pPr><w:numPr><w:ilvl w:val="${p.level}"/><w:numId w:val="1"/></w:numPr></w:pPr>` : '';
    const broken = i > 0 && i % pageEvery === 0 ? '<w:r><w:br w:type="page"/></w:r>' : '';
    let note = '';
    if (i % noteEvery === noteEvery - 1) {
      const id = ++notes;
      note = `<w:r><w:rPr><w:vertAlign w:val="superscript"/></w:rPr><w:footnoteReference w:id="${id}"/></w:r>`;
      noteParts.push(`<w:footnote w:id="${id}"><w:p><w:r><w:rPr><w:vertAlign w:val="superscript"/></w:rPr><w:footnoteRef/></w:r>${run(` Note ${id} of ${title}, on paragraph ${i + 1}.`)}</w:p></w:footnote>`);
    }
    const look = p.kind === 'heading' ? `<w:b/><w:sz w:val="${36 - 4 * Math.min(p.level, 4)}"/>` : '';
    return `<w:p>${props}${broken}${run(p.text, look)}${note}</w:p>`;
  }).join('');
  const level = (ilvl, format, text) => `<w:lvl w:ilvl="${ilvl}"><w:start w:val="1"/><w:numFmt w:val="${format}"/><w:lvlText w:val="${text}"/><w:lvlJc w:val="left"/><w:pPr><w:ind w:left="${720 * (ilvl + 1)}" w:hanging="360"/></w:pPr></w:lvl>`;
  return wordPackage(body, [
    { name: 'numbering.xml', type: 'numbering', rel: 'numbering', xml: `<w:numbering ${NS}><w:abstractNum w:abstractNumId="0">${level(0, 'decimal', '%1.')}${level(1, 'lowerLetter', '%2)')}</w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>` },
    { name: 'footnotes.xml', type: 'footnotes', rel: 'footnotes', xml: `<w:footnotes ${NS}><w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote><w:footnote w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/></w:r></w:p></w:footnote>${noteParts.join('')}</w:footnotes>` },
    { name: 'settings.xml', type: 'settings', rel: 'settings', xml: `<w:settings ${NS}><w:evenAndOddHeaders/></w:settings>` },
    ...headerFooter(title, 1),
    ...headerFooter(title, 2),
  ], references);
}

/** A log's first `rows` lines as the rows of one table: date, time, what, and the rest. */
export function longWordTable(title, text, { rows = 2000 } = {}) {
  const cell = (t) => `<w:tc><w:p>${run(t)}</w:p></w:tc>`;
  const lines = text.replace(/\r\n?/g, '\n').split('\n').filter((l) => l.trim()).slice(0, rows);
  const row = (fields) => `<w:tr>${fields.map(cell).join('')}</w:tr>`;
  const body = `<w:p>${run(title, '<w:b/>')}</w:p><w:tbl><w:tblPr><w:tblW w:w="5000" w:type="pct"/></w:tblPr>${row(['date', 'time', 'what', 'rest'])}` +
    lines.map((l) => {
      const [date = '', time = '', what = '', ...rest] = l.split(/\s+/);
      return row([date, time, what, rest.join(' ')]);
    }).join('') + `</w:tbl><w:p>${run(`${lines.length} lines.`)}</w:p>`;
  return wordPackage(body, headerFooter(title, 1), references);
}

// The real texts made into long documents, and how: the folder's path of each.
export const LONG_SOURCES = [
  ['markdown/prismjs_CHANGELOG.md', 'markdown'],
  ['markdown/rxjs_CHANGELOG.md', 'markdown'],
  ['markdown/date-fns_CHANGELOG.md', 'markdown'],
  ['markdown/vite_LICENSE.md', 'markdown'],
  ['text/debian_apt-term.log', 'text'],
  ['text/debian_dpkg.log', 'table'],
];

/** The long document made of a source's text, as LONG_SOURCES says. */
export function longDocumentOf(title, text, how) {
  return how === 'table' ? longWordTable(title, text) : longWordDocument(title, text, { markdown: how === 'markdown' });
}
