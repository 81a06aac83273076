import assert from 'node:assert/strict';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { startTestService } from './helpers.js';

let t;
let tok;
before(async () => {
  t = await startTestService();
  tok = (await t.admin('POST', '/users', { seed: false })).session.accessToken;
});
after(async () => { await t.stop(); });

const sha = (b) => createHash('sha256').update(b).digest('hex');

/** Uploads `data` the way the program does: init, list parts, presign in batches, PUT parts in parallel, complete. */
async function upload(data, name = 'data.bin', extra = {}) {
  const crid = extra.clientRequestId ?? randomUUID();
  const init = await t.request('POST', '/v1/uploads/init', {
    token: tok, json: { clientRequestId: crid, name, size: data.length, sha256: extra.sha256 ?? sha(data), ...extra.init },
  });
  assert.equal(init.status, 200, init.text);
  if (init.json.instant) return { init: init.json, node: init.json.node, crid };
  const { sessionId, partSize, totalParts } = init.json;
  assert.equal(typeof partSize, 'number');
  assert.equal(totalParts, Math.ceil(data.length / partSize));
  const listed = await t.request('GET', `/v1/uploads/${encodeURIComponent(sessionId)}/parts`, { token: tok });
  assert.deepEqual(listed.json, { parts: [] });
  const nums = Array.from({ length: totalParts }, (_, i) => i + 1);
  const etags = new Map();
  for (let i = 0; i < nums.length; i += 20) {
    const batch = nums.slice(i, i + 20);
    const pre = await t.request('POST', `/v1/uploads/${encodeURIComponent(sessionId)}/parts`, { token: tok, json: { partNumbers: batch } });
    assert.equal(pre.status, 200);
    await Promise.all(pre.json.parts.map(async ({ partNumber, url }) => {
      const body = data.subarray((partNumber - 1) * partSize, Math.min(partNumber * partSize, data.length));
      const put = await t.request('PUT', url, { body });
      assert.equal(put.status, 200);
      assert.match(put.headers.etag, /^"[0-9a-f]{32}"$/);
      etags.set(partNumber, put.headers.etag);
    }));
  }
  const parts = nums.map((n) => ({ partNumber: n, etag: etags.get(n) }));
  if (extra.beforeComplete) await extra.beforeComplete({ sessionId, parts });
  const done = await t.request('POST', `/v1/uploads/${encodeURIComponent(sessionId)}/complete`, { token: tok, json: { parts } });
  return { init: init.json, complete: done, node: done.json?.node, sessionId, parts, crid };
}

