// Which of the Markdown library's rules cost the time in this engine: each
// note is rendered by marked as it comes and as the text preview sets it up
// (web/transfer/preview/document/text/markdownLexer.ts), in the real window. For
// each, the whole render (the best of three), and every regular expression
// call made while rendering it replayed on its own, added up by rule: the
// rules that take the time, their calls and the characters they were given.
// Run it through the test script, alone on the machine:
//   HARBELLE_BENCH_MARKDOWN=<folder of .md files> scripts/test.sh bench/markdown_rules.bench.mjs
// Without a folder it renders a changelog of 256 KB it makes (and of
// HARBELLE_BENCH_KB KB, when set). HARBELLE_BENCH_VARIANTS=preview leaves
// marked as it comes out (a minute and more on a 1 MB note). For each
// variant, the first render (the code not yet compiled, as in a new
// markup worker) and the best of three. Figures are printed and written to
// artifacts/markdown-rules.json.
import { test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Session, tempHome, artifacts, repoRoot } from '../tests/e2e/support/driver.mjs';

const web = join(repoRoot, 'web');
// marked and the preview's set-up of it, as one script for the page.
const library = execFileSync(join(web, 'node_modules/.bin/esbuild'), ['--bundle', '--format=iife', '--global-name=__markdown', '--log-level=warning', '--loader=ts'], {
  cwd: web,
  input: "export { Marked, Lexer } from 'marked'; export { FAST_MARKDOWN } from './transfer/preview/document/text/markdownLexer'",
}).toString();

function notes() {
  const folder = process.env.HARBELLE_BENCH_MARKDOWN;
  if (folder) return readdirSync(folder).filter((n) => /\.(md|markdown)$/i.test(n)).sort().map((name) => ({ name, text: readFileSync(join(folder, name), 'utf8') }));
  const kb = Number(process.env.HARBELLE_BENCH_KB || 256);
  let text = '# Changelog\n\n';
  for (let v = 9999; text.length < kb * 1024; v--) {
    text += `## [4.${v}.0](https://example.com/v4.${v}.0) (2024-05-1${v % 10})\n\n### Fixes\n\n`;
    for (let i = 0; i < 5; i++) text += `* **part${i}:** keep \`option${i}\` when *empty* ([#${v * 10 + i}](https://example.com/issues/${v * 10 + i}))\n`;
    text += `\n> Note: __changed__.\n\n\`\`\`js\nload(${v});\n\`\`\`\n\n---\n\n`;
  }
  return [{ name: `changelog-${kb}k.md`, text }];
}

// In the page: `text` is the note, `__markdown` the library.
const measure = `
  const { Marked, Lexer, FAST_MARKDOWN } = window.__markdown;
  const all = { marked: () => new Marked({ gfm: true }), preview: () => new Marked(FAST_MARKDOWN, { gfm: true }) };
  const variants = Object.fromEntries(wanted.map((v) => [v, all[v]()]));
  const names = new Map();
  for (const [group, sets] of Object.entries(Lexer.rules)) for (const [name, re] of Object.entries(sets.gfm)) if (re instanceof RegExp) names.set(re.source, group + '.' + name);
  const exec = RegExp.prototype.exec;
  const out = {};
  for (const [variant, md] of Object.entries(variants)) {
    let best = Infinity;
    let first = 0;
    for (let i = 0; i < 3; i++) { const t = performance.now(); md.parse(text); best = Math.min(best, performance.now() - t); if (i === 0) first = performance.now() - t; }
    const calls = [];
    RegExp.prototype.exec = function (input) { calls.push([this, input, this.lastIndex]); return exec.call(this, input); };
    try { md.parse(text); } finally { RegExp.prototype.exec = exec; }
    const byRule = new Map();
    for (const call of calls) {
      const name = names.get(call[0].source);
      if (!name) continue;
      if (!byRule.has(name)) byRule.set(name, []);
      byRule.get(name).push(call);
    }
    const rules = [];
    for (const [name, list] of byRule) {
      const t = performance.now();
      for (const [re, input, at] of list) { re.lastIndex = at; exec.call(re, input); }
      rules.push({ rule: name, ms: Math.round(performance.now() - t), calls: list.length, chars: list.reduce((n, c) => n + c[1].length, 0) });
    }
    rules.sort((a, b) => b.ms - a.ms);
    out[variant] = { firstMs: Math.round(first), ms: Math.round(best), rules: rules.slice(0, 8) };
  }
  done(out);`;

const variants = (process.env.HARBELLE_BENCH_VARIANTS || 'marked,preview').split(',');

test('Markdown rules in the engine', { timeout: 3600000 }, async () => {
  const s = await Session.start({ env: tempHome() });
  const figures = {};
  try {
    await s.waitFor(`document.readyState === 'complete'`, 60000);
    await s.run(`${library}\n;window.__markdown = __markdown; done(true)`);
    for (const { name, text } of notes()) {
      figures[name] = await s.run(`const text = arguments[0]; const wanted = arguments[1]; ${measure}`, text, variants);
      const line = (v) => `${v} first ${figures[name][v].firstMs} ms, best ${figures[name][v].ms} ms: ` + figures[name][v].rules.map((r) => `${r.rule} ${r.ms} ms/${r.calls}`).join(', ');
      console.log(`${name} (${Math.round(text.length / 1024)} KB)\n` + variants.map((v) => `  ${line(v)}`).join('\n'));
    }
  } finally {
    await s.stop();
  }
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, 'markdown-rules.json'), JSON.stringify(figures, null, 2));
});
