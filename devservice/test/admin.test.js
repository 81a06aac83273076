import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { io } from 'socket.io-client';
import { startTestService } from './helpers.js';

let t;
before(async () => { t = await startTestService(); });
after(async () => { await t.stop(); });

test('reset gives a fresh state; realtime still reports changes afterwards', async () => {
  const { session } = await t.admin('POST', '/users', { seed: false });
  await t.admin('POST', '/faults', { path: '/v1/health', action: 'status', status: 500 });
  await t.admin('POST', '/reset', {});
  assert.equal((await t.request('GET', '/v1/auth/me', { token: session.accessToken })).status, 401);
  assert.equal((await t.request('GET', '/v1/health')).status, 200);
  const { items } = await t.admin('GET', '/users');
  assert.deepEqual(items.map((u) => u.id), ['u_demo']);
  const demo = await t.admin('POST', '/users/u_demo/session');
  const s = io(t.origin + '/files', { path: '/api/realtime', auth: { token: demo.accessToken }, ca: t.ca, reconnection: false, forceNew: true, transports: ['websocket'] });
  await new Promise((r, j) => { s.once('connect', r); s.once('connect_error', j); });
  const ev = new Promise((r) => s.once('files:changed', r));
  await t.request('POST', '/v1/files/folders', { token: demo.accessToken, json: { name: 'After reset' } });
  assert.deepEqual(await ev, { kind: 'files' });
  s.close();
});

test('service down: connections refused for a while, then it listens again', async () => {
  await t.admin('POST', '/down', { ms: 600 });
  await new Promise((r) => setTimeout(r, 150));
  await assert.rejects(t.request('GET', '/v1/health'), (e) => e.code === 'ECONNREFUSED');
  await new Promise((r) => setTimeout(r, 800));
  assert.equal((await t.request('GET', '/v1/health')).status, 200);
});

test('the request log records method, path, query, headers and bodies', async () => {
  const { last } = await t.admin('GET', '/log');
  await t.request('POST', '/v1/telemetry/errors', { json: { events: [{ message: 'logged' }] } });
  const { items } = await t.admin('GET', `/log?since=${last}&path=/v1/telemetry/errors`);
  assert.equal(items.length, 1);
  assert.equal(items[0].method, 'POST');
  assert.equal(items[0].body.events[0].message, 'logged');
  assert.equal(items[0].headers['content-type'], 'application/json');
});

test('web app stand-in pages: legal pages, share links, download', async () => {
  for (const p of ['/terms', '/privacy', '/consumer', '/download']) {
    const r = await t.request('GET', p);
    assert.equal(r.status, 200, p);
    assert.match(r.headers['content-type'], /text\/html/);
  }
  const demo = await t.admin('POST', '/users/u_demo/session');
  const root = await t.request('GET', '/v1/files?skip=0&take=50', { token: demo.accessToken });
  const share = await t.request('POST', '/v1/shares', { token: demo.accessToken, json: { nodeId: root.json.items[0].id, password: null, expiresAt: null, allowDownload: true } });
  const page = await t.request('GET', '/shares/' + encodeURIComponent(share.json.token));
  assert.match(page.text, /ACTIVE/);
});
