// Benchmarks of the files page in the real program (developer build) against
// the development service:
//  - opening a folder of 10,000 nodes: from the click to the first 50 rows
//    painted, against the bare REST call that fetches them (made from the same
//    page), and the same for a search ("Node 9": 1,000 matches, timed from the
//    moment its 300 ms input timer fires); with the largest gap between
//    consecutive animation frames meanwhile (WebKitGTK reports no long tasks);
//    and, for scale, a switch from the grid
//    to the list, which mounts the same 50 rows without any request;
//  - a burst of 1,000 "files:changed" notices: how many reloads the page makes,
//    and the largest frame gap meanwhile.
// Usage (the service on https://127.0.0.1, as the end-to-end tests run it):
//   Xvfb :N -screen 0 1280x720x24 &  scripts/devservice.sh start
//   DISPLAY=:N HARBELLE_DEV_CA=<data>/ca.pem HARBELLE_DEV_SERVER_CERT=<data>/server.pem \
//     node bench/files.mjs
import { Session, tempHome } from '../tests/e2e/support/driver.mjs';
import { admin, apiBase, request } from '../tests/e2e/support/devservice.mjs';
import { openWithStoredSession } from '../tests/e2e/support/storedSession.mjs';

const runs = Number(process.env.BENCH_RUNS || 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const round = (x) => Math.round(x * 10) / 10;

async function seed() {
  const { user, session } = await admin('POST', '/__dev/users', { nickname: 'Bench', seed: false });
  const r = await request('POST', `${apiBase}/files/folders`, { token: session.accessToken, body: { name: 'Big' } });
  const big = r.json.id;
  await admin('POST', `/__dev/users/${user.id}/folders`, { count: 10000, parentId: big, prefix: 'Node ' });
  return { user, session, big };
}

// In the page: a frame-gap monitor and a waiter for N painted rows.
const monitor = `
  window.__gaps = { last: performance.now(), max: 0, on: false };
  (function tick(now) {
    const g = window.__gaps;
    if (g.on) g.max = Math.max(g.max, now - g.last);
    g.last = now;
    requestAnimationFrame(tick);
  })(performance.now());
  window.__paintedRows = (count, firstName) => new Promise((done) => {
    const check = () => {
      const names = [...document.querySelectorAll('[data-hb-rows] [data-hb-row] [data-hb-name]')];
      if (names.length === count && names[0].textContent.trim() === firstName) {
        window.__rowsInDocument = performance.now();
        requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())));
        return;
      }
      requestAnimationFrame(check);
    };
    check();
  });`;

async function main() {
  const { user, session, big } = await seed();
  const s = await Session.start({ env: tempHome() });
  try {
    await s.waitFor(`document.querySelector('[data-hb-home]') !== null`, 20000);
    await openWithStoredSession(s, session, { storage: { 'hb-files-sort': '{"key":"name","order":"asc"}' } });
    await s.waitFor(`document.querySelector('[data-hb-row="${big}"]') !== null`, 20000);
    await s.run(`${monitor}; done(true)`);

    const bare = `const t0 = performance.now();
      const r = await fetch(${JSON.stringify(apiBase)} + '/files?' + arguments[0], { headers: { Authorization: 'Bearer ' + localStorage.getItem('hb.access') } });
      const body = await r.json();
      done({ ms: performance.now() - t0, n: body.items.length });`;
    const browseQuery = `skip=0&take=50&parentId=${big}&sort=name&order=asc&foldersFirst=true`;
    const searchQuery = `skip=0&take=50&q=Node%209&match=contains&category=all&sort=name&order=asc`;

    // One timed run into `series`: the bare call, then `start` (which sets t0
    // and acts) until the first 50 rows are painted, frame gaps watched meanwhile.
    const timeRows = async (series, query, start, firstName) => {
      series.bare.push((await s.run(bare, query)).ms);
      const r = await s.run(`
        window.__gaps.max = 0; window.__gaps.on = true;
        ${start}
        const t1 = await window.__paintedRows(50, ${JSON.stringify(firstName)});
        window.__gaps.on = false;
        done({ ms: t1 - t0, gap: window.__gaps.max, dom: window.__rowsInDocument - t0 });`);
      series.page.push(r.ms);
      series.dom.push(r.dom);
      series.gap.push(r.gap);
    };
    const open = { page: [], dom: [], bare: [], gap: [] };
    const search = { page: [], dom: [], bare: [], gap: [] };
    for (let i = 0; i < runs; i++) {
      await timeRows(open, browseQuery, `const t0 = performance.now();
        document.querySelector('[data-hb-row="${big}"] [data-hb-row-main]').click();`, 'Node 0001');
      await timeRows(search, searchQuery, `const box = document.querySelector('[data-hb-search-input]');
        box.value = 'Node 9'; box.dispatchEvent(new Event('input'));
        // Timed from the end of the input timer: the 300 ms wait is by design.
        const t0 = performance.now() + 300;`, 'Node 9000');
      await s.run(`document.querySelector('[data-hb-clear-search]').click(); await new Promise((r) => setTimeout(r, 400));
        document.querySelector('[data-hb-trail-root]').click(); done(true)`);
      await s.waitFor(`document.querySelector('[data-hb-row="${big}"]') !== null && document.querySelectorAll('[data-hb-row]').length === 1`);
    }

    // Drawing alone, without the network: a switch from the grid to the list mounts 50 rows.
    const draw = [];
    await s.run(`document.querySelector('[data-hb-row="${big}"] [data-hb-row-main]').click(); await window.__paintedRows(50, 'Node 0001'); done(true)`);
    for (let i = 0; i < runs; i++) {
      await s.run(`document.querySelector('[data-hb-view="grid"]').click(); await new Promise((r) => setTimeout(r, 300)); done(true)`);
      draw.push(await s.run(`
        const t0 = performance.now();
        document.querySelector('[data-hb-view="list"]').click();
        const t1 = await window.__paintedRows(50, 'Node 0001');
        done({ dom: window.__rowsInDocument - t0, painted: t1 - t0 });`));
    }
    await s.run(`document.querySelector('[data-hb-trail-root]').click(); done(true)`);
    await s.waitFor(`document.querySelector('[data-hb-row="${big}"]') !== null && document.querySelectorAll('[data-hb-row]').length === 1`);

    // A burst of 1,000 notices while the big folder is shown: count its reloads.
    await s.run(`document.querySelector('[data-hb-row="${big}"] [data-hb-row-main]').click(); await window.__paintedRows(50, 'Node 0001'); done(true)`);
    await new Promise((r) => setTimeout(r, 500));
    const { last } = await admin('GET', '/__dev/log?path=/__none__');
    await s.run(`window.__gaps.max = 0; window.__gaps.on = true; done(true)`);
    const burstStart = Date.now();
    for (let i = 0; i < 1000; i++) await admin('POST', '/__dev/realtime', { action: 'push', userId: user.id });
    const burstMs = Date.now() - burstStart;
    await new Promise((r) => setTimeout(r, 1500));
    const burstGap = (await s.run(`window.__gaps.on = false; done(window.__gaps.max)`));
    const { items } = await admin('GET', `/__dev/log?since=${last}&path=/v1/files`);
    const reloads = items.filter((e) => e.method === 'GET' && e.query.parentId === big).length;

    const line = (label, m) => {
      const page = median(m.page);
      const limit = 1.5 * median(m.bare) + 50;
      console.log(`${label}: first 50 rows painted ${round(page)} ms (in the document after ${round(median(m.dom))} ms; median of ${runs}); bare REST call ${round(median(m.bare))} ms; ` +
        `target <= ${round(limit)} ms: ${page <= limit ? 'met' : 'NOT met'}; largest frame gap ${round(Math.max(...m.gap))} ms`);
    };
    line('open a folder of 10,000 nodes', open);
    line('search over 10,000 nodes (after the 300 ms input timer)', search);
    console.log(`switch from grid to list (50 rows, no request): in the document after ${round(median(draw.map((d) => d.dom)))} ms, painted after ${round(median(draw.map((d) => d.painted)))} ms`);
    console.log(`burst of 1,000 files:changed notices in ${burstMs} ms: ${reloads} reload(s); largest frame gap ${round(burstGap)} ms`);
  } finally {
    await s.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
