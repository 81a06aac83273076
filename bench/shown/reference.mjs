// What a file's own reader gives, computed here in node and never by the
// program: the text a Word document holds (text boxes, headers, footers and
// notes with it), the cells the spreadsheet package formats, the text marked
// renders of a Markdown note, a text file decoded. The benchmark sets what
// the preview dialog shows against it.
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { blockText } from './textTree.mjs';

const web = resolve(new URL('../../web', import.meta.url).pathname);
const require = createRequire(join(web, 'package.json'));
let loaded = null;
// The packages load once, on first use: a run over pictures alone needs none.
function packages() {
  if (loaded) return loaded;
  const { JSDOM } = require('jsdom');
  const window = new JSDOM('').window;
  loaded = { JSZip: require('jszip'), XLSX: require('@e965/xlsx'), marked: require('marked'), window, DOMParser: window.DOMParser };
  return loaded;
}

// ---------------------------------------------------------------- text files

// As a text viewer decodes: a UTF-16 byte order mark, strict UTF-8 (a leading
// mark dropped), strict GB18030, else Windows-1252.
export function decodedText(bytes) {
  const b = new Uint8Array(bytes);
  if (b[0] === 0xff && b[1] === 0xfe) return new TextDecoder('utf-16le').decode(b);
  if (b[0] === 0xfe && b[1] === 0xff) return new TextDecoder('utf-16be').decode(b);
  for (const encoding of ['utf-8', 'gb18030']) {
    try {
      return new TextDecoder(encoding, { fatal: true }).decode(b);
    } catch { /* the next one */ }
  }
  return new TextDecoder('windows-1252').decode(b);
}

// ---------------------------------------------------------------- Markdown

// The text of the HTML marked renders for the note with its defaults (GitHub
// flavour, no line breaks of its own), read from the tree as the dialog's
// frame is read.
export function markdownText(source) {
  const { window } = packages();
  const doc = new window.DOMParser().parseFromString(markdownHtml(source), 'text/html');
  return blockText(doc.body, {});
}

/** The page marked renders of the note, as it is. */
export function markdownHtml(source) {
  const { marked } = packages();
  return `<!doctype html><html><body>${marked.parse(source, { gfm: true, breaks: false, async: false })}</body></html>`;
}

// ---------------------------------------------------------------- Word

// Transitional and strict documents name their parts' namespaces differently.
const isW = (el) => /wordprocessingml\/(2006\/)?main$/.test(el.namespaceURI ?? '');
const isMath = (el) => /officeDocument\/(2006\/)?math$/.test(el.namespaceURI ?? '');
// An attribute by its local name (w:val, r:id, ...), whatever its namespace.
const attr = (el, name, ns = /./) => [...el.attributes].find((a) => a.localName === name && ns.test(a.namespaceURI ?? a.prefix ?? ''))?.value ?? null;
const REL = /relationships/;
const byName = (root, name, test = isW) => [...root.getElementsByTagNameNS('*', name)].filter(test);
// Elements whose content is never shown as text: properties, deleted text,
// field instructions, the marks that Word numbers itself.
const SKIPPED = new Set(['pPr', 'rPr', 'sectPr', 'tblPr', 'trPr', 'tcPr', 'tblGrid', 'sdtPr', 'sdtEndPr', 'del', 'moveFrom', 'delText', 'instrText',
  'delInstrText', 'footnoteRef', 'endnoteRef', 'commentReference', 'annotationRef', 'separator', 'continuationSeparator', 'docPr', 'cNvPr']);
const on = (el) => el && !['0', 'false', 'off'].includes(attr(el, 'val') ?? 'true');
const child = (el, name) => [...el.children].find((c) => c.localName === name) ?? null;

