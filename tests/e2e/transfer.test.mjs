// Transfer commands through the real program's bridge against the development
// service: the road of one upload, its download, cancellation, remote reads
// and the raw PUT. The page calls the service's REST interface itself, as the
// upload queue does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { tempHome, artifacts } from './support/driver.mjs';
import { holdsOpen, programPid } from './support/procfs.mjs';
import { until } from './support/wait.mjs';
import { admin, apiBase, newUser, request, storedFile, withFault, withProgram, invokeBytes } from './support/devservice.mjs';

const MiB = 1024 * 1024;
const sha256 = (b) => createHash('sha256').update(b).digest('hex');

async function downloadUrl(user, nodeId) {
  const r = await request('GET', `${apiBase}/files/${nodeId}/download-url`, { token: user.token });
  assert.equal(r.status, 200);
  return r.json.url;
}

test('one upload from the page, then its download with progress and a cancelled one', async () => {
  const user = await newUser();
  const env = tempHome();
  const source = join(env.HOME, 'upload.bin');
  const bytes = randomBytes(12 * MiB);
  writeFileSync(source, bytes);

  await withProgram(async (s) => {
    const up = await s.run(`${invokeBytes}
      const [path, apiBase, token] = arguments;
      const rest = async (method, url, body) => {
        const r = await fetch(apiBase + url, { method, headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        const json = await r.json();
        if (!r.ok) throw new Error(url + ': ' + r.status + ' ' + JSON.stringify(json));
        return json;
      };
      const must = async (cmd, args) => {
        const r = await invokeRaw(cmd, args);
        if (!r.ok) throw new Error(cmd + ': ' + JSON.stringify(r.error));
        return r.value;
      };
      const taskId = crypto.randomUUID();
      const clientRequestId = crypto.randomUUID();
      // With an account: the page settles rows of none at its start.
      await must('register_upload_task', { taskId, localPath: path, clientRequestId, accountId: 'e2e' });
      const pendingBefore = await must('list_pending_upload_tasks');
      const info = await must('file_info', { path });
      const sha = await must('hash_file', { path, taskId });
      const session = await rest('POST', '/uploads/init', { clientRequestId, name: 'upload.bin', size: info.size, sha256: sha, mimeType: 'application/octet-stream' });
      const numbers = Array.from({ length: session.totalParts }, (_, i) => i + 1);
      const { parts } = await rest('POST', '/uploads/' + session.sessionId + '/parts', { partNumbers: numbers });
      // Four parts in flight, as the queue starts.
      const etags = new Array(parts.length);
      let next = 0;
      await Promise.all([0, 1, 2, 3].map(async () => {
        while (next < parts.length) {
          const part = parts[next++];
          const start = (part.partNumber - 1) * session.partSize;
          const end = Math.min(start + session.partSize, info.size);
          const attemptId = crypto.randomUUID();
          etags[part.partNumber - 1] = await must('put_part', { path, url: part.url, start, end, taskId, attemptId });
          await must('finish_upload_part', { taskId, attemptId });
        }
      }));
      const { node } = await rest('POST', '/uploads/' + session.sessionId + '/complete',
        { parts: etags.map((etag, i) => ({ partNumber: i + 1, etag })) });
      await must('settle_upload_task', { taskId, outcome: 'success' });
      await must('finish_upload', { taskId });
      const pendingAfter = await must('list_pending_upload_tasks');
      done({ taskId, pendingBefore, info, sha, session, etags, node, pendingAfter });`, source, apiBase, user.token);

    assert.ok(!up.__error, up.__error);
    assert.deepEqual(up.pendingBefore.map((t) => t.taskId), [up.taskId]);
    assert.equal(up.info.size, bytes.length);
    assert.equal(up.sha, sha256(bytes));
    assert.equal(up.session.totalParts, Math.ceil(bytes.length / up.session.partSize));
    for (const etag of up.etags) assert.match(etag, /^"[0-9a-f]{32}"$/);
    assert.equal(up.node.size, String(bytes.length));
    assert.deepEqual(up.pendingAfter, []);

    // The download of what was uploaded, with its progress events.
    const url = await downloadUrl(user, up.node.id);
    const dest = join(env.HOME, 'downloads', 'copy.bin');
    mkdirSync(join(env.HOME, 'downloads'));
    const down = await s.run(`${invokeBytes}
      const [url, dest] = arguments;
      const taskId = crypto.randomUUID();
      const events = [];
      window.__HARBELLE_SHELL__.on('download-progress', (e) => { if (e.payload.taskId === taskId) events.push(e.payload); });
      const result = await invokeRaw('download_file', { url, dest, taskId });
      await invokeRaw('finish_download', { taskId });
      // Progress events travel apart from the answer: wait for the last one.
      for (const end = Date.now() + 20000; !(events.at(-1)?.downloaded === events.at(-1)?.total) && Date.now() < end; )
        await new Promise((r) => setTimeout(r, 20));
      done({ result, events });`, url, dest);
    assert.deepEqual(down.result, { ok: true, value: null });
    assert.ok(down.events.length >= 1);
    assert.deepEqual(down.events.at(-1), { taskId: down.events[0].taskId, downloaded: bytes.length, total: bytes.length });
    for (let i = 1; i < down.events.length; i++) assert.ok(down.events[i].downloaded >= down.events[i - 1].downloaded);
    assert.ok(readFileSync(dest).equals(bytes));
    assert.equal(existsSync(`${dest}.part`), false);

    // Cancelled mid-body: the object dripping, the part file goes away.
    const slowDest = join(env.HOME, 'downloads', 'slow.bin');
    const blobPath = new URL(url).pathname;
    const cancelled = await withFault({ method: 'GET', path: blobPath, action: 'drip', chunkSize: 16384, intervalMs: 50 }, () =>
      s.run(`${invokeBytes}
        const [url, dest] = arguments;
        const taskId = crypto.randomUUID();
        let seen = 0;
        window.__HARBELLE_SHELL__.on('download-progress', (e) => { if (e.payload.taskId === taskId && e.payload.downloaded > 0) seen++; });
        const running = invokeRaw('download_file', { url, dest, taskId });
        const until = Date.now() + 10000;
        while (!seen && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
        const asked = performance.now();
        await invokeRaw('cancel_download', { taskId });
        const result = await running;
        const ms = performance.now() - asked;
        await invokeRaw('finish_download', { taskId });
        done({ seen, result, ms });`, url, slowDest));
    assert.ok(cancelled.seen > 0, 'no progress before the cancel');
    assert.deepEqual(cancelled.result, { ok: false, error: 'DOWNLOAD_CANCELLED' });
    assert.ok(cancelled.ms < 2000, `cancel took ${cancelled.ms} ms`);
    assert.equal(existsSync(`${slowDest}.part`), false);
    assert.equal(existsSync(slowDest), false);
  }, env);
});

