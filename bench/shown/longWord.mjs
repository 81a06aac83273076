// Long Word documents made of real texts, as a writer would keep them: each
// Markdown heading a bold heading, each list item a numbered paragraph (a
// nested item numbered a level down), other lines paragraphs, a header and a
// footer on every page, a page break every `pageEvery` paragraphs and a
// footnote every `noteEvery`.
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
  const rel = (id, type, target) => `<Relationship Id="${id}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/${type}" Target="${target}"/>`;
  const type = (part, kind) => `<Override PartName="/word/${part}" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.${kind}+xml"/>`;
  return zip([
    { name: '[Content_Types].xml', data: Buffer.from('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>' +
      type('document.xml', 'document.main') + type('numbering.xml', 'numbering') + type('footnotes.xml', 'footnotes') + type('header1.xml', 'header') + type('footer1.xml', 'footer') + '</Types>') },
    { name: '_rels/.rels', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${rel('rId1', 'officeDocument', 'word/document.xml')}</Relationships>`) },
    { name: 'word/_rels/document.xml.rels', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${rel('rN', 'numbering', 'numbering.xml')}${rel('rF', 'footnotes', 'footnotes.xml')}${rel('rH', 'header', 'header1.xml')}${rel('rT', 'footer', 'footer1.xml')}</Relationships>`) },
    { name: 'word/document.xml', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><w:document ${NS}><w:body>${body}<w:sectPr><w:headerReference w:type="default" r:id="rH"/><w:footerReference w:type="default" r:id="rT"/><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708"/></w:sectPr></w:body></w:document>`) },
    { name: 'word/numbering.xml', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><w:numbering ${NS}><w:abstractNum w:abstractNumId="0">${level(0, 'decimal', '%1.')}${level(1, 'lowerLetter', '%2)')}</w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>`) },
    { name: 'word/footnotes.xml', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><w:footnotes ${NS}><w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote><w:footnote w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/></w:r></w:p></w:footnote>${noteParts.join('')}</w:footnotes>`) },
    { name: 'word/header1.xml', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><w:hdr ${NS}><w:p>${run(`${title}: header`)}</w:p></w:hdr>`) },
    { name: 'word/footer1.xml', data: Buffer.from(`<?xml version="1.0" encoding="UTF-8"?><w:ftr ${NS}><w:p>${run(`${title}: footer`)}</w:p></w:ftr>`) },
  ]);
}

// The real texts made into long documents, and how: the folder's path of each.
export const LONG_SOURCES = [
  ['markdown/prismjs_CHANGELOG.md', true],
  ['markdown/rxjs_CHANGELOG.md', true],
  ['markdown/date-fns_CHANGELOG.md', true],
  ['markdown/vite_LICENSE.md', true],
  ['text/debian_apt-term.log', false],
];