describe('upload protocol', () => {
  test('a real multipart upload: assembled SHA-256 checked, the object reads back byte for byte', async () => {
    await t.admin('POST', '/config', { partSize: 64 * 1024, instantUploads: false });
    const data = randomBytes(300 * 1024 + 17);
    const r = await upload(data, 'video.mp4', {
      beforeComplete: async ({ sessionId }) => {
        const listed = await t.request('GET', `/v1/uploads/${sessionId}/parts`, { token: tok });
        assert.equal(listed.json.parts.length, 5);
        const usage = await t.request('GET', '/v1/files/usage', { token: tok });
        assert.equal(usage.json.reservedBytes, String(data.length));
      },
    });
    assert.equal(r.complete.status, 200, r.complete.text);
    assert.equal(r.node.size, String(data.length));
    assert.equal(r.node.mimeType, 'video/mp4');
    const dl = await t.request('GET', `/v1/files/${r.node.id}/download-url`, { token: tok });
    const got = await t.request('GET', dl.json.url);
    assert.equal(sha(got.body), sha(data));
    const usage = await t.request('GET', '/v1/files/usage', { token: tok });
    assert.equal(usage.json.reservedBytes, '0');
  });

  test('a wrong declared SHA-256 fails completion with 400', async () => {
    const data = randomBytes(70 * 1024);
    const r = await upload(data, 'x.bin', { sha256: sha(Buffer.from('other')) });
    assert.equal(r.complete.status, 400);
    assert.equal(r.complete.json.code, 'UPLOAD_CHECKSUM_MISMATCH');
  });

  test('a wrong ETag or a missing part fails completion', async () => {
    const data = randomBytes(130 * 1024);
    const r = await upload(data, 'y.bin', {
      beforeComplete: async ({ sessionId, parts }) => {
        const wrong = parts.map((p, i) => (i === 0 ? { ...p, etag: '"00"' } : p));
        const a = await t.request('POST', `/v1/uploads/${sessionId}/complete`, { token: tok, json: { parts: wrong } });
        assert.equal(a.status, 400);
        assert.equal(a.json.code, 'UPLOAD_ETAG_MISMATCH');
        const b = await t.request('POST', `/v1/uploads/${sessionId}/complete`, { token: tok, json: { parts: parts.slice(1) } });
        assert.equal(b.status, 400);
      },
    });
    assert.equal(r.complete.status, 200);
  });

  test('idempotent init by clientRequestId: same session, instant after completion, conflict, ended', async () => {
    const data = randomBytes(10);
    const crid = randomUUID();
    const body = { clientRequestId: crid, name: 'i.bin', size: data.length, sha256: sha(data) };
    const a = await t.request('POST', '/v1/uploads/init', { token: tok, json: body });
    const b = await t.request('POST', '/v1/uploads/init', { token: tok, json: body });
    assert.equal(a.json.sessionId, b.json.sessionId);
    const c = await t.request('POST', '/v1/uploads/init', { token: tok, json: { ...body, sha256: sha(Buffer.from('z')) } });
    assert.equal(c.status, 409);
    assert.equal(c.json.code, 'UPLOAD_INIT_ID_CONFLICT');
    assert.equal((await t.request('DELETE', `/v1/uploads/${a.json.sessionId}`, { token: tok })).status, 204);
    const d = await t.request('POST', '/v1/uploads/init', { token: tok, json: body });
    assert.equal(d.status, 410);
    assert.equal(d.json.code, 'UPLOAD_INIT_SESSION_ENDED');

    const done = await upload(data, 'j.bin');
    const again = await t.request('POST', '/v1/uploads/init', { token: tok, json: { clientRequestId: done.crid, name: 'j.bin', size: data.length, sha256: sha(data) } });
    assert.equal(again.json.instant, true);
    assert.equal(again.json.node.id, done.node.id);
  });

  test('instant upload for owned content and for an empty file', async () => {
    await t.admin('POST', '/config', { instantUploads: true });
    const data = randomBytes(1000);
    const first = await upload(data, 'k.bin');
    assert.equal(first.init.instant, undefined);
    const second = await upload(data, 'k2.bin');
    assert.equal(second.init.instant, true);
    assert.equal(second.node.name, 'k2.bin');
    assert.notEqual(second.node.id, first.node.id);
    const empty = await upload(Buffer.alloc(0), 'empty.txt');
    assert.equal(empty.init.instant, true);
    assert.equal(empty.node.size, '0');
  });

  test('a stored part is answered by an address after expiry with 403, a bad signature with 403', async () => {
    await t.admin('POST', '/config', { presignExpires: 1 });
    const data = randomBytes(1000);
    const init = await t.request('POST', '/v1/uploads/init', { token: tok, json: { clientRequestId: randomUUID(), name: 'e.bin', size: 1000, sha256: sha(data) } });
    assert.equal(init.json.presignExpires, 1);
    const pre = await t.request('POST', `/v1/uploads/${init.json.sessionId}/parts`, { token: tok, json: { partNumbers: [1] } });
    const url = pre.json.parts[0].url;
    const tampered = url.replace(/sig=([0-9a-f])/, (m, c) => 'sig=' + (c === '0' ? '1' : '0'));
    assert.equal((await t.request('PUT', tampered, { body: data })).status, 403);
    await new Promise((r) => setTimeout(r, 2100));
    const exp = await t.request('PUT', url, { body: data });
    assert.equal(exp.status, 403);
    assert.equal(exp.json.code, 'AccessDenied');
    await t.admin('POST', '/config', { presignExpires: 3600 });
  });
});

