// The numbers CSS counters draw, worked out from the computed styles: the
// engine answers a ::before's `content` as written ("counter(x, decimal)"),
// never the number it draws. Both functions are sent into the page as their
// source, so each must stay self-contained.

/**
 * The text each counter-using ::before draws, in document order. `root` is a
 * tree of { reset, set, increment (computed values, e.g. "a 0 b 1" or
 * "none"), before: { reset, set, increment, content } | undefined, label,
 * children }. Scopes follow CSS Lists: a counter an element makes is seen by
 * it, what it holds and its later siblings; a reset of a name a sibling made
 * replaces that one; an increment or set of a name not in scope makes it;
 * at each element resets come first, then increments, then sets.
 */
export function counterTexts(root) {
  const pairs = (value, fallback) => {
    const out = [];
    if (!value || value === 'none') return out;
    const words = value.trim().split(/\s+/);
    for (let i = 0; i < words.length; i++) {
      const name = words[i];
      if (/^[-+]?\d+$/.test(words[i + 1] ?? '')) out.push([name, Number(words[++i])]);
      else out.push([name, fallback]);
    }
    return out;
  };
  const ROMAN = [[1000, 'm'], [900, 'cm'], [500, 'd'], [400, 'cd'], [100, 'c'], [90, 'xc'], [50, 'l'], [40, 'xl'], [10, 'x'], [9, 'ix'], [5, 'v'], [4, 'iv'], [1, 'i']];
  const roman = (n) => {
    if (n <= 0 || n >= 4000) return String(n);
    let s = '';
    for (const [v, r] of ROMAN) while (n >= v) { s += r; n -= v; }
    return s;
  };
  const alpha = (n) => {
    if (n <= 0) return String(n);
    let s = '';
    for (; n > 0; n = Math.floor((n - 1) / 26)) s = String.fromCharCode(97 + ((n - 1) % 26)) + s;
    return s;
  };
  const styled = (n, style) => {
    switch ((style ?? 'decimal').trim()) {
      case 'none': return '';
      case 'disc': return '\u2022';
      case 'circle': return '\u25e6';
      case 'square': return '\u25aa';
      case 'decimal-leading-zero': return n >= 0 && n < 10 ? '0' + n : String(n);
      case 'lower-alpha': case 'lower-latin': return alpha(n);
      case 'upper-alpha': case 'upper-latin': return alpha(n).toUpperCase();
      case 'lower-roman': return roman(n);
      case 'upper-roman': return roman(n).toUpperCase();
      default: return String(n);
    }
  };
  // A CSS string's text, escapes read.
  const unescaped = (s) => s.replace(/\\([0-9a-fA-F]{1,6})\s?|\\(.)/g, (_, hex, ch) => (hex ? String.fromCodePoint(parseInt(hex, 16)) : ch));
  // The content's parts: strings, counter() and counters(); null when it uses no counter.
  const contentParts = (content) => {
    if (!content || !/counters?\(/.test(content)) return null;
    const parts = [];
    const token = /"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|counters\(\s*([^,\s)]+)\s*,\s*(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)')\s*(?:,\s*([^)]+))?\)|counter\(\s*([^,\s)]+)\s*(?:,\s*([^)]+))?\)/g;
    for (let m = token.exec(content); m; m = token.exec(content)) {
      if (m[1] !== undefined || m[2] !== undefined) parts.push({ text: unescaped(m[1] ?? m[2]) });
      else if (m[3] !== undefined) parts.push({ all: m[3], separator: unescaped(m[4] ?? m[5] ?? ''), style: m[6] });
      else parts.push({ name: m[7], style: m[8] });
    }
    return parts;
  };
  const scopes = new Map();
  const stack = (name) => scopes.get(name) ?? scopes.set(name, []).get(name);
  const make = (name, value, made) => {
    const sibling = made.find((c) => c.name === name);
    if (sibling) { sibling.value = value; return sibling; }
    const counter = { name, value };
    stack(name).push(counter);
    made.push(counter);
    return counter;
  };
  const apply = (props, made) => {
    for (const [name, value] of pairs(props.reset, 0)) make(name, value, made);
    for (const [name, by] of pairs(props.increment, 1)) (stack(name).at(-1) ?? make(name, 0, made)).value += by;
    for (const [name, value] of pairs(props.set, 0)) (stack(name).at(-1) ?? make(name, 0, made)).value = value;
  };
  const out = [];
  const visit = (node, made) => {
    apply(node, made);
    const inner = [];
    if (node.before) {
      apply(node.before, inner);
      const parts = contentParts(node.before.content);
      if (parts) {
        const text = parts.map((p) => (p.text !== undefined ? p.text
          : p.all !== undefined ? stack(p.all).map((c) => styled(c.value, p.style)).join(p.separator) || styled(0, p.style)
            : styled(stack(p.name).at(-1)?.value ?? 0, p.style))).join('');
        out.push({ number: text, label: node.label ?? '' });
      }
    }
    for (const child of node.children ?? []) visit(child, inner);
    for (const counter of inner) stack(counter.name).pop();
  };
  const top = [];
  visit(root, top);
  return out;
}

/**
 * The tree `counterTexts` reads, from the computed styles of the elements
 * under `root` (those laid out as display: none draw nothing and count
 * nothing). An element whose ::before uses a counter is labelled with the
 * start of its text, to find it by.
 */
export function counterTree(root) {
  const view = root.ownerDocument.defaultView;
  const props = (style) => ({ reset: style.counterReset, set: style.counterSet, increment: style.counterIncrement });
  const build = (el) => {
    const style = view.getComputedStyle(el);
    if (style.display === 'none') return null;
    const node = { ...props(style), children: [] };
    const before = view.getComputedStyle(el, '::before');
    const content = before.content;
    if (content && content !== 'none' && content !== 'normal') {
      node.before = { ...props(before), content };
      if (/counters?\(/.test(content)) node.label = el.textContent.replace(/\s+/g, ' ').trim().slice(0, 40);
    }
    for (const child of el.children) {
      const built = build(child);
      if (built) node.children.push(built);
    }
    return node;
  };
  return build(root);
}
