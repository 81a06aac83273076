// The command line: one command starts the service, prints the READY line with
// the CA path, and exits cleanly on SIGTERM.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { makeClient } from './helpers.js';
import { readFileSync } from 'node:fs';

const main = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'main.js');

function start(data, extra = []) {
  const child = spawn(process.execPath, [main, '--data', data, '--port', '0', ...extra], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const ready = new Promise((resolve, reject) => {
    // Only a guard against a hang: a loaded machine may take many seconds to make the keys.
    const timer = setTimeout(() => reject(new Error('no READY line: ' + out)), 120000);
    child.stdout.on('data', (c) => {
      out += c;
      const m = /DEVSERVICE READY (https:\/\/127\.0\.0\.1:(\d+)) ca=(\S+)/.exec(out);
      if (m) { clearTimeout(timer); resolve({ origin: m[1], port: Number(m[2]), ca: m[3] }); }
    });
    child.on('exit', (code) => reject(new Error('exited ' + code + ': ' + out)));
  });
  const stop = () => {
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    child.kill('SIGTERM');
    return exited;
  };
  return { child, ready, stop };
}

test('--persist keeps users, files, objects and refresh tokens across a restart', async () => {
  const data = mkdtempSync(join(tmpdir(), 'devservice-persist-'));
  const a = start(data, ['--persist', '--quiet']);
  const ra = await a.ready;
  const ca = readFileSync(ra.ca);
  const c1 = makeClient(ra.origin, ca);
  const { session, user } = (await c1.request('POST', '/__dev/users', { json: { nickname: 'Persisted', seed: false } })).json;
  const f = (await c1.request('POST', `/__dev/users/${user.id}/files`, { json: { name: 'keep.txt', text: 'kept bytes' } })).json;
  assert.equal(await a.stop(), 0);
  assert.ok(existsSync(join(data, 'state.json')));

  const b = start(data, ['--persist', '--quiet']);
  const rb = await b.ready;
  const c2 = makeClient(rb.origin, ca);
  const r = await c2.request('POST', '/v1/auth/refresh', { json: { refreshToken: session.refreshToken } });
  assert.equal(r.status, 200, r.text);
  const list = await c2.request('GET', '/v1/files?skip=0&take=50', { token: r.json.accessToken });
  assert.deepEqual(list.json.items.map((n) => n.id), [f.id]);
  const url = (await c2.request('GET', `/v1/files/${f.id}/download-url`, { token: r.json.accessToken })).json.url;
  assert.equal((await c2.request('GET', url)).text, 'kept bytes');
  assert.equal(await b.stop(), 0);
  rmSync(data, { recursive: true, force: true });
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`starts on port 0, prints READY, answers, exits 0 on ${signal}`, async () => {
    const data = mkdtempSync(join(tmpdir(), 'devservice-main-'));
    const { child, ready: started } = start(data);
    const ready = await started;
    assert.equal(ready.ca, join(data, 'ca.pem'));
    for (const f of ['ca.pem', 'server.pem', 'server-key.pem']) assert.ok(existsSync(join(data, f)), f);
    const c = makeClient(ready.origin, readFileSync(ready.ca));
    const h = await c.request('GET', '/v1/health');
    assert.deepEqual(h.json.edition, 'cn');
    const exited = new Promise((resolve) => child.on('exit', (code, sig) => resolve({ code, sig })));
    child.kill(signal);
    const { code } = await exited;
    assert.equal(code, 0);
    rmSync(data, { recursive: true, force: true });
  });
}