// A part's text in reading order: paragraphs and table cells end a line;
// a text box's text stands where its anchor is; hidden runs are left out.
// `notes` collects the footnote and endnote ids referred to, in order.
function wordText(root, notes) {
  let out = '';
  const walk = (el) => {
    const name = el.localName;
    if (SKIPPED.has(name)) return;
    switch (name) {
      case 't':
        if (isW(el) || isMath(el)) out += el.textContent;
        return;
      case 'tab': case 'ptab':
        out += '\t';
        return;
      case 'br': case 'cr':
        out += '\n';
        return;
      case 'noBreakHyphen':
        out += '-';
        return;
      case 'softHyphen':
        return;
      case 'sym':
        out += String.fromCharCode(parseInt(attr(el, 'char') ?? '0', 16) || 32);
        return;
      case 'footnoteReference': case 'endnoteReference':
        notes?.push({ kind: name === 'footnoteReference' ? 'footnote' : 'endnote', id: attr(el, 'id') });
        return;
      case 'r': {
        const props = child(el, 'rPr');
        if (props && on(child(props, 'vanish'))) return;
        break;
      }
      case 'AlternateContent': {
        // Word takes the first choice it knows; every writer here puts the same text in each.
        const pick = child(el, 'Choice') ?? child(el, 'Fallback');
        if (pick) walk(pick);
        return;
      }
    }
    for (const c of el.children) walk(c);
    if (name === 'p' || name === 'tc') out += '\n';
  };
  walk(root);
  return out;
}

function xmlOf(text) {
  const { DOMParser } = packages();
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length) throw new Error('XML the reader cannot parse');
  return doc;
}

async function partText(zip, path) {
  const entry = zip.file(path) ?? zip.file(Object.keys(zip.files).find((n) => n.toLowerCase() === path.toLowerCase()) ?? '');
  return entry ? entry.async('string') : null;
}

// The targets of a part's relationships, by id, as paths in the archive.
async function relationships(zip, partPath) {
  const dir = partPath.slice(0, partPath.lastIndexOf('/') + 1);
  const text = await partText(zip, `${dir}_rels/${partPath.slice(dir.length)}.rels`);
  const map = new Map();
  if (!text) return map;
  for (const rel of xmlOf(text).getElementsByTagName('Relationship')) {
    const target = rel.getAttribute('Target') ?? '';
    const parts = (target.startsWith('/') ? target.slice(1) : dir + target).split('/');
    const path = [];
    for (const p of parts) p === '..' ? path.pop() : p !== '.' && path.push(p);
    map.set(rel.getAttribute('Id'), path.join('/'));
  }
  return map;
}

/**
 * A Word document's text as Word shows it: `body` (text boxes at their
 * anchors), the first page's header and footer (its section's first-page
 * ones where it has a title page), the text of every header and footer part
 * the sections name, and the notes in the order the body refers to them.
 */
export async function wordDocumentText(bytes) {
  const { JSZip } = packages();
  const zip = await JSZip.loadAsync(bytes);
  const rootRels = await relationships(zip, '');
  let mainPath = [...rootRels.values()].find((p) => /document\d*\.xml$/i.test(p)) ?? 'word/document.xml';
  const types = await partText(zip, '[Content_Types].xml');
  const typed = types && /PartName="\/([^"]+)"\s+ContentType="application\/vnd\.openxmlformats-officedocument\.wordprocessingml\.document\.main\+xml"/.exec(types);
  if (typed) mainPath = typed[1];
  const doc = xmlOf(await partText(zip, mainPath));
  const rels = await relationships(zip, mainPath);
  const notes = [];
  const body = byName(doc, 'body')[0];
  const text = body ? wordText(body, notes) : '';

  const sections = byName(doc, 'sectPr').filter((s) => s.parentElement?.localName !== 'rPr' && s.parentElement?.localName !== 'sectPrChange');
  const refsOf = (sect, kind) => Object.fromEntries([...sect.children].filter((c) => c.localName === `${kind}Reference`)
    .map((c) => [attr(c, 'type') ?? 'default', rels.get(attr(c, 'id', REL))]));
  const partCache = new Map();
  const textOfPart = async (path) => {
    if (!path) return '';
    if (!partCache.has(path)) {
      const xml = await partText(zip, path);
      partCache.set(path, xml ? wordText(xmlOf(xml).documentElement, null) : '');
    }
    return partCache.get(path);
  };
  const firstOf = async (kind) => {
    const sect = sections[0];
    if (!sect) return '';
    const refs = refsOf(sect, kind);
    return textOfPart(on(child(sect, 'titlePg')) ? refs.first : refs.default);
  };
  const allParts = new Set(sections.flatMap((s) => [...Object.values(refsOf(s, 'header')), ...Object.values(refsOf(s, 'footer'))]).filter(Boolean));
  const headerFooterTexts = [];
  for (const path of allParts) headerFooterTexts.push(await textOfPart(path));

  let notesText = '';
  const noteParts = {};
  for (const kind of ['footnote', 'endnote']) {
    const path = [...rels.values()].find((p) => p.toLowerCase().endsWith(`${kind}s.xml`));
    const byId = new Map();
    const xml = path && (await partText(zip, path));
    if (xml) for (const n of byName(xmlOf(xml), kind)) byId.set(attr(n, 'id'), n);
    noteParts[kind] = byId;
  }
  for (const kind of ['footnote', 'endnote']) {
    for (const ref of notes.filter((n) => n.kind === kind)) {
      const note = noteParts[kind].get(ref.id);
      if (note) notesText += wordText(note, null);
    }
  }
  return { body: text, firstHeader: await firstOf('header'), firstFooter: await firstOf('footer'), headerFooterTexts, notes: notesText };
}

