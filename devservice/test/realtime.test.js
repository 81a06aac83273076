import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { io } from 'socket.io-client';
import { startTestService } from './helpers.js';

let t;
before(async () => { t = await startTestService(); });
after(async () => { await t.stop(); });

function connect(token, opts = {}) {
  return io(t.origin + '/files', {
    path: '/api/realtime', auth: { token }, ca: t.ca, reconnection: false, forceNew: true, ...opts,
  });
}

const once = (socket, event, ms = 5000) => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('timed out waiting for ' + event)), ms);
  socket.once(event, (...args) => { clearTimeout(timer); resolve(args); });
});

describe('realtime channel', () => {
  test('files:changed {kind: "files"} after a change of the user\'s files (websocket)', async () => {
    const { session } = await t.admin('POST', '/users', { seed: false });
    const s = connect(session.accessToken, { transports: ['websocket'] });
    await once(s, 'connect');
    const ev = once(s, 'files:changed');
    await t.request('POST', '/v1/files/folders', { token: session.accessToken, json: { name: 'New' } });
    const [payload] = await ev;
    assert.deepEqual(payload, { kind: 'files' });
    s.close();
  });

  test('long-polling works too, and the account kind is pushed', async () => {
    const { session, user } = await t.admin('POST', '/users', { seed: false });
    const s = connect(session.accessToken, { transports: ['polling'] });
    await once(s, 'connect');
    const ev = once(s, 'files:changed');
    await t.admin('POST', '/realtime', { action: 'push', userId: user.id, kind: 'account' });
    assert.deepEqual((await ev)[0], { kind: 'account' });
    s.close();
  });

  test('a missing or bad token is refused with "unauthorized"', async () => {
    const s = connect('');
    const [err] = await once(s, 'connect_error');
    assert.equal(err.message, 'unauthorized');
    s.close();
  });

  test('auth:expired when the token is revoked; the refreshed token reconnects', async () => {
    const { session } = await t.admin('POST', '/users', { seed: false });
    const s = connect(session.accessToken);
    await once(s, 'connect');
    const ev = once(s, 'auth:expired');
    await t.admin('POST', '/tokens/expire', { accessToken: session.accessToken });
    await ev;
    await once(s, 'disconnect');
    const s2 = connect(session.accessToken);
    assert.equal((await once(s2, 'connect_error'))[0].message, 'unauthorized');
    s2.close();
    const r = await t.request('POST', '/v1/auth/refresh', { json: { refreshToken: session.refreshToken } });
    const s3 = connect(r.json.accessToken);
    await once(s3, 'connect');
    s3.close();
  });

  test('auth:expired when the presented token runs out (short token lifetime)', async () => {
    await t.admin('POST', '/config', { accessTtl: 2 });
    const { session } = await t.admin('POST', '/users', { seed: false });
    await t.admin('POST', '/config', { accessTtl: 900 });
    assert.equal(session.expiresIn, 2);
    const s = connect(session.accessToken);
    await once(s, 'connect');
    await once(s, 'auth:expired', 5000);
    assert.equal((await t.request('GET', '/v1/auth/me', { token: session.accessToken })).status, 401);
    s.close();
  });

  test('refuse switch: another message, then normal again; polling only refuses WebSocket', async () => {
    const { session } = await t.admin('POST', '/users', { seed: false });
    await t.admin('POST', '/realtime', { action: 'refuse', message: 'server busy', times: 1 });
    const s = connect(session.accessToken);
    assert.equal((await once(s, 'connect_error'))[0].message, 'server busy');
    s.close();
    await t.admin('POST', '/realtime', { action: 'pollingOnly', on: true });
    const ws = connect(session.accessToken, { transports: ['websocket'] });
    await once(ws, 'connect_error');
    ws.close();
    const poll = connect(session.accessToken, { transports: ['polling'] });
    await once(poll, 'connect');
    poll.close();
    await t.admin('POST', '/realtime', { action: 'restore' });
  });

  test('outage: sockets dropped and new connections refused until restored', async () => {
    const { session } = await t.admin('POST', '/users', { seed: false });
    const s = connect(session.accessToken);
    await once(s, 'connect');
    const gone = once(s, 'disconnect');
    await t.admin('POST', '/realtime', { action: 'outage' });
    await gone;
    const s2 = connect(session.accessToken);
    await once(s2, 'connect_error');
    s2.close();
    await t.admin('POST', '/realtime', { action: 'restore' });
    const s3 = connect(session.accessToken);
    await once(s3, 'connect');
    s3.close();
  });
});
