// Benchmark: emptying a recycle bin of 10,000 items in the real program
// (developer build) against the development service. Measured from the click
// on the dialog's confirm button until the page shows the empty bin, and until
// the page has asked for the quota after the purge.
// Needs what the end-to-end tests need (Xvfb and the development service with
// its CA in HARBELLE_DEV_CA), e.g.: scripts/test.sh bench/trash_purge.mjs
// BENCH_ITEMS (default 10000) and BENCH_RUNS (default 3) change the size.
import { Session, tempHome } from '../tests/e2e/support/driver.mjs';
import { admin, apiBase, request } from '../tests/e2e/support/devservice.mjs';
import { openWithStoredSession } from '../tests/e2e/support/storedSession.mjs';

const items = Number(process.env.BENCH_ITEMS || 10000);
const runs = Number(process.env.BENCH_RUNS || 3);
const files = Math.min(100, items);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];


// A user whose bin holds `items` deleted roots: folders, and some files so the quota moves.
async function filledBin() {
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  const { ids } = await admin('POST', `/__dev/users/${user.id}/folders`, { count: items - files, prefix: 'Cut ' });
  for (let i = 0; i < files; i++) {
    const node = await admin('POST', `/__dev/users/${user.id}/files`, { name: `take ${i}.mov`, text: 'x'.repeat(10240) });
    ids.push(node.id);
  }
  const queue = [...ids];
  await Promise.all(Array.from({ length: 32 }, async () => {
    for (let id = queue.pop(); id; id = queue.pop()) {
      const r = await request('DELETE', `${apiBase}/files/${id}`, { token: session.accessToken });
      if (r.status >= 300) throw new Error(`delete ${id}: ${r.status}`);
    }
  }));
  return { id: user.id, token: session.accessToken, refresh: session.refreshToken };
}

async function once(s) {
  const user = await filledBin();
  await openWithStoredSession(s, { accessToken: user.token, refreshToken: user.refresh }, { route: '#/trash' });
  await s.waitFor(`document.querySelectorAll('[data-hb-trash-row]').length === 50`, 30000).catch(async (error) => {
    await s.screenshot('bench-trash-purge-failed');
    throw error;
  });
  await s.click('[data-hb-trash-empty]');
  await s.waitFor(`document.querySelector('[data-hb-dialog-confirm]') !== null`);
  const since = (await admin('GET', '/__dev/log?since=0&path=/v1/files/usage')).last;
  // The page notes when the bin turns empty; the clock starts at the confirm click.
  await s.eval(`(window.__hbEmptyAt = 0, new MutationObserver((_, o) => {
      if (document.querySelector('[data-hb-trash-none]')) { window.__hbEmptyAt = performance.now(); o.disconnect(); }
    }).observe(document.body, { childList: true, subtree: true }),
    document.querySelector('[data-hb-dialog-confirm]').addEventListener('click', () => { window.__hbConfirmAt = performance.now(); }), true)`);
  const started = Date.now();
  await s.click('[data-hb-dialog-confirm]');
  await s.waitFor(`window.__hbEmptyAt > 0`, 120000);
  const emptyMs = await s.eval(`window.__hbEmptyAt - window.__hbConfirmAt`);
  let quotaMs;
  for (;;) {
    const reads = (await admin('GET', `/__dev/log?since=${since}&path=/v1/files/usage`)).items
      .filter((e) => e.headers.authorization === `Bearer ${user.token}`);
    if (reads.length) {
      quotaMs = Date.parse(reads[0].at) - started;
      break;
    }
    if (Date.now() - started > 120000) throw new Error('no quota read after the purge');
    await new Promise((r) => setTimeout(r, 20));
  }
  const usage = await request('GET', `${apiBase}/files/usage`, { token: user.token });
  if (usage.json.usedBytes !== '0') throw new Error(`quota still used: ${usage.json.usedBytes}`);
  return { emptyMs, quotaMs };
}

const s = await Session.start({ env: tempHome() });
try {
  await s.waitFor(`document.readyState === 'complete'`, 20000);
  const results = [];
  for (let i = 0; i < runs; i++) results.push(await once(s));
  console.log(`recycle bin of ${items} items emptied (${runs} runs):`);
  console.log(`  page shows the empty bin: median ${median(results.map((r) => r.emptyMs)).toFixed(0)} ms ` +
    `(${results.map((r) => r.emptyMs.toFixed(0)).join(', ')})`);
  console.log(`  quota asked for after the purge: median ${median(results.map((r) => r.quotaMs))} ms ` +
    `(${results.map((r) => r.quotaMs).join(', ')}; service clock vs. test clock)`);
} finally {
  await s.stop();
}
