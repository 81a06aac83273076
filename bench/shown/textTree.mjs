// The text of a document tree, a block ending a line. The same function reads
// the dialog's frame (its source is sent into the page) and the reference
// HTML in node, so that both sides are read alike: it must stay self-contained.
//   hidden: leave out elements the page lays out as display: none (in a page only).
//   noteMarks: leave out the numbers the Word renderer puts at note references.
//   floatsRunOn: a floated block ends no line (in a page only), as in the
//     engine's own text of the page (a copy, innerText): the text viewer cuts
//     a long line into floated blocks of rows, a block's edge ending a row as
//     a wrap does.
export function blockText(root, { hidden = false, noteMarks = false, floatsRunOn = false } = {}) {
  const SKIP = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'HEAD', 'TITLE']);
  const BLOCK = new Set(['P', 'DIV', 'LI', 'TR', 'TD', 'TH', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'PRE', 'BLOCKQUOTE', 'SECTION', 'ARTICLE',
    'HEADER', 'FOOTER', 'TABLE', 'UL', 'OL', 'DL', 'DT', 'DD', 'BR', 'HR', 'DETAILS', 'SUMMARY', 'FIGURE', 'FIGCAPTION', 'CAPTION']);
  const parts = [];
  const walk = (node) => {
    if (node.nodeType === 3) {
      parts.push(node.data);
      return;
    }
    if (node.nodeType !== 1) return;
    const tag = node.nodeName.toUpperCase();
    if (SKIP.has(tag)) return;
    if (hidden && node.ownerDocument.defaultView?.getComputedStyle(node).display === 'none') return;
    if (noteMarks && tag === 'SUP' && /^\d+$/.test(node.textContent)) return;
    const float = floatsRunOn && BLOCK.has(tag) ? node.ownerDocument.defaultView?.getComputedStyle(node).getPropertyValue('float') : '';
    const block = BLOCK.has(tag) && (!float || float === 'none');
    if (block) parts.push('\n');
    for (let c = node.firstChild; c; c = c.nextSibling) walk(c);
    if (block) parts.push('\n');
  };
  walk(root);
  return parts.join('');
}
