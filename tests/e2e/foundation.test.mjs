// The real program under Xvfb, driven through WebKitWebDriver.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createHash, randomBytes } from 'node:crypto';
import { Session, tempHome, invokeInPage, bridgeCallInPage, binary, loadMs, withSession } from './support/driver.mjs';

const sha256 = (b) => createHash('sha256').update(b).digest('hex');


test('boot screen, bridge answers and errors, capability check, page policy', async () => {
  const env = tempHome();
  await withSession(env, async (s) => {
    assert.match(await s.eval('location.href'), /^harbelle:\/\/localhost\/index\.html(#.*)?$/);
    assert.equal(await s.eval('typeof window.__HARBELLE_SHELL__'), 'object');
    const served = await s.run(`done(await (await fetch('/index.html')).text());`);
    assert.match(served, /id="boot"/);
    // The boot screen as it paints before any script runs: the served page,
    // written again without its scripts.
    const boot = await s.run(`
      const html = (await (await fetch('/index.html')).text()).replace(/<script[\\s\\S]*?<\\/script>/g, '');
      document.open(); document.write(html); document.close();
      const mark = document.querySelector('#boot img.mark');
      if (mark && !mark.complete) await new Promise((r) => { mark.onload = r; mark.onerror = r; });
      const el = document.getElementById('boot');
      done({ role: el && el.getAttribute('role'), logo: document.querySelector('#boot img.mark').naturalWidth > 0,
             name: document.querySelector('#boot .name').textContent,
             background: getComputedStyle(el).backgroundColor });`);
    assert.deepEqual(boot, { role: 'status', logo: true, name: 'Talvenor.Harbelle', background: 'rgb(13, 9, 25)' });
    await s.screenshot('boot-screen');

    const results = await s.run(`${invokeInPage}
      const out = {};
      out.id = await invoke('device_id');
      out.upper = await invoke('Device_id');
      out.mistyped = await invoke('register_desktop_scheme', { scheme: 5 });
      out.badScheme = await invoke('register_desktop_scheme', { scheme: 'Bad' });
      out.version = await invoke('plugin:app|version');
      out.minimize = await invoke('plugin:window|minimize');
      out.setSize = await invoke('plugin:window|set_size', { width: 10, height: 10 });
      out.updater = await invoke('plugin:updater|check');
      done(out);`);
    assert.match(results.id.value, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(results.upper, { ok: false, error: '未找到命令：Device_id' });
    assert.equal(results.mistyped.ok, false);
    assert.match(results.mistyped.error, /register_desktop_scheme/);
    assert.match(results.mistyped.error, /scheme/);
    assert.deepEqual(results.badScheme, { ok: false, error: 'DESKTOP_SCHEME_INVALID' });
    assert.deepEqual(results.version, { ok: true, value: '0.4.0' });
    assert.deepEqual(results.minimize, { ok: true, value: null });
    assert.equal(results.setSize.ok, false);
    assert.equal(results.updater.ok, false);

    const policy = await s.run(`
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true';
      document.head.appendChild(script);
      const style = document.createElement('style');
      style.textContent = '#policy-probe { width: 123px }';
      document.head.appendChild(style);
      const probe = document.createElement('div');
      probe.id = 'policy-probe';
      document.body.appendChild(probe);
      // Violations are reported as tasks of their own: wait for the script's.
      for (const end = Date.now() + 20000; !violations.some((d) => d.startsWith('script-src')) && Date.now() < end; )
        await new Promise((r) => setTimeout(r, 20));
      done({ ran: window.__inlineRan === true, width: getComputedStyle(probe).width, violations });`);
    assert.equal(policy.ran, false);
    assert.equal(policy.width, '123px');
    assert.ok(policy.violations.some((d) => d.startsWith('script-src')), JSON.stringify(policy.violations));

    const raw = await s.run(`${invokeInPage}
      const path = ${JSON.stringify(join(env.HOME, 'bytes.bin'))};
      done(await invoke('read_file_bytes', { path, maxBytes: 1048576 }));`, undefined).catch((e) => ({ error: String(e) }));
    // read_file_bytes answers raw bytes; a missing file answers an error text.
    assert.ok(raw.ok === false || raw.isArrayBuffer === true, JSON.stringify(raw));
  });
  // The same identifier comes back on the next start.
  const first = await withSession(env, (s) => s.run(`${invokeInPage} done(await invoke('device_id'));`));
  const second = await withSession(env, (s) => s.run(`${invokeInPage} done(await invoke('device_id'));`));
  assert.equal(first.value, second.value);
});

test('byte answers arrive whole as ArrayBuffers, large ones with or without the page process extension', async () => {
  const env = tempHome();
  const files = { small: randomBytes(1000), large: randomBytes(3 * 1024 * 1024), other: randomBytes(2 * 1024 * 1024) };
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(env.HOME, name), bytes);
  // All at once, so that answers in flight together cannot be mixed up.
  const digests = async (s) => s.run(`${bridgeCallInPage}
    const digest = async (name) => {
      const r = await bridgeCall('read_file_bytes', { path: ${JSON.stringify(env.HOME)} + '/' + name, maxBytes: 4194304 });
      return r.buf instanceof ArrayBuffer ? [...new Uint8Array(await crypto.subtle.digest('SHA-256', r.buf))].map((b) => b.toString(16).padStart(2, '0')).join('') : r;
    };
    const names = ['small', 'large', 'other', 'large', 'other'];
    const got = await Promise.all(names.map(digest));
    const out = { extension: typeof __HARBELLE_TAKE_BYTES__ };
    names.forEach((name, i) => { out[name + i] = got[i]; });
    done(out);`);
  const expected = Object.fromEntries(['small', 'large', 'other', 'large', 'other'].map((name, i) => [name + i, sha256(files[name])]));
  assert.deepEqual(await withSession(env, digests), { extension: 'function', ...expected });

  // A program without its extension folder beside it streams them instead.
  const bare = join(env.HOME, 'bare');
  mkdirSync(bare);
  copyFileSync(binary, join(bare, 'harbelle'));
  chmodSync(join(bare, 'harbelle'), 0o755);
  assert.deepEqual(await withSession(env, digests, { program: join(bare, 'harbelle') }), { extension: 'undefined', ...expected });
});

// A start that ends before it takes its session (handed over to an instance
// still running in the same folders, or failed) would otherwise leave
// WebDriver's answer pending for ever.
test('a program that ends before its WebDriver session fails the start at once, with what it said', { timeout: loadMs }, async () => {
  const env = tempHome();
  const program = join(env.HOME, 'ends-early');
  writeFileSync(program, '#!/bin/sh\necho "handed over to the running instance" >&2\nsleep 2\n');
  chmodSync(program, 0o755);
  await assert.rejects(Session.start({ env, program }), /ended before its WebDriver session began[\s\S]*handed over to the running instance/);
});

// Runs the program to its end; a start that never ends fails the test saying so.
function runDirect(env) {
  const r = spawnSync(binary, [], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', GSETTINGS_BACKEND: 'memory', ...env },
    timeout: loadMs,
    encoding: 'utf8',
  });
  if (r.error?.code === 'ETIMEDOUT') throw new Error(`the program did not end within ${loadMs / 1000} s\n${r.stderr}`);
  return r;
}

test('a corrupt database ends start-up with the SQLite error and stays untouched', () => {
  const env = tempHome();
  const dir = join(env.XDG_DATA_HOME, 'com.orbelane.harbelle.cn');
  mkdirSync(dir, { recursive: true });
  const junk = randomBytes(8192);
  writeFileSync(join(dir, 'harbelle.db'), junk);
  const r = runDirect(env);
  assert.equal(r.signal, 'SIGABRT', r.stderr);
  assert.match(r.stderr, /fatal internal error/);
  assert.match(r.stderr, /file is not a database/);
  assert.deepEqual(readFileSync(join(dir, 'harbelle.db')), junk);
});

test('an unwritable data folder is a fatal start-up error', () => {
  const env = tempHome();
  writeFileSync(join(env.HOME, 'not-a-folder'), 'x');
  env.XDG_DATA_HOME = join(env.HOME, 'not-a-folder');
  const r = runDirect(env);
  assert.equal(r.signal, 'SIGABRT', r.stderr);
  assert.match(r.stderr, /无法创建应用数据目录/);
});
