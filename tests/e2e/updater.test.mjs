// The updater commands through the real program's bridge against updates that
// the development service publishes and signs with its committed test key.
// Releases are published under an edition of this test's own, so programs of
// other tests that share the service are never offered them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomInt, randomUUID } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempHome, loadMs } from './support/driver.mjs';
import { admin, apiBase, withProgram } from './support/devservice.mjs';
import { until } from './support/wait.mjs';
import { programPid, running } from './support/procfs.mjs';
import { openWithStoredSession } from './support/storedSession.mjs';

// The service's own update key, made fresh for this run.
const { publicKeyBase64: publicKey } = await admin('GET', '/__dev/updates/public-key');
const edition = `e2e-${randomUUID().slice(0, 8)}`;
const serial = randomInt(1_000_000, 10_000_000);

function programEnv() {
  return { ...tempHome(), HARBELLE_DEV_UPDATER_PUBKEY: publicKey };
}

// A harmless installer: records its arguments and ends.
const installer = (marker) => Buffer.from(`#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}'\n`);

// Calls check_update and friends from the page, collecting "updater-state".
const checkInPage = `
  const events = [];
  // Records travel back as JSON text: the WebDriver answer does not keep key order.
  window.__HARBELLE_SHELL__.on('updater-state', (e) => events.push(JSON.stringify(e.payload)));
  const call = async (cmd, args) => {
    const r = await fetch('ipc://localhost/' + cmd, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args ?? {}) });
    return { ok: r.ok, text: await r.text() };
  };
  // Events travel apart from the answers: waits until the last one is the state \`answer\` holds.
  const settle = async (answer) => {
    const want = JSON.stringify(JSON.parse(answer.text));
    for (const end = Date.now() + 20000; events.at(-1) !== want && Date.now() < end; ) await new Promise((r) => setTimeout(r, 20));
  };`;

// The landing page's update gate installs any ready update at once, and the
// program's own automatic check runs at start: the calls below are made from
// the signed-in workspace once that check has ended.
async function inWorkspace(s) {
  const { session } = await admin('POST', '/__dev/users', { seed: false });
  await openWithStoredSession(s, session);
  await s.waitFor(`document.querySelector('[data-hb-workspace]') !== null`, loadMs);
  await s.waitFor(`fetch('ipc://localhost/update_state', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
    .then((r) => r.json()).then((st) => { window.__updaterPhase = st.phase; }) && window.__updaterPhase !== undefined && window.__updaterPhase !== 'checking'`, 20000);
}

// Parses what checkInPage sent back: answers {ok, text} and lists of event texts.
function parsed(r) {
  return Object.fromEntries(Object.entries(r).map(([k, v]) => [k,
    Array.isArray(v) ? v.map((e) => JSON.parse(e)) : v && typeof v.text === 'string' ? { ok: v.ok, value: JSON.parse(v.text) } : v]));
}