// ---------------------------------------------------------------- workbooks

/**
 * A workbook as the spreadsheet package reads it whole: its sheets' names
 * and, per sheet, each cell's formatted text (the package's own text, else
 * its value), with the first and last row and column that hold any text,
 * and the last that hold a cell at all (empty cells kept for their style,
 * merged areas).
 * Delimited text is decoded first (as the text viewer decodes) and the
 * package finds its separator itself.
 */
export function workbookCells(name, bytes) {
  const { XLSX } = packages();
  const options = { dense: true, cellHTML: false, cellFormula: false, sheetStubs: true, cellStyles: true };
  // Rows enough to tell a sheet that goes past the window's 1,000.
  options.sheetRows = 2000;
  const book = /\.(csv|tsv)$/i.test(name)
    ? XLSX.read(decodedText(bytes).replace(/^\uFEFF/, ''), { ...options, type: 'string', ...(/\.tsv$/i.test(name) ? { FS: '\t' } : {}) })
    : XLSX.read(bytes, { ...options, type: 'buffer' });
  const sheets = book.SheetNames.map((sheetName) => {
    const sheet = book.Sheets[sheetName];
    const data = sheet['!data'] ?? [];
    const cells = new Map();
    let last = null;
    let first = null;
    // The last cell the sheet writes at all, an empty one with a style too.
    let lastAny = null;
    data.forEach((row, r) => row?.forEach((cell, c) => {
      if (!cell) return;
      lastAny = lastAny ? { r: Math.max(lastAny.r, r), c: Math.max(lastAny.c, c) } : { r, c };
      const text = cell.w ?? (cell.v === undefined || cell.v === null ? '' : String(cell.v));
      if (text === '') return;
      cells.set(`${r}:${c}`, text);
      first = first ? { r: Math.min(first.r, r), c: Math.min(first.c, c) } : { r, c };
      last = last ? { r: Math.max(last.r, r), c: Math.max(last.c, c) } : { r, c };
    }));
    // So does a row the sheet gives a look of its own (a height, hidden), and a merged area its corner.
    (sheet['!rows'] ?? []).forEach((row, r) => {
      if (row && (row.hpt !== undefined || row.hpx !== undefined || row.hidden)) lastAny = lastAny ? { r: Math.max(lastAny.r, r), c: lastAny.c } : { r, c: 0 };
    });
    for (const m of sheet['!merges'] ?? []) lastAny = lastAny ? { r: Math.max(lastAny.r, m.e.r), c: Math.max(lastAny.c, m.e.c) } : { r: m.e.r, c: m.e.c };
    return { name: sheetName, cells, first, last, lastAny, merges: sheet['!merges'] ?? [] };
  });
  return { sheets, decodeCol: XLSX.utils.decode_col, encodeCol: XLSX.utils.encode_col };
}
