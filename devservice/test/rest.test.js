import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startTestService } from './helpers.js';

let t;
before(async () => { t = await startTestService(); });
after(async () => { await t.stop(); });

async function newUser(extra = {}) {
  const { session } = await t.admin('POST', '/users', { nickname: 'Tester', ...extra });
  return session;
}

describe('system and conventions', () => {
  test('health answers the cn edition without a token, and with the edition switch', async () => {
    const r = await t.request('GET', '/v1/health');
    assert.equal(r.status, 200);
    assert.equal(r.json.edition, 'cn');
    await t.admin('POST', '/config', { edition: 'global' });
    assert.equal((await t.request('GET', '/v1/health')).json.edition, 'global');
    await t.admin('POST', '/config', { edition: 'cn' });
  });

  test('CORS: preflight and headers on errors', async () => {
    const pre = await t.request('OPTIONS', '/v1/files', {
      headers: { Origin: 'harbelle://localhost', 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'authorization' },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers['access-control-allow-origin'], 'harbelle://localhost');
    assert.match(pre.headers['access-control-allow-methods'], /PATCH/);
    assert.match(pre.headers['access-control-allow-headers'], /Authorization/);
    const e = await t.request('GET', '/v1/files', { headers: { Origin: 'harbelle://localhost' } });
    assert.equal(e.status, 401);
    assert.equal(e.headers['access-control-allow-origin'], 'harbelle://localhost');
    assert.match(e.headers['access-control-expose-headers'], /ETag/);
  });

  test('401 without or with a bad token, with the error body shape', async () => {
    const r = await t.request('GET', '/v1/files/usage', { token: 'x.y.z' });
    assert.equal(r.status, 401);
    assert.equal(typeof r.json.message, 'string');
    assert.equal(r.json.code, 'UNAUTHORIZED');
  });

  test('unknown path answers 404 JSON', async () => {
    const r = await t.request('GET', '/v1/nothing-here');
    assert.equal(r.status, 404);
    assert.equal(r.json.code, 'NOT_FOUND');
  });

  test('the probe answers 204 without a bearer', async () => {
    assert.equal((await t.request('GET', '/v1/__connectivity_probe__')).status, 204);
  });
});

describe('authentication', () => {
  test('the access token is a JWT with sub; /auth/me answers the user', async () => {
    const s = await newUser({ nickname: 'Alice' });
    const payload = JSON.parse(Buffer.from(s.accessToken.split('.')[1], 'base64url').toString());
    assert.equal(payload.sub, s.user.id);
    assert.equal(typeof s.expiresIn, 'number');
    const me = await t.request('GET', '/v1/auth/me', { token: s.accessToken });
    assert.equal(me.status, 200);
    assert.deepEqual(me.json, { id: s.user.id, nickname: 'Alice', email: s.user.email });
  });

  test('refresh rotates the pair; the old refresh token and a bad one answer 401', async () => {
    const s = await newUser();
    const r1 = await t.request('POST', '/v1/auth/refresh', { json: { refreshToken: s.refreshToken } });
    assert.equal(r1.status, 200);
    assert.ok(r1.json.accessToken && r1.json.refreshToken && typeof r1.json.expiresIn === 'number');
    assert.notEqual(r1.json.refreshToken, s.refreshToken);
    const again = await t.request('POST', '/v1/auth/refresh', { json: { refreshToken: s.refreshToken } });
    assert.equal(again.status, 401);
    const bad = await t.request('POST', '/v1/auth/refresh', { json: { refreshToken: 'nope' } });
    assert.equal(bad.status, 401);
    const none = await t.request('POST', '/v1/auth/refresh', { json: {} });
    assert.equal(none.status, 401);
    const me = await t.request('GET', '/v1/auth/me', { token: r1.json.accessToken });
    assert.equal(me.status, 200);
  });

  test('expire switch: 401 for the current access token, refresh still works', async () => {
    const s = await newUser();
    await t.admin('POST', '/tokens/expire', { accessToken: s.accessToken });
    assert.equal((await t.request('GET', '/v1/files/usage', { token: s.accessToken })).status, 401);
    const r = await t.request('POST', '/v1/auth/refresh', { json: { refreshToken: s.refreshToken } });
    assert.equal(r.status, 200);
    assert.equal((await t.request('GET', '/v1/files/usage', { token: r.json.accessToken })).status, 200);
  });

  test('logout revokes the refresh token', async () => {
    const s = await newUser();
    const r = await t.request('POST', '/v1/auth/logout', { token: s.accessToken, json: { refreshToken: s.refreshToken } });
    assert.equal(r.status, 204);
    assert.equal((await t.request('POST', '/v1/auth/refresh', { json: { refreshToken: s.refreshToken } })).status, 401);
  });

  test('ticket exchange answers a session once', async () => {
    const { ticket } = await t.admin('POST', '/tickets', {});
    const r = await t.request('POST', '/v1/auth/oidc/ticket', { json: { ticket } });
    assert.equal(r.status, 200);
    assert.equal(r.json.user.id, 'u_demo');
    const r2 = await t.request('POST', '/v1/auth/oidc/ticket', { json: { ticket } });
    assert.equal(r2.status, 400);
    assert.equal(r2.json.code, 'SSO_TICKET_INVALID');
  });
});

describe('files', () => {
  test('tree, rename, move, recycle bin, restore and purge', async () => {
    const s = await newUser({ seed: false });
    const tok = s.accessToken;
    const mk = async (name, parentId) => (await t.request('POST', '/v1/files/folders', { token: tok, json: parentId ? { name, parentId } : { name } })).json;
    const a = await mk('A');
    const b = await mk('B', a.id);
    const c = await mk('C');
    assert.equal(b.path, '/A/B');
    assert.equal(b.parentId, a.id);
    assert.equal(a.size, '0');
    assert.equal((await mk('A')).id, a.id, 'createFolder returns the existing folder of that name');
    const { node: file } = await t.admin('POST', `/users/${s.user.id}/files`, { parentId: b.id, name: 'hello.txt', text: 'hello world' })
      .then((n) => ({ node: n }));
    assert.equal(file.size, '11');
    assert.equal(file.mimeType, 'text/plain');

    // browse with form-encoded query
    const root = await t.request('GET', '/v1/files?skip=0&take=50&sort=name&order=asc&foldersFirst=true', { token: tok });
    assert.equal(root.status, 200);
    assert.deepEqual(root.json.items.map((n) => n.name), ['A', 'C']);
    assert.equal(root.json.total, 2);
    assert.equal(root.json.nextCursor, undefined);

    // rename
    const rn = await t.request('PATCH', `/v1/files/${c.id}`, { token: tok, json: { name: 'C renamed' } });
    assert.equal(rn.json.name, 'C renamed');

    // move into itself refused; move B to the root; moveMany with one failure
    const self = await t.request('POST', `/v1/files/${a.id}/move`, { token: tok, json: { parentId: b.id } });
    assert.equal(self.status, 400);
    const mv = await t.request('POST', `/v1/files/${b.id}/move`, { token: tok, json: { parentId: null } });
    assert.equal(mv.status, 200);
    assert.equal(mv.json.path, '/B');
    const many = await t.request('POST', '/v1/files/move', { token: tok, json: { ids: [b.id, c.id, 'n_missing'], parentId: a.id } });
    assert.equal(many.json.moved, 2);
    assert.equal(many.json.items.length, 3);
    assert.equal(many.json.items[2].ok, false);
    assert.equal(typeof many.json.items[2].error, 'string');

    // search: all of the user's nodes, cursor paging
    const s1 = await t.request('GET', '/v1/files?skip=0&take=1&q=+&match=contains&category=all&sort=name&order=asc', { token: tok });
    assert.equal(s1.json.total, 4);
    assert.ok(s1.json.nextCursor);
    const s2 = await t.request('GET', `/v1/files?skip=0&take=50&q=hello&match=prefix&category=document&cursor=${s1.json.nextCursor}&sort=name&order=asc`, { token: tok });
    assert.equal(s2.json.total, 1);
    const s3 = await t.request('GET', '/v1/files?skip=0&take=50&q=hello&match=prefix&category=document&sort=name&order=asc', { token: tok });
    assert.deepEqual(s3.json.items.map((n) => n.name), ['hello.txt']);
    assert.equal(s3.json.items[0].path, '/A/B/hello.txt');

    // delete a folder: it and its content go to the recycle bin; browsing it answers 404
    assert.equal((await t.request('DELETE', `/v1/files/${b.id}`, { token: tok })).status, 204);
    assert.equal((await t.request('GET', `/v1/files?skip=0&take=50&parentId=${b.id}`, { token: tok })).status, 404);
    const trash = await t.request('GET', '/v1/files/trash?skip=0&take=50', { token: tok });
    assert.equal(trash.json.total, 1);
    assert.equal(trash.json.items[0].id, b.id);
    assert.ok(trash.json.items[0].deletedAt);
    const used = await t.request('GET', '/v1/files/usage', { token: tok });
    assert.equal(used.json.usedBytes, '11', 'nodes in the recycle bin still count');

    // restore (no body, no content type)
    assert.equal((await t.request('POST', `/v1/files/${b.id}/restore`, { token: tok })).status, 204);
    const inB = await t.request('GET', `/v1/files?skip=0&take=50&parentId=${b.id}`, { token: tok });
    assert.deepEqual(inB.json.items.map((n) => n.name), ['hello.txt']);

    // purge: 200 JSON with affected and freedBytes
    await t.request('DELETE', `/v1/files/${a.id}`, { token: tok });
    const p = await t.request('DELETE', `/v1/files/trash/${a.id}`, { token: tok });
    assert.equal(p.status, 200);
    assert.deepEqual(p.json, { affected: 4, freedBytes: '11' });
    const u2 = await t.request('GET', '/v1/files/usage', { token: tok });
    assert.equal(u2.json.usedBytes, '0');
    assert.equal(u2.json.freeBytes, u2.json.quotaBytes);

    // purge all
    const d = await mk('D');
    await t.request('DELETE', `/v1/files/${d.id}`, { token: tok });
    const all = await t.request('POST', '/v1/files/trash/purge', { token: tok, json: { all: true } });
    assert.deepEqual(all.json, { affected: 1, freedBytes: '0' });
  });

  test('protected folders cannot be renamed, moved or deleted', async () => {
    const s = await newUser();
    const root = await t.request('GET', '/v1/files?skip=0&take=50', { token: s.accessToken });
    const prot = root.json.items.find((n) => n.protectedRole);
    assert.ok(prot);
    assert.equal((await t.request('DELETE', `/v1/files/${prot.id}`, { token: s.accessToken })).status, 403);
    const r = await t.request('PATCH', `/v1/files/${prot.id}`, { token: s.accessToken, json: { name: 'x' } });
    assert.equal(r.status, 403);
    assert.equal(r.json.code, 'NODE_PROTECTED');
  });

  test('access and download addresses, preview lease, presign and record', async () => {
    const s = await newUser({ seed: false });
    const tok = s.accessToken;
    const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
    const n = await t.admin('POST', `/users/${s.user.id}/files`, { name: 'p.png', contentBase64: png.toString('base64') });
    assert.equal(n.mimeType, 'image/png');
    const acc = await t.request('GET', `/v1/files/${n.id}/access-url`, { token: tok });
    assert.equal(acc.json.expiresIn, 3600);
    assert.match(acc.json.url, /^https:\/\//);
    const got = await t.request('GET', acc.json.url);
    assert.equal(got.status, 200);
    assert.deepEqual(got.body, png);
    assert.equal(got.headers['content-type'], 'image/png');
    const dl = await t.request('GET', `/v1/files/${n.id}/download-url`, { token: tok });
    assert.equal(Object.keys(dl.json).join(), 'url');

    const l1 = await t.request('POST', `/v1/files/${n.id}/preview/lease`, { token: tok, json: { group: 'cloud' } });
    assert.equal(l1.json.acquired, true);
    const l2 = await t.request('POST', `/v1/files/${n.id}/preview/lease`, { token: tok, json: { group: 'cloud' } });
    assert.equal(l2.json.acquired, false);
    const pre = await t.request('POST', `/v1/files/${n.id}/preview/presign`, {
      token: tok, json: { assets: [{ slot: 'list', contentType: 'image/webp', size: 3 }, { slot: 'preview', contentType: 'image/webp', size: 3 }] },
    });
    assert.deepEqual(pre.json.uploads.map((u) => u.slot), ['list', 'preview']);
    for (const u of pre.json.uploads) {
      const put = await t.request('PUT', u.url, { body: Buffer.from('abc'), headers: { 'Content-Type': 'image/webp' } });
      assert.equal(put.status, 200);
    }
    const [list, prev] = pre.json.uploads;
    const rec = { v: 1, status: 'ready', list: { key: list.key, width: 96, height: 96 }, preview: { key: prev.key, width: 400, height: 300 } };
    assert.equal((await t.request('PATCH', `/v1/files/${n.id}/preview`, { token: tok, json: { preview: rec } })).status, 204);
    const rel = await t.request('DELETE', `/v1/files/${n.id}/preview/lease`, { token: tok, json: { group: 'cloud', token: l1.json.token } });
    assert.equal(rel.status, 204);
    assert.equal((await t.request('POST', `/v1/files/${n.id}/preview/lease`, { token: tok, json: { group: 'cloud' } })).json.acquired, true);
    const listing = await t.request('GET', '/v1/files?skip=0&take=50', { token: tok });
    const node = listing.json.items[0];
    assert.equal(node.preview.list.width, 96);
    assert.match(node.preview.list.url, /^https:\/\//);
    const thumb = await t.request('GET', node.preview.list.url);
    assert.equal(thumb.headers['content-type'], 'image/webp');
    assert.equal(thumb.text, 'abc');
  });
});

describe('shares', () => {
  test('create, current, active, list with counts, copy and revoke', async () => {
    const s = await newUser({ seed: false });
    const tok = s.accessToken;
    const f = await t.admin('POST', `/users/${s.user.id}/files`, { name: 'doc.pdf', text: '%PDF-1.4' });
    const folder = (await t.request('POST', '/v1/files/folders', { token: tok, json: { name: 'Shared' } })).json;
    const bad = await t.request('POST', '/v1/shares', { token: tok, json: { nodeId: f.id, password: '12ab', expiresAt: null, allowDownload: true } });
    assert.equal(bad.status, 400);
    const s1 = await t.request('POST', '/v1/shares', { token: tok, json: { nodeId: f.id, password: '123456', expiresAt: null, allowDownload: true } });
    assert.equal(s1.status, 200);
    assert.equal(s1.json.status, 'ACTIVE');
    assert.equal(s1.json.password, '123456');
    assert.equal(s1.json.hasPassword, true);
    assert.equal(s1.json.file.id, f.id);
    assert.equal(s1.json.rootType, 'FILE');
    const future = new Date(Date.now() + 3600e3).toISOString();
    const s2 = await t.request('POST', '/v1/shares', { token: tok, json: { nodeId: folder.id, password: null, startsAt: future, expiresAt: null, allowDownload: false } });
    assert.equal(s2.json.status, 'PENDING');
    const past = new Date(Date.now() - 1000).toISOString();
    const s3 = await t.request('POST', '/v1/shares', { token: tok, json: { nodeId: folder.id, password: null, expiresAt: past, allowDownload: true } });
    assert.equal(s3.json.status, 'EXPIRED');

    const cur = await t.request('POST', '/v1/shares/current', { token: tok, json: { nodeIds: [f.id, folder.id] } });
    assert.deepEqual(cur.json.items.map((x) => x.id).sort(), [s1.json.id, s2.json.id].sort());
    assert.equal(cur.json.items.find((x) => x.id === s1.json.id).password, undefined);

    const act = await t.request('GET', `/v1/shares/node/${f.id}/active`, { token: tok });
    assert.equal(act.json.items[0].password, '123456');

    const list = await t.request('GET', '/v1/shares?skip=0&take=50&status=ACTIVE', { token: tok });
    assert.equal(list.json.total, 1);
    assert.deepEqual(list.json.counts, { ALL: 3, PENDING: 1, ACTIVE: 1, EXPIRED: 1, REVOKED: 0, BLOCKED: 0, SOURCE_MISSING: 0 });
    assert.equal(list.json.items[0].password, undefined);

    assert.deepEqual((await t.request('GET', `/v1/shares/${s1.json.id}/copy`, { token: tok })).json, { password: '123456' });
    assert.equal((await t.request('DELETE', `/v1/shares/${s1.json.id}`, { token: tok })).status, 204);
    const got = await t.request('GET', `/v1/shares/${s1.json.id}`, { token: tok });
    assert.equal(got.json.status, 'REVOKED');
    assert.ok(got.json.revokedAt);

    await t.admin('POST', `/shares/${s2.json.id}`, { legacyPassword: true });
    assert.deepEqual((await t.request('GET', `/v1/shares/${s2.json.id}/copy`, { token: tok })).json, { password: null });
  });
});

describe('connectivity, telemetry, updates', () => {
  test('targets carry probe addresses on the store', async () => {
    const s = await newUser({ seed: false });
    const r = await t.request('GET', '/v1/connectivity/targets', { token: s.accessToken });
    assert.equal(r.json.presignExpiresIn, 3600);
    const up = r.json.targets.find((x) => x.id === 'upload');
    const down = r.json.targets.find((x) => x.id === 'download');
    assert.equal((await t.request('GET', up.rttUrl)).status, 204);
    const d = await t.request('GET', down.downloadUrl);
    assert.equal(d.status, 200);
    assert.ok(d.body.length >= 262144);
    const u = await t.request('PUT', up.uploadUrl, { body: Buffer.alloc(262144) });
    assert.equal(u.status, 200);
    assert.deepEqual((await t.admin('GET', '/probe-uploads')).bytes.at(-1), 262144);
  });

  test('telemetry intake keeps the events', async () => {
    const r = await t.request('POST', '/v1/telemetry/errors', { json: { events: [{ at: new Date().toISOString(), message: 'x', stack: 's'.repeat(8000) }] } });
    assert.equal(r.status, 204);
    const { batches } = await t.admin('GET', '/telemetry');
    assert.equal(batches.at(-1).events[0].message, 'x');
  });

  test('update manifest: 204 without a newer release, a manifest and the package with one; reports kept', async () => {
    const q = '/v1/app/update?edition=cn&platform=linux-x86_64&current=0.4.0&deviceId=d1';
    assert.equal((await t.request('GET', q, { headers: { Accept: 'application/json' } })).status, 204);
    const pkg = Buffer.from('package bytes');
    await t.admin('POST', '/updates', { version: '0.5.0', notes: 'new', mandatory: true, signature: 'c2lnbmF0dXJl', packageBase64: pkg.toString('base64') });
    const m = await t.request('GET', q, { headers: { Accept: 'application/json' } });
    assert.equal(m.status, 200);
    assert.equal(m.json.version, '0.5.0');
    assert.equal(m.json.mandatory, true);
    assert.equal(m.json.signature, 'c2lnbmF0dXJl');
    const p = await t.request('GET', m.json.url, { headers: { Accept: 'application/octet-stream' } });
    assert.deepEqual(p.body, pkg);
    assert.equal(p.headers['content-length'], String(pkg.length));
    assert.equal((await t.request('GET', q.replace('0.4.0', '0.5.0'))).status, 204);
    const rep = { deviceId: 'd1', edition: 'cn', error: null, fromVersion: '0.4.0', installMethod: 'upgrade', ok: true, platform: 'linux-x86_64', stage: 'download', targetVersion: '0.5.0' };
    assert.equal((await t.request('POST', '/v1/app/update/report', { json: rep })).status, 204);
    const { reports } = await t.admin('GET', '/updates');
    assert.equal(reports.at(-1).raw, JSON.stringify(rep));
    await t.admin('DELETE', '/updates');
  });

  test('a release for one device is offered to that device only', async () => {
    const q = '/v1/app/update?edition=cn&platform=linux-x86_64&current=0.4.0&deviceId=';
    await t.admin('POST', '/updates', { version: '0.7.0', signature: 'c2ln', packageBase64: 'eA==', deviceId: 'mine' });
    assert.equal((await t.request('GET', `${q}mine`)).json.version, '0.7.0');
    assert.equal((await t.request('GET', `${q}other`)).status, 204);
    await t.admin('DELETE', '/updates');
  });
});

describe('signed update packages', () => {
  test('the update key is made with the data folder, kept there and published', async () => {
    const { mkdtempSync, readFileSync, statSync, rmSync } = await import('node:fs');
    const { tmpdir } = await import('node:os');
    const { join } = await import('node:path');
    const { updateKeyIn, publicKeyText } = await import('../src/minisign.js');
    const { publicKeyText: published } = await t.admin('GET', '/updates/public-key');
    assert.equal(readFileSync(join(t.svc.dataDir, 'update-key.pub'), 'utf8'), published);
    const d = mkdtempSync(join(tmpdir(), 'update-key-'));
    try {
      const made = updateKeyIn(d);
      assert.equal(statSync(join(d, 'update-key.json')).mode & 0o777, 0o600);
      assert.equal(readFileSync(join(d, 'update-key.pub'), 'utf8'), publicKeyText(made));
      assert.deepEqual(updateKeyIn(d), made, 'read back, not made again');
      assert.notEqual(publicKeyText(made), published, 'each folder has a key of its own');
    } finally {
      rmSync(d, { recursive: true, force: true });
    }
  });

  test('sign: true signs with the service key; minisign verifies when it is installed', async () => {
    const pkg = Buffer.from('signed package ' + Date.now());
    const r = await t.admin('POST', '/updates', { version: '9.0.0', packageBase64: pkg.toString('base64'), sign: true });
    const sigText = Buffer.from(r.signature, 'base64').toString('utf8');
    assert.match(sigText, /^untrusted comment: .*\n[A-Za-z0-9+/=]+\ntrusted comment: .*\n[A-Za-z0-9+/=]+\n$/);
    const { publicKeyText: pub, publicKeyBase64 } = await t.admin('GET', '/updates/public-key');
    assert.equal(Buffer.from(publicKeyBase64, 'base64').toString(), pub);
    const { execFileSync } = await import('node:child_process');
    const { mkdtempSync, writeFileSync, existsSync, rmSync } = await import('node:fs');
    const { tmpdir } = await import('node:os');
    const { join } = await import('node:path');
    if (existsSync('/usr/bin/minisign')) {
      const d = mkdtempSync(join(tmpdir(), 'minisign-'));
      writeFileSync(join(d, 'pkg'), pkg);
      writeFileSync(join(d, 'pkg.minisig'), sigText);
      writeFileSync(join(d, 'key.pub'), pub);
      execFileSync('minisign', ['-Vm', join(d, 'pkg'), '-p', join(d, 'key.pub')], { stdio: 'pipe' });
      // a key made by minisign itself (unencrypted), legacy algorithm
      execFileSync('minisign', ['-G', '-W', '-p', join(d, 'own.pub'), '-s', join(d, 'own.sec')], { stdio: 'pipe' });
      const r2 = await t.admin('POST', '/updates', { version: '9.0.1', packageBase64: pkg.toString('base64'), sign: { secretKeyFile: join(d, 'own.sec'), prehashed: false } });
      writeFileSync(join(d, 'pkg.minisig'), Buffer.from(r2.signature, 'base64'));
      execFileSync('minisign', ['-Vm', join(d, 'pkg'), '-p', join(d, 'own.pub')], { stdio: 'pipe' });
      rmSync(d, { recursive: true, force: true });
    }
    await t.admin('DELETE', '/updates');
  });
});

describe('fault switches on REST', () => {
  test('a rule with a query matches only requests with those parameters', async () => {
    await t.admin('POST', '/faults', { path: '/v1/app/update', query: { deviceId: 'slow-one' }, action: 'status', status: 418, times: 1 });
    assert.equal((await t.request('GET', '/v1/app/update?edition=cn&deviceId=other')).status, 204);
    assert.equal((await t.request('GET', '/v1/app/update?edition=cn&deviceId=slow-one')).status, 418);
  });

  test('chosen status with a message list, once', async () => {
    const s = await newUser({ seed: false });
    await t.admin('POST', '/faults', { method: 'GET', path: '/v1/files/usage', action: 'status', status: 503, body: { message: ['a', 'b'], code: 'X' }, times: 1 });
    const r = await t.request('GET', '/v1/files/usage', { token: s.accessToken });
    assert.equal(r.status, 503);
    assert.deepEqual(r.json, { message: ['a', 'b'], code: 'X' });
    assert.equal((await t.request('GET', '/v1/files/usage', { token: s.accessToken })).status, 200);
  });

  test('empty 2xx, delay, and a non-JSON body', async () => {
    const s = await newUser({ seed: false });
    await t.admin('POST', '/faults', { path: '/v1/auth/me', action: 'emptyBody', times: 1 });
    const e = await t.request('GET', '/v1/auth/me', { token: s.accessToken });
    assert.equal(e.status, 200);
    assert.equal(e.body.length, 0);
    await t.admin('POST', '/faults', { path: '/v1/auth/me', action: 'delay', ms: 300, times: 1 });
    const t0 = Date.now();
    assert.equal((await t.request('GET', '/v1/auth/me', { token: s.accessToken })).status, 200);
    assert.ok(Date.now() - t0 >= 280);
    await t.admin('POST', '/faults', { path: '/v1/auth/oidc/desktop', action: 'status', status: 500, body: '<html>oops</html>', times: 1 });
    const h = await t.request('POST', '/v1/auth/oidc/desktop', { json: {} });
    assert.equal(h.status, 500);
    assert.equal(h.text, '<html>oops</html>');
  });

  test('drop closes the connection without an answer', async () => {
    await t.admin('POST', '/faults', { path: '/v1/auth/refresh', action: 'drop', times: 1 });
    await assert.rejects(t.request('POST', '/v1/auth/refresh', { json: { refreshToken: 'x' } }));
  });

  test('quota shapes: a chosen record with values above 2^53', async () => {
    const s = await newUser({ seed: false });
    const quota = { quotaBytes: '0', usedBytes: '18014398509481984', reservedBytes: '0', freeBytes: '-5', organization: { name: 'Org', frozen: false, poolQuotaBytes: '10', poolUsedBytes: '2', poolOverBytes: '0', myPoolBytes: '1' } };
    await t.admin('PATCH', `/users/${s.user.id}`, { quota });
    assert.deepEqual((await t.request('GET', '/v1/files/usage', { token: s.accessToken })).json, quota);
  });
});