test('a signed update is found, downloaded and verified, skipped, found again and installed', async () => {
  const env = programEnv();
  const version = `0.5.${serial}`;
  const marker = join(env.HOME, 'installer-ran.txt');
  await admin('POST', '/__dev/updates', {
    version, packageBase64: installer(marker).toString('base64'), sign: true, platform: 'linux-x86_64', edition, notes: 'e2e',
  });

  await withProgram(async (s) => {
    await inWorkspace(s);
    const r = await s.run(`${checkInPage}
      const [apiBase, edition] = arguments;
      const first = await call('check_update', { apiBase, edition });
      const state = await call('update_state');
      await settle(state);
      const firstEvents = events.splice(0);
      const skipped = await call('skip_update', { version: JSON.parse(first.text).version });
      const afterSkip = await call('update_state');
      await settle(afterSkip);
      const skipEvents = events.splice(0);
      const again = await call('check_update', { apiBase, edition });
      await settle(again);
      done({ first, state, firstEvents, skipped, afterSkip, skipEvents, again, againEvents: events.splice(0) });`, apiBase, edition).then(parsed);

    assert.ok(!r.__error, r.__error);
    const fallbackUrl = `${apiBase}/app/download?edition=${edition}&platform=linux-x86_64`;
    const ready = { phase: 'readyToInstall', version, mandatory: false, progress: null, error: null, fallbackUrl };
    assert.deepEqual(r.first, { ok: true, value: ready });
    assert.deepEqual(Object.keys(r.first.value), ['phase', 'version', 'mandatory', 'progress', 'error', 'fallbackUrl']);
    assert.deepEqual(r.state, r.first);
    const phases = r.firstEvents.map((e) => e.phase);
    assert.equal(phases[0], 'checking');
    assert.ok(phases.includes('downloading'), phases.join());
    assert.deepEqual(r.firstEvents.at(-1), ready);
    assert.ok(r.firstEvents.filter((e) => e.phase === 'downloading').some((e) => e.progress === 100), JSON.stringify(r.firstEvents));

    assert.deepEqual(r.skipped, { ok: true, value: null });
    assert.equal(r.afterSkip.value.phase, 'idle');
    assert.equal(r.afterSkip.value.version, null);
    assert.equal(r.afterSkip.value.fallbackUrl, fallbackUrl);
    assert.deepEqual(r.skipEvents.map((e) => e.phase), ['idle']);

    // A manual check forgets the skipped version; the verified package comes from the cache.
    assert.deepEqual(r.again, { ok: true, value: ready });
    assert.equal(r.againEvents.some((e) => e.phase === 'downloading'), false, JSON.stringify(r.againEvents));

    // The installer runs with its passive argument and the program ends.
    const pid = programPid(s);
    assert.ok(pid, 'program process not found');
    s.run(`fetch('ipc://localhost/install_pending_update', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ apiBase: arguments[0], edition: arguments[1] }) }).then(() => done(null), () => done(null));`, apiBase, edition).catch(() => {});
    await until(() => !running(pid) && existsSync(marker), { what: 'the installer to run and the program to end' }).catch(() => {});
    assert.equal(running(pid), false, 'the program did not end after starting the installer');
    assert.equal(readFileSync(marker, 'utf8'), '--passive\n');
  }, env);

  const { reports } = await admin('GET', '/__dev/updates');
  const ours = reports.filter((x) => x.body?.edition === edition);
  assert.deepEqual(ours.map((x) => [x.body.stage, x.body.ok, x.body.targetVersion]), [['download', true, version], ['install', true, version]]);
});

test('a package whose signature does not verify ends in fallback with one verify report', async () => {
  const version = `0.6.${serial}`;
  // A real signature of the test key, but of other bytes.
  const other = await admin('POST', '/__dev/updates', {
    version: `0.6.${serial + 1}`, packageBase64: Buffer.from('other bytes').toString('base64'), sign: true, edition: `${edition}-unused`,
  });
  await admin('POST', '/__dev/updates', {
    version, packageBase64: Buffer.from('#!/bin/sh\nexit 0\n').toString('base64'), signature: other.signature, platform: 'linux-x86_64', edition,
  });

  await withProgram(async (s) => {
    await inWorkspace(s);
    const r = await s.run(`${checkInPage}
      const [apiBase, edition] = arguments;
      const checked = await call('check_update', { apiBase, edition });
      await settle(checked);
      done({ checked, events, state: await call('update_state') });`, apiBase, edition).then(parsed);
    assert.equal(r.checked.ok, true, JSON.stringify(r.checked));
    assert.deepEqual(r.checked.value, {
      phase: 'fallback', version, mandatory: false, progress: null, error: '更新包校验失败',
      fallbackUrl: `${apiBase}/app/download?edition=${edition}&platform=linux-x86_64`,
    });
    assert.deepEqual(r.state.value, r.checked.value);
    assert.deepEqual(r.events.at(-1), r.checked.value);
    assert.equal(r.events.some((e) => e.phase === 'readyToInstall'), false);
  }, programEnv());

  const { reports } = await admin('GET', '/__dev/updates');
  const ours = reports.filter((x) => x.body?.edition === edition && x.body.targetVersion === version);
  assert.equal(ours.length, 1, JSON.stringify(ours));
  assert.equal(ours[0].body.stage, 'verify');
  assert.equal(ours[0].body.ok, false);
  assert.match(ours[0].body.error, /signature/i);
});
