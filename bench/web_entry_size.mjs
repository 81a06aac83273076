// Size of the front end's release build: the entry chunk (what the first paint
// loads; the build fails above its budget of 110 kB gzip) and every lazy chunk.
// Usage: node bench/web_entry_size.mjs   (after npm ci in web/)
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { repoRoot } from '../tests/e2e/support/driver.mjs';

const BUDGET = 110_000;
const web = join(repoRoot, 'web');
const out = mkdtempSync(join(tmpdir(), 'hb-web-size-'));
try {
  const built = spawnSync('npx', ['vite', 'build', '--outDir', out, '--emptyOutDir', '--logLevel', 'error'], {
    cwd: web,
    encoding: 'utf8',
    env: { ...process.env, HARBELLE_DEV_BUILD: '' },
  });
  if (built.status !== 0) {
    console.error(built.stdout + built.stderr);
    process.exit(1);
  }
  const html = readFileSync(join(out, 'index.html'), 'utf8');
  const entry = html.match(/<script type="module" crossorigin src="\/assets\/([^"]+\.js)">/)[1];
  const kB = (n) => (n / 1000).toFixed(2).padStart(8);
  const rows = readdirSync(join(out, 'assets'))
    .filter((f) => f.endsWith('.js'))
    .map((f) => {
      const code = readFileSync(join(out, 'assets', f));
      return { f, raw: code.length, gz: gzipSync(code).length };
    })
    .sort((a, b) => b.gz - a.gz);
  const main = rows.find((r) => r.f === entry);
  console.log(`entry chunk ${entry}: ${kB(main.raw).trim()} kB, ${kB(main.gz).trim()} kB gzip (budget ${kB(BUDGET).trim()} kB gzip, ${kB(BUDGET - main.gz).trim()} kB left)`);
  console.log('   raw kB  gzip kB  chunk');
  for (const r of rows) console.log(`${kB(r.raw)} ${kB(r.gz)}  ${r.f}${r.f === entry ? '  (entry)' : ''}`);
} finally {
  rmSync(out, { recursive: true, force: true });
}