test('remote reads and local reads arrive as ArrayBuffers; figures of the bridge', async () => {
  const user = await newUser();
  const env = tempHome();
  const big = randomBytes(64 * MiB);
  const { url } = await storedFile(user, 'big.bin', big);
  const local = join(env.HOME, 'local.bin');
  writeFileSync(local, big.subarray(0, 16 * MiB));

  await withProgram(async (s) => {
    // One call per script run: the 64 MiB answers take seconds on a loaded machine.
    const timed = (cmd, args) => s.run(`${invokeBytes}
      const t0 = performance.now();
      const res = await invokeRaw(arguments[0], arguments[1]);
      const ms = performance.now() - t0;
      if (!res.ok) return done({ error: res.error });
      const buf = res.buf;
      done({ isArrayBuffer: buf instanceof ArrayBuffer, byteLength: buf.byteLength, ms,
             head: base64(buf.slice(0, 1000)), tail: base64(buf.slice(buf.byteLength - 64)) });`, cmd, args);
    const check = (got, want) => {
      assert.equal(got.isArrayBuffer, true, JSON.stringify(got));
      assert.equal(got.byteLength, want.length);
      assert.ok(Buffer.from(got.head, 'base64').equals(want.subarray(0, 1000)));
      assert.ok(Buffer.from(got.tail, 'base64').equals(want.subarray(want.length - 64)));
      return got.ms;
    };

    check(await timed('read_remote_range', { url, start: 1000, end: 1999 }), big.subarray(1000, 2000));
    const rangeMs = check(await timed('read_remote_range', { url, start: 0, end: 64 * MiB - 1 }), big);
    const wholeMs = check(await timed('read_remote_bytes', { url, maxBytes: 64 * MiB }), big);
    const fileMs = [];
    for (let i = 0; i < 3; i++) fileMs.push(check(await timed('read_file_bytes', { path: local, maxBytes: 16 * MiB }), big.subarray(0, 16 * MiB)));
    const over = await timed('read_remote_bytes', { url, maxBytes: 64 * MiB - 1 });
    assert.equal(typeof over.error, 'string', JSON.stringify(over));

    const figure = (bytes, ms) => ({ ms: Math.round(ms), mibPerSecond: Math.round((bytes / MiB / (ms / 1000)) * 10) / 10 });
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'bench-bridge.json'), `${JSON.stringify({
      readRemoteBytes64MiB: figure(64 * MiB, wholeMs),
      readRemoteRange64MiB: figure(64 * MiB, rangeMs),
      readFileBytes16MiBMedianOf3: figure(16 * MiB, fileMs.sort((a, b) => a - b)[1]),
    }, null, 2)}\n`);
  }, env);
});

