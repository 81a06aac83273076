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

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`starts on port 0, prints READY, answers, exits 0 on ${signal}`, async () => {
    const data = mkdtempSync(join(tmpdir(), 'devservice-main-'));
    const child = spawn(process.execPath, [main, '--data', data, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const ready = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no READY line: ' + out)), 20000);
      child.stdout.on('data', (c) => {
        out += c;
        const m = /DEVSERVICE READY (https:\/\/127\.0\.0\.1:(\d+)) ca=(\S+)/.exec(out);
        if (m) { clearTimeout(timer); resolve({ origin: m[1], port: Number(m[2]), ca: m[3] }); }
      });
      child.on('exit', (code) => reject(new Error('exited ' + code + ': ' + out)));
    });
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
