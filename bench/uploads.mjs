// Upload throughput of the page's transfer queue in the real program against
// the development service:
//  1. one large file (BENCH_BIG_MIB, default 1024) from submit to completed,
//     hashing included, against the same work done by tools in the same run:
//     `openssl dgst -sha256` of the file, then `curl` PUTs of the same parts with
//     the same parallelism (4) to the same service; and the web process's
//     resident memory before and after (the page never holds file bytes);
//  2. many small files (BENCH_SMALL_FILES, default 10000, of 4 KiB in 100
//     folders): time to the first row in the panel, files per second against a
//     plain script that speaks the same REST protocol with the same
//     concurrency (3 files at once), and the largest gap between consecutive
//     animation frames of the page while it runs (its longest main-thread task).
// Usage: bench/uploads.sh (in a network namespace of its own); BENCH_ONLY=big
// or BENCH_ONLY=small runs one half; BENCH_ACCESS_TTL=<s> makes the access
// tokens short-lived, so that both the page and the script must refresh.
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, writeFileSync, openSync, readSync, closeSync } from 'node:fs';
import { join } from 'node:path';
import { Session, tempHome } from '../tests/e2e/support/driver.mjs';
import { admin, apiBase, request } from '../tests/e2e/support/devservice.mjs';

const MiB = 1024 * 1024;
const bigMiB = Number(process.env.BENCH_BIG_MIB || 1024);
const smallCount = Number(process.env.BENCH_SMALL_FILES || 10000);

async function account() {
  const { user, session } = await admin('POST', '/__dev/users', { seed: false, quotaBytes: String(64n * 1024n ** 3n) });
  return { id: user.id, token: session.accessToken, refresh: session.refreshToken };
}