test('put_object_bytes sends the raw body with only the given content type', async () => {
  const user = await newUser();
  const { node } = await storedFile(user, 'picture.png', randomBytes(1000));
  const body = randomBytes(300_000);
  const presign = await request('POST', `${apiBase}/files/${node.id}/preview/presign`, {
    token: user.token, body: { assets: [{ slot: 'list', contentType: 'image/webp', size: body.length }] },
  });
  assert.equal(presign.status, 200);
  const { url } = presign.json.uploads[0];
  const objectPath = new URL(url).pathname;

  await withProgram(async (s) => {
    const r = await s.run(`${invokeBytes}
      const [url, b64] = arguments;
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const sent = await invokeRaw('put_object_bytes', null, { bytes: bytes.buffer, headers: { 'x-put-url': url, 'x-content-type': 'image/webp' } });
      const missing = await invokeRaw('put_object_bytes', null, { bytes: bytes.buffer, headers: { 'x-content-type': 'image/webp' } });
      done({ sent, missing });`, url, body.toString('base64'));
    assert.deepEqual(r.sent, { ok: true, value: null });
    assert.deepEqual(r.missing, { ok: false, error: '缺少请求头 x-put-url' });
  });

  // The store holds exactly those bytes, stored as the given type.
  const log = await admin('GET', `/__dev/log?path=${encodeURIComponent(objectPath)}&method=PUT`);
  assert.equal(log.items.length, 1, JSON.stringify(log));
  const put = log.items[0];
  assert.equal(put.headers['content-type'], 'image/webp');
  assert.equal(put.headers.expect, undefined);
  assert.deepEqual(put.body, { bytes: body.length, sha256: sha256(body) });
});

test('a cancel wakes a stalled part PUT and a running hash at once', async (t) => {
  const user = await newUser();
  const env = tempHome();
  const source = join(env.HOME, 'part.bin');
  writeFileSync(source, randomBytes(6 * MiB));
  // A large sparse file: hashing it takes long enough to be cancelled mid-way.
  const huge = join(env.HOME, 'huge.bin');
  writeFileSync(huge, '');
  truncateSync(huge, 8 * 1024 * MiB);

  const init = await request('POST', `${apiBase}/uploads/init`, {
    token: user.token,
    body: { clientRequestId: randomUUID(), name: 'part.bin', size: 6 * MiB, sha256: sha256(readFileSync(source)), mimeType: 'application/octet-stream' },
  });
  assert.equal(init.status, 200, init.body.toString());
  const presigned = await request('POST', `${apiBase}/uploads/${init.json.sessionId}/parts`, { token: user.token, body: { partNumbers: [1] } });
  const partUrl = presigned.json.parts[0].url;

  await withProgram(async (s) => {
    // Each cancel comes once the work is under way: the PUT held by the
    // service, the hash reading the file.
    const stall = { method: 'PUT', path: new URL(partUrl).pathname, action: 'stall', ms: 30000 };
    const { id: fault } = await admin('POST', '/__dev/faults', stall);
    let put;
    try {
      await s.run(`${invokeBytes}
        const [path, url, partSize] = arguments;
        window.__put = { taskId: crypto.randomUUID(), attemptId: crypto.randomUUID() };
        window.__put.answer = invokeRaw('put_part', { path, url, start: 0, end: partSize, ...window.__put });
        done(true);`, source, partUrl, init.json.partSize);
      await until(async () => (await admin('GET', '/__dev/faults')).items.find((r) => r.id === fault)?.hits, { what: 'the PUT to reach the service' });
      put = await s.run(`${invokeBytes}
        const { taskId, attemptId, answer } = window.__put;
        const t0 = performance.now();
        await invokeRaw('cancel_upload_attempt', { taskId, attemptId });
        const putResult = await answer;
        const putMs = performance.now() - t0;
        await invokeRaw('finish_upload', { taskId });
        done({ putResult, putMs });`);
    } finally {
      await admin('DELETE', `/__dev/faults/${fault}`);
    }

    await s.run(`${invokeBytes}
      window.__hash = { taskId: crypto.randomUUID() };
      window.__hash.answer = invokeRaw('hash_file', { path: arguments[0], taskId: window.__hash.taskId });
      done(true);`, huge);
    await until(() => holdsOpen(programPid(s), huge), { what: 'the hash to read the file' });
    const hash = await s.run(`${invokeBytes}
      const { taskId, answer } = window.__hash;
      const t0 = performance.now();
      await invokeRaw('cancel_upload', { taskId });
      const hashResult = await answer;
      const hashMs = performance.now() - t0;
      await invokeRaw('finish_upload', { taskId });
      done({ hashResult, hashMs });`);
    const r = { ...put, ...hash };

    t.diagnostic(`cancel to answer: put_part ${Math.round(r.putMs)} ms, hash_file ${Math.round(r.hashMs)} ms`);
    assert.deepEqual(r.putResult, { ok: false, error: '上传已取消' });
    assert.deepEqual(r.hashResult, { ok: false, error: '上传已取消' });
    // Woken by the cancel, not when the stalled store would have answered; the
    // hash answered "cancelled", so it had not reached the file's end.
    assert.ok(r.putMs < stall.ms, `put_part answered ${r.putMs} ms after the cancel`);
  }, env);
});