describe('object store GETs and faults', () => {
  let url;
  let data;
  before(async () => {
    data = randomBytes(100000);
    const n = await t.admin('POST', `/users/${(await t.admin('GET', '/users')).items.find((u) => u.id !== 'u_demo').id}/files`, {
      name: 'r.bin', contentBase64: data.toString('base64'),
    });
    url = (await t.request('GET', `/v1/files/${n.id}/download-url`, { token: tok })).json.url;
  });

  test('200 without Range, 206 with one, 416 past the end', async () => {
    const full = await t.request('GET', url);
    assert.equal(full.status, 200);
    assert.equal(full.headers['content-length'], '100000');
    assert.equal(full.headers['accept-ranges'], 'bytes');
    const tail = await t.request('GET', url, { headers: { Range: 'bytes=99000-' } });
    assert.equal(tail.status, 206);
    assert.equal(tail.headers['content-range'], 'bytes 99000-99999/100000');
    assert.deepEqual(tail.body, data.subarray(99000));
    const mid = await t.request('GET', url, { headers: { Range: 'bytes=0-131071' } });
    assert.equal(mid.status, 206);
    assert.equal(mid.body.length, 100000);
    const past = await t.request('GET', url, { headers: { Range: 'bytes=100000-' } });
    assert.equal(past.status, 416);
    assert.equal(past.headers['content-range'], 'bytes */100000');
  });

  test('faults: 200 for a Range, chosen 416, expired address 410, no length', async () => {
    const path = new URL(url).pathname;
    await t.admin('POST', '/faults', { method: 'GET', path, action: 'ignoreRange', times: 1 });
    const a = await t.request('GET', url, { headers: { Range: 'bytes=10-' } });
    assert.equal(a.status, 200);
    assert.equal(a.body.length, 100000);
    await t.admin('POST', '/faults', { method: 'GET', path: '/objects/*', action: 'status', status: 416, times: 1 });
    assert.equal((await t.request('GET', url, { headers: { Range: 'bytes=10-' } })).status, 416);
    await t.admin('POST', '/faults', { path, action: 'expired', status: 410, times: 1 });
    assert.equal((await t.request('GET', url)).status, 410);
    await t.admin('POST', '/faults', { path, action: 'noLength', times: 1 });
    const c = await t.request('GET', url);
    assert.equal(c.headers['content-length'], undefined);
    assert.equal(c.headers['transfer-encoding'], 'chunked');
    assert.equal(c.body.length, 100000);
  });

  test('faults: reset mid-body, slow drip', async () => {
    const path = new URL(url).pathname;
    await t.admin('POST', '/faults', { path, action: 'reset', afterBytes: 5000, times: 1 });
    await assert.rejects(t.request('GET', url));
    await t.admin('POST', '/faults', { path, action: 'drip', chunkSize: 25000, intervalMs: 100, times: 1 });
    const t0 = Date.now();
    const d = await t.request('GET', url);
    assert.equal(d.body.length, 100000);
    assert.ok(Date.now() - t0 >= 280);
  });

  test('faults on part PUTs: missing ETag, stall until released', async () => {
    const data2 = randomBytes(2000);
    const init = await t.request('POST', '/v1/uploads/init', { token: tok, json: { clientRequestId: randomUUID(), name: 'f.bin', size: 2000, sha256: sha(data2) } });
    const pre = await t.request('POST', `/v1/uploads/${init.json.sessionId}/parts`, { token: tok, json: { partNumbers: [1] } });
    const purl = pre.json.parts[0].url;
    await t.admin('POST', '/faults', { method: 'PUT', path: '/objects/uploads/*', action: 'noEtag', times: 1 });
    const a = await t.request('PUT', purl, { body: data2 });
    assert.equal(a.status, 200);
    assert.equal(a.headers.etag, undefined);
    await t.admin('POST', '/faults', { method: 'PUT', path: '/objects/uploads/*', action: 'stall', times: 1 });
    let answered = false;
    const p = t.request('PUT', purl, { body: data2 }).then((r) => { answered = true; return r; });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(answered, false);
    await t.admin('POST', '/faults/release');
    const b = await p;
    assert.equal(b.status, 200);
    assert.match(b.headers.etag, /^"/);
    await t.admin('POST', '/faults', { method: 'PUT', path: '/objects/uploads/*', action: 'reset', times: 1 });
    await assert.rejects(t.request('PUT', purl, { body: data2 }));
  });
});