// A REST call as the page makes it: on a 401 the token pair is refreshed once
// (one refresh at a time for every caller of this user) and the call retried.
async function rest(user, method, path, body) {
  const sentToken = user.token;
  let r = await request(method, apiBase + path, { token: sentToken, body });
  if (r.status === 401) {
    await refreshed(user, sentToken);
    r = await request(method, apiBase + path, { token: user.token, body });
  }
  if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${r.body}`);
  return r.json;
}

// Refreshes the pair unless another call already did since `staleToken` was sent.
function refreshed(user, staleToken) {
  if (user.token !== staleToken) return Promise.resolve();
  user.refreshing ??= (async () => {
    const r = await request('POST', apiBase + '/auth/refresh', { body: { refreshToken: user.refresh } });
    if (r.status !== 200) throw new Error(`POST /auth/refresh: ${r.status} ${r.body}`);
    user.token = r.json.accessToken;
    user.refresh = r.json.refreshToken;
  })().finally(() => { user.refreshing = null; });
  return user.refreshing;
}

// A signed-in session of its own for `user`, as a second program would have:
// the page rotates the refresh token it was given.
async function ownSession(user) {
  const session = await admin('POST', `/__dev/users/${user.id}/session`);
  return { id: user.id, token: session.accessToken, refresh: session.refreshToken };
}

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

function webProcessPid() {
  const r = spawnSync('pgrep', ['-n', 'WebKitWebProces'], { encoding: 'utf8' });
  return Number(r.stdout.trim());
}

async function signedIn(env, user, fn) {
  const s = await Session.start({ env });
  try {
    await s.waitFor(`document.readyState === 'complete' && !!window.__harbelleTransferProbe`, 20000);
    await s.run(`localStorage.setItem('hb.access', arguments[0]); localStorage.setItem('hb.refresh', arguments[1]); done(true);`, user.token, user.refresh);
    await s.eval(`(location.reload(), true)`);
    await s.waitFor(`document.readyState === 'complete' && window.__harbelleTransferProbe?.account() === ${JSON.stringify(user.id)}`, 20000);
    return await fn(s);
  } finally {
    await s.stop();
  }
}

// Submits `paths` through the probe and answers {ms, result, firstRowMs, maxFrameGapMs}.
// The run is polled for, as it can outlast one script call.
async function timedSubmit(s, paths) {
  await s.run(`
    const p = window.__harbelleTransferProbe;
    let last = performance.now(), maxGap = 0, running = true, firstRow = null;
    const frame = (t) => { maxGap = Math.max(maxGap, t - last); last = t; if (running) requestAnimationFrame(frame); };
    const started = performance.now();
    requestAnimationFrame((t) => { last = t; requestAnimationFrame(frame); });
    const watch = setInterval(() => { if (firstRow === null && document.querySelector('[data-hb-upload-row]')) firstRow = performance.now() - started; }, 5);
    window.__benchRun = null;
    p.submitPaths(arguments[0], null).then((result) => {
      running = false;
      clearInterval(watch);
      window.__benchRun = { ms: performance.now() - started, result: { succeeded: result.succeeded, failures: result.failures.length }, firstRowMs: firstRow, maxFrameGapMs: maxGap };
    }, (e) => { window.__benchRun = { error: String(e) }; });
    done(true);`, paths);
  const run = await s.waitFor(`window.__benchRun`, 3_600_000);
  if (run.error) throw new Error(run.error);
  return run;
}

function fileSha(path) {
  const r = spawnSync('openssl', ['dgst', '-sha256', '-r', path], { encoding: 'utf8' });
  return r.stdout.split(' ')[0];
}

function curlPut(url, path, start, length) {
  return new Promise((ok, fail) => {
    // The part's bytes go through a pipe, as a tool that sends a byte range would.
    const dd = spawn('dd', [`if=${path}`, 'bs=1M', `skip=${start}`, `count=${length}`, 'iflag=fullblock,skip_bytes,count_bytes', 'status=none'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const curl = spawn('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code}', '--cacert', process.env.HARBELLE_DEV_CA, '-X', 'PUT', '-H', `Content-Length: ${length}`, '--data-binary', '@-', url], { stdio: [dd.stdout, 'pipe', 'inherit'] });
    let out = '';
    curl.stdout.on('data', (d) => (out += d));
    curl.on('close', (code) => (code === 0 && out.startsWith('2') ? ok() : fail(new Error(`curl ${code} ${out}`))));
  });
}

async function toolsUpload(user, path, size) {
  const started = performance.now();
  const sha = fileSha(path);
  const init = await rest(user, 'POST', '/uploads/init', { clientRequestId: randomUUID(), name: 'tools-' + Date.now(), size, sha256: sha });
  const numbers = Array.from({ length: init.totalParts }, (_, i) => i + 1);
  const urls = new Map();
  for (let i = 0; i < numbers.length; i += 100) {
    const { parts } = await rest(user, 'POST', `/uploads/${init.sessionId}/parts`, { partNumbers: numbers.slice(i, i + 100) });
    for (const part of parts) urls.set(part.partNumber, part.url);
  }
  let next = 0;
  await Promise.all([0, 1, 2, 3].map(async () => {
    while (next < numbers.length) {
      const n = numbers[next++];
      const start = (n - 1) * init.partSize;
      await curlPut(urls.get(n), path, start, Math.min(init.partSize, size - start));
    }
  }));
  const { parts } = await rest(user, 'GET', `/uploads/${init.sessionId}/parts`);
  await rest(user, 'POST', `/uploads/${init.sessionId}/complete`, { parts });
  return performance.now() - started;
}

function randomUUID() {
  return globalThis.crypto.randomUUID();
}

// A plain script: the same REST protocol, 3 files at once, one part each.
async function scriptUpload(user, files) {
  const started = performance.now();
  const folders = new Map();
  for (const f of files) {
    const dir = f.rel.split('/').slice(0, -1).join('/');
    if (dir && !folders.has(dir)) folders.set(dir, (await rest(user, 'POST', '/files/folders', { name: dir.replaceAll('/', '-') + '-script' })).id);
  }
  let next = 0;
  await Promise.all([0, 1, 2].map(async () => {
    while (next < files.length) {
      const f = files[next++];
      const bytes = readFileSync(f.path);
      const sha = createHash('sha256').update(bytes).digest('hex');
      const dir = f.rel.split('/').slice(0, -1).join('/');
      const init = await rest(user, 'POST', '/uploads/init', { clientRequestId: randomUUID(), parentId: folders.get(dir), name: f.rel.split('/').pop(), size: bytes.length, sha256: sha });
      if (init.instant) continue;
      await rest(user, 'GET', `/uploads/${init.sessionId}/parts`);
      const { parts } = await rest(user, 'POST', `/uploads/${init.sessionId}/parts`, { partNumbers: [1] });
      const put = await request('PUT', parts[0].url, { body: bytes });
      if (put.status >= 300) throw new Error('PUT ' + put.status);
      await rest(user, 'POST', `/uploads/${init.sessionId}/complete`, { parts: [{ partNumber: 1, etag: put.headers.etag }] });
    }
  }));
  return performance.now() - started;
}

const env = tempHome();
const figures = {};
// The tools send the same bytes again: the service must not take them as known content.
await admin('POST', '/__dev/config', { instantUploads: false });
// BENCH_ACCESS_TTL (seconds) shortens the access tokens' life, to see both sides refresh.
if (process.env.BENCH_ACCESS_TTL) await admin('POST', '/__dev/config', { accessTtl: Number(process.env.BENCH_ACCESS_TTL) });

const part = process.env.BENCH_ONLY || '';

// 1. One large file.
if (part === '' || part === 'big') {
  const user = await account();
  const path = join(env.HOME, 'big.bin');
  const fd = openSync(path, 'w');
  const chunk = randomBytes(16 * MiB);
  for (let i = 0; i < bigMiB / 16; i++) writeFileSync(fd, chunk.map((b) => (b + i) & 0xff));
  closeSync(fd);
  const size = bigMiB * MiB;
  const page = await signedIn(env, user, async (s) => {
    const pid = webProcessPid();
    const before = rssKiB(pid);
    let peak = before;
    const sampler = setInterval(() => { try { peak = Math.max(peak, rssKiB(pid)); } catch {} }, 200);
    const run = await timedSubmit(s, [path]);
    clearInterval(sampler);
    return { ...run, webRssBeforeMiB: before / 1024, webRssPeakMiB: peak / 1024 };
  });
  console.log('large file from the page', JSON.stringify(page));
  const toolsMs = await toolsUpload(await ownSession(user), path, size);
  figures.big = {
    sizeMiB: bigMiB,
    pageMiBps: +(bigMiB / (page.ms / 1000)).toFixed(1),
    toolsMiBps: +(bigMiB / (toolsMs / 1000)).toFixed(1),
    ratio: +((toolsMs / page.ms)).toFixed(2),
    maxFrameGapMs: Math.round(page.maxFrameGapMs),
    webRssBeforeMiB: +page.webRssBeforeMiB.toFixed(0),
    webRssPeakMiB: +page.webRssPeakMiB.toFixed(0),
    result: page.result,
  };
  console.log('large file', JSON.stringify(figures.big));
}

// 2. Many small files.
if (part === '' || part === 'small') {
  const user = await account();
  const root = join(env.HOME, 'many');
  const files = [];
  for (let i = 0; i < smallCount; i++) {
    const rel = `d${String(i % 100).padStart(2, '0')}/f${i}.bin`;
    const path = join(root, rel);
    if (i < 100) mkdirSync(join(root, rel.split('/')[0]), { recursive: true });
    writeFileSync(path, randomBytes(4096));
    files.push({ rel, path });
  }
  const page = await signedIn(env, user, (s) => timedSubmit(s, readdirSync(root).map((d) => join(root, d))));
  console.log('small files from the page', JSON.stringify(page));
  const scriptMs = await scriptUpload(await ownSession(user), files);
  figures.small = {
    files: smallCount,
    firstRowMs: page.firstRowMs === null ? null : Math.round(page.firstRowMs),
    pageS: Math.round(page.ms / 1000),
    scriptS: Math.round(scriptMs / 1000),
    pageFilesPerS: +(smallCount / (page.ms / 1000)).toFixed(1),
    scriptFilesPerS: +(smallCount / (scriptMs / 1000)).toFixed(1),
    ratio: +(scriptMs / page.ms).toFixed(2),
    maxFrameGapMs: Math.round(page.maxFrameGapMs),
    result: page.result,
  };
  console.log('small files', JSON.stringify(figures.small));
}