test('picked folders, local file checks and preview sources through the bridge', async () => {
  const user = await newUser();
  const env = tempHome();
  const root = join(env.HOME, 'picked');
  mkdirSync(join(root, 'sub'), { recursive: true });
  mkdirSync(join(root, 'empty'));
  writeFileSync(join(root, 'a.txt'), 'hello');
  writeFileSync(join(root, 'sub', 'B.PNG'), randomBytes(300));
  const fifo = join(root, 'pipe');
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const picture = randomBytes(50_000);
  const { url } = await storedFile(user, 'picture.png', picture);
  const outside = join(env.HOME, 'keep.txt');
  writeFileSync(outside, 'keep');

  await withProgram(async (s) => {
    const r = await s.run(`${invokeBytes}
      const [root, fifo, url, outside] = arguments;
      const scan = await invokeRaw('scan_upload_paths', { paths: [root] });
      const fifoInfo = await invokeRaw('file_info', { path: fifo });
      const source = await invokeRaw('download_preview_source', { url, fileName: crypto.randomUUID() + '.png' });
      const climbing = await invokeRaw('download_preview_source', { url, fileName: '../picture.png' });
      done({ scan, fifoInfo, source, climbing, refused: await invokeRaw('remove_preview_source', { path: outside }) });`, root, fifo, url, outside);

    assert.equal(r.scan.ok, true, JSON.stringify(r.scan));
    // Segments from the picked folder's own name down; the FIFO is no file.
    const files = Object.fromEntries(r.scan.value.files.map((f) => [f.relativePath.join('/'), f]));
    assert.deepEqual(Object.keys(files).sort(), ['picked/a.txt', 'picked/sub/B.PNG']);
    assert.deepEqual(files['picked/sub/B.PNG'], { path: join(root, 'sub', 'B.PNG'), name: 'B.PNG', size: 300, mimeType: 'image/png', relativePath: ['picked', 'sub', 'B.PNG'] });
    assert.equal(files['picked/a.txt'].size, 5);
    assert.deepEqual(r.scan.value.directories[0], ['picked']);
    assert.deepEqual(r.scan.value.directories.map((d) => d.join('/')).sort(), ['picked', 'picked/empty', 'picked/sub']);
    assert.deepEqual(r.fifoInfo, { ok: false, error: `不是文件：${fifo}` });

    // The preview source sits in a private folder; only such files can be removed.
    assert.equal(r.source.ok, true, JSON.stringify(r.source));
    const path = r.source.value;
    assert.ok(readFileSync(path).equals(picture));
    assert.equal(statSync(dirname(path)).mode & 0o777, 0o700);
    // In the cache folder: the runtime folder is a small RAM-backed one.
    assert.equal(dirname(path), join(env.XDG_CACHE_HOME, 'harbelle-preview'));
    assert.match(basename(path), /^[0-9a-f-]{36}\.png$/);
    assert.deepEqual(r.climbing, { ok: false, error: '临时文件名无效' });
    assert.equal(r.refused.ok, false);
    assert.ok(existsSync(outside));
    const removed = await s.run(`${invokeBytes} done(await invokeRaw('remove_preview_source', { path: arguments[0] }));`, path);
    assert.deepEqual(removed, { ok: true, value: null });
    assert.equal(existsSync(path), false);
  }, env);
});
