// The signed-in frame in the real program: the workspace with its account card,
// quota bars and connection bar, the settings dialog with the account switch,
// the close flow with a tray host and a notification service on a private bus,
// the update banner against signed packages, and the landing page's update gate.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomInt } from 'node:crypto';
import { existsSync, readFileSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, tempHome, invokeInPage, loadMs } from './support/driver.mjs';
import { admin } from './support/devservice.mjs';
import { desktopBus } from './support/desktopBus.mjs';
import { withBrowserStandIn } from './support/browserStandIn.mjs';
import { programPid, running } from './support/procfs.mjs';
import { openWithStoredSession } from './support/storedSession.mjs';
import { until } from './support/wait.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The service makes its update signing key in its data folder; it publishes the public half.
const { publicKeyBase64: publicKey } = await admin('GET', '/__dev/updates/public-key');
const serial = randomInt(1_000_000, 10_000_000);
const GiB = 1024 ** 3;

async function click(s, css) {
  await s.waitFor(`document.querySelector(${JSON.stringify(css)}) !== null`);
  await s.click(css);
}

// Screenshots after the page painted its latest state.
async function shot(s, name) {
  await s.settle();
  await s.screenshot(name);
}

const text = (css) => `(document.querySelector(${JSON.stringify(css)})?.textContent.trim() ?? null)`;

async function user(nickname, quota) {
  const { user, session } = await admin('POST', '/__dev/users', { seed: false, nickname });
  if (quota) await admin('PATCH', `/__dev/users/${user.id}`, { quota });
  return { id: user.id, session };
}

// Signs the page in with a session answer, as a restored session after a
// restart more than a minute after the last probe round.
async function signIn(s, session) {
  // The landing page's own first round writes the gate; clear it only after that.
  await s.waitFor(`localStorage.getItem('hb-connectivity-gate') !== null`, loadMs);
  await openWithStoredSession(s, session, { storage: { 'hb-connectivity-gate': null } });
  await s.waitFor(`document.querySelector('[data-hb-workspace]') !== null`, loadMs).catch(async (e) => {
    const page = await s.eval(`location.hash + ' ' + document.body.innerHTML.slice(0, 1500)`).catch(() => '');
    throw new Error(`${e.message}\n${page}`);
  });
}

async function deviceId(s) {
  const r = await s.run(`${invokeInPage} done(await invoke('device_id'));`);
  assert.ok(r.ok, JSON.stringify(r));
  return r.value;
}

async function ended(pid, ms = 15000) {
  for (const end = Date.now() + ms; running(pid) && Date.now() < end; ) await sleep(100);
  return !running(pid);
}

const installer = (marker) => Buffer.from(`#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}'\n`).toString('base64');

async function publish(device, version, marker, mandatory = false) {
  await admin('POST', '/__dev/updates', {
    version, packageBase64: installer(marker), sign: true, platform: 'linux-x86_64', deviceId: device, mandatory, notes: 'e2e',
  });
}

test('workspace road: account, quota, connection, settings, account switch, close to tray, update banner', { timeout: 240000 }, async () => {
  const env = { ...tempHome(), HARBELLE_DEV_UPDATER_PUBKEY: publicKey };
  withBrowserStandIn(env);
  const desktop = await desktopBus(env);
  const personal = await user('Frame 个人', { quotaBytes: String(10 * GiB), usedBytes: String(8 * GiB), reservedBytes: '1048576', freeBytes: String(2 * GiB - 1048576), personalOverBytes: '0', organization: null });
  const member = await user('Frame 成员', {
    quotaBytes: '0', usedBytes: '0', reservedBytes: '0', freeBytes: '0', personalOverBytes: '0',
    organization: { name: 'Studio North', frozen: false, poolQuotaBytes: String(100 * GiB), poolUsedBytes: String(100 * GiB), poolOverBytes: '0', myPoolBytes: String(3 * GiB) },
  });
  const s = await Session.start({ env });
  try {
    await s.waitFor(`document.querySelector('[data-hb-home]') !== null`, loadMs);
    await signIn(s, personal.session);

    // The account card, the personal quota at 80% (amber) with its pending line, no pool card.
    await s.waitFor(`${text('[data-hb-user]')} === 'Frame 个人'`);
    await s.waitFor(`document.querySelector('[data-hb-quota-bar]')?.dataset.colour === 'amber'`);
    assert.equal(await s.eval(text('[data-hb-quota-text]')), '8.0 GB / 10.0 GB');
    assert.match(await s.eval(text('[data-hb-quota-pending]')), /1\.0 MB/);
    assert.equal(await s.eval(`document.querySelector('[data-hb-quota-pool]')`), null);
    assert.match(await s.eval('document.title'), /^Harbelle · /);
    assert.match(await s.eval(text('[data-hb-app-version]')), /^v\d+\.\d+\.\d+/);

    // The first probe round measures both channels. How good they are depends
    // on how busy the machine is (the API channel counts every REST request):
    // the faults further down set the levels the test checks.
    const measured = ['good', 'fair', 'poor'];
    await s.waitFor(`${JSON.stringify(measured)}.includes(document.querySelector('[data-hb-connection-bar]')?.dataset.apiLevel)
      && ${JSON.stringify(measured)}.includes(document.querySelector('[data-hb-connection-bar]').dataset.fileLevel)`, 20000).catch(async (e) => {
      await shot(s, 'frame-connection-failed');
      throw new Error(`${e.message}\n${await s.eval(text('[data-hb-connection-bar]'))}`);
    });
    await s.waitFor(`/\\d+s/.test(${text('[data-hb-probe-status]')})`);
    await shot(s, 'frame-workspace-1280');
    await click(s, '[data-hb-connection-expand]');
    await s.waitFor(`document.querySelectorAll('[data-hb-connection-target]').length === 2`);
    assert.match(await s.eval(text('[data-hb-connection-target="download"]')), /↓ \d/);
    await shot(s, 'frame-connection-details');
    await click(s, '[data-hb-connection-expand]');

    // Narrow (the program's window keeps at least 1280 px, so the same page is
    // shown 700 px wide in a frame): the sidebar hides, the compact header shows.
    await s.eval(`(() => {
      const frame = document.createElement('iframe');
      frame.id = 'narrow';
      frame.src = location.href;
      frame.style.cssText = 'position:fixed;left:0;top:0;width:700px;height:100vh;border:0;z-index:1000;background:#000';
      document.body.append(frame);
      return true;
    })()`);
    const inFrame = (expr) => `(() => { const d = document.getElementById('narrow')?.contentDocument; return !!d && (${expr}); })()`;
    await s.waitFor(inFrame(`d.querySelector('[data-hb-compact-header]') !== null && d.querySelector('[data-hb-user]')?.textContent === 'Frame 个人'`), 20000);
    assert.equal(await s.eval(inFrame(`getComputedStyle(d.querySelector('[data-hb-sidebar]')).display === 'none'
      && getComputedStyle(d.querySelector('[data-hb-compact-header]')).display !== 'none'`)), true);
    await s.eval(inFrame(`(d.querySelector('[data-hb-account-menu]').click(), true)`));
    await s.waitFor(inFrame(`d.querySelector('[data-hb-menu-nickname]')?.textContent.trim() === 'Frame 个人'`));
    await shot(s, 'frame-workspace-700');
    await s.eval(`(document.getElementById('narrow').remove(), true)`);

    // Settings: general tab with the close behaviour (nothing stored: "tray" shown), then the account switch.
    await click(s, '[data-hb-open-settings]');
    await s.waitFor(`document.querySelector('[data-hb-close-setting]')?.dataset.loaded === 'true'`);
    assert.equal(await s.eval(`document.querySelector('[data-hb-close-option="tray"]').getAttribute('aria-checked')`), 'true');
    await shot(s, 'frame-settings');
    await click(s, '[data-hb-settings-tab="account"]');
    await s.waitFor(`${text('[data-hb-settings-nickname]')} === 'Frame 个人'`);
    await admin('POST', '/__dev/oidc', { consentAccount: member.id });
    try {
      await click(s, '[data-hb-switch-account]');
      await s.waitFor(`document.querySelector('[data-hb-dialog-confirm]') !== null`);
      await click(s, '[data-hb-dialog-confirm]');
      await s.waitFor(`${text('[data-hb-settings-nickname]')} === 'Frame 成员'`, 60000);
      await s.waitFor(`document.querySelector('[data-hb-dialog-confirm]') === null`);
    } finally {
      await admin('POST', '/__dev/oidc', { consentAccount: null });
    }
    // The dialog stays open on the new account; the workspace follows it.
    assert.equal(await s.eval(`document.querySelector('[data-hb-settings]')?.dataset.tab`), 'account');
    await click(s, '[data-hb-settings-close]');
    await s.waitFor(`${text('[data-hb-user]')} === 'Frame 成员' && document.querySelector('[data-hb-quota-pool]') !== null`, 15000);
    assert.notEqual(await s.eval(`document.querySelector('[data-hb-quota-no-own]')`), null);
    assert.equal(await s.eval(`document.querySelector('[data-hb-pool-bar]').dataset.colour`), 'amber');
    assert.match(await s.eval(text('[data-hb-pool-text]')), /100 GB \/ 100 GB · .*3\.0 GB/);
    await shot(s, 'frame-workspace-organisation');

    // A slow route probe makes the file channel fair (one fast and one slow
    // sample so far); the manual check then waits out its cooldown. The API
    // channel also counts every REST request, so the store's probe path is the one slowed.
    const { id: slow } = await admin('POST', '/__dev/faults', { path: '/objects/__probe__/rtt', action: 'delay', ms: 600 });
    try {
      await s.waitFor(`!document.querySelector('[data-hb-probe-now]').disabled`);
      await click(s, '[data-hb-probe-now]');
      // Fair from the slow sample; poor when the machine is so busy that the fast one was slow too.
      await s.waitFor(`['fair', 'poor'].includes(document.querySelector('[data-hb-connection-bar]').dataset.fileLevel)`);
    } finally {
      await admin('DELETE', `/__dev/faults/${slow}`);
    }
    await s.waitFor(`document.querySelector('[data-hb-probe-now]').disabled && /2\\D+5\\d/.test(${text('[data-hb-probe-now]')})`);

    // Close: the choice dialog; "keep in tray" remembered hides the window and
    // tells of the 3 uploads that go on; the next close hides at once. The
    // uploads are real ones in the queue, held in their hash: large sparse files.
    const held = ['a', 'b', 'c'].map((name) => {
      const path = join(env.HOME, `held-${name}.bin`);
      writeFileSync(path, '');
      truncateSync(path, 1024 * GiB);
      return path;
    });
    await s.run(`window.__harbelleTransferProbe.submitPaths(arguments[0], null).catch(() => {}); done(true);`, held);
    await s.waitFor(`window.__harbelleTransferProbe.activeCount() === 3
      && window.__harbelleTransferProbe.uploads().every((row) => row.phase === 'hashing')`, 20000);
    await click(s, '[data-hb-win="close"]');
    await s.waitFor(`document.querySelector('[data-hb-close-dialog]') !== null`);
    assert.equal(await s.eval(`document.querySelector('[data-hb-close-remember]').checked`), true);
    await shot(s, 'frame-close-dialog');
    await click(s, '[data-hb-close-tray]');
    await s.waitFor(`document.visibilityState === 'hidden'`);
    const notice = await desktop.notifications.next((m) => m.summary);
    assert.deepEqual(notice, { app: 'Talvenor-Harbelle', summary: '苓泊已退到后台', body: '3 个上传任务将在后台继续，不会中断' });
    await desktop.clickTray('Open');
    await s.waitFor(`document.visibilityState === 'visible'`);
    await click(s, '[data-hb-transfer-cancel-all]');
    await click(s, '[data-hb-transfer-confirm-yes]');
    // Cancelled rows leave the queue, and with the last one the panel goes.
    await s.waitFor(`window.__harbelleTransferProbe.activeCount() === 0 && window.__harbelleTransferProbe.uploads().length === 0`);
    // Close requests within 250 ms of a hide are ignored on purpose (a double
    // click): close again until one is taken.
    await until(async () => {
      if (await s.eval(`document.visibilityState`) === 'visible') await click(s, '[data-hb-win="close"]').catch(() => {});
      return s.holdsWithin(`document.visibilityState === 'hidden'`, 1000);
    }, { what: 'the second close to hide the window' }).catch(async (e) => {
      await shot(s, 'frame-close-second');
      const pref = await s.run(`${invokeInPage} done(await invoke('close_preference'));`);
      throw new Error(`${e.message} ${JSON.stringify(pref)} dialog=${await s.eval(`document.querySelector('[data-hb-close-dialog]') !== null`)}`);
    });
    assert.equal(await s.eval(`document.querySelector('[data-hb-close-dialog]')`), null);
    assert.equal(desktop.notifications.messages.filter((m) => m.summary).length, 1);
    await desktop.clickTray('Open');
    await s.waitFor(`document.visibilityState === 'visible'`);

    // Failing route probes in a fresh page (the round gate cleared) make the file channel poor.
    const { id: failing } = await admin('POST', '/__dev/faults', { path: '/objects/__probe__/rtt', action: 'drop' });
    try {
      await s.eval(`(localStorage.removeItem('hb-connectivity-gate'), location.reload(), true)`);
      await s.waitFor(`document.querySelector('[data-hb-connection-bar]')?.dataset.fileLevel === 'poor'`, 30000);
      assert.equal(await s.eval(text('[data-hb-file-latency]')), '无法连接');
    } finally {
      await admin('DELETE', `/__dev/faults/${failing}`);
    }

    // Updates offered to this device only: a mandatory one shows the danger banner with only "restart".
    const device = await deviceId(s);
    const marker = join(env.HOME, 'installer-ran.txt');
    await publish(device, `0.9.${serial}`, marker, true);
    await click(s, '[data-hb-update-check]');
    await s.waitFor(`document.querySelector('[data-hb-update-banner]')?.dataset.phase === 'readyToInstall'`, 30000);
    const buttons = `[...document.querySelectorAll('[data-hb-update-banner] button')].map((b) => Object.keys(b.dataset).find((k) => k.startsWith('hbUpdate')))`;
    assert.equal(await s.eval(`document.querySelector('[data-hb-update-banner]').dataset.mandatory`), 'true');
    assert.deepEqual(await s.eval(buttons), ['hbUpdateRestart']);
    await shot(s, 'frame-update-mandatory');

    // A newer normal update: "later" hides it; the next check offers it again and "restart" installs.
    await publish(device, `0.9.${serial + 1}`, marker);
    await click(s, '[data-hb-update-check]');
    await s.waitFor(`document.querySelector('[data-hb-update-banner]')?.dataset.mandatory === 'false'
      && document.querySelector('[data-hb-update-banner]').dataset.phase === 'readyToInstall'`, 30000);
    assert.deepEqual(await s.eval(buttons), ['hbUpdateSkip', 'hbUpdateLater', 'hbUpdateRestart']);
    await shot(s, 'frame-update-ready');
    await click(s, '[data-hb-update-later]');
    await s.waitFor(`document.querySelector('[data-hb-update-banner]') === null`);
    await click(s, '[data-hb-update-check]');
    await s.waitFor(`document.querySelector('[data-hb-update-restart]') !== null`, 30000);
    const pid = programPid(s);
    assert.ok(pid, 'program process not found');
    await click(s, '[data-hb-update-restart]').catch(() => {});
    assert.ok(await ended(pid), 'the program did not end after starting the installer');
    assert.equal(readFileSync(marker, 'utf8'), '--passive\n');
  } finally {
    await s.stop();
    desktop.stop();
  }
});

test('landing gate: a slow check holds the start for 5 s; signed out, closing quits; a ready update installs at once', { timeout: 120000 }, async () => {
  const env = { ...tempHome(), HARBELLE_DEV_UPDATER_PUBKEY: publicKey };
  let s = await Session.start({ env });
  let device;
  try {
    await s.waitFor(`document.querySelector('[data-hb-home]') !== null`, loadMs);
    device = await deviceId(s);
  } finally {
    await s.stop();
  }

  // The next start's automatic check answers only after a minute: the gate
  // holds the start while it runs and then lets the user in without it.
  // (How long it holds is the front end's unit tests' to check, on fake timers.)
  const stallMs = 60000;
  const { id: late } = await admin('POST', '/__dev/faults', { path: '/v1/app/update', query: { deviceId: device }, action: 'stall', ms: stallMs, times: 1 });
  s = await Session.start({ env });
  try {
    await s.waitFor(`document.querySelector('[data-hb-gate-countdown]') !== null`, loadMs);
    const shown = Date.now();
    assert.equal(await s.eval(`document.querySelector('[data-hb-enter]').disabled`), true);
    await shot(s, 'frame-landing-gate');
    await s.waitFor(`!document.querySelector('[data-hb-enter]').disabled`);
    assert.ok(Date.now() - shown < stallMs, 'the gate waited for the check');
    assert.equal(await s.eval(`document.querySelector('[data-hb-gate-countdown]')`), null);

    // Signed in, then out through the settings: back on the landing page, where closing quits.
    const member = await user('Frame 退出');
    await signIn(s, member.session);
    await click(s, '[data-hb-open-settings]');
    await click(s, '[data-hb-settings-tab="account"]');
    await click(s, '[data-hb-logout]');
    await s.waitFor(`location.hash === '#/' && document.querySelector('[data-hb-home]') !== null`);
    const pid = programPid(s);
    await click(s, '[data-hb-win="close"]').catch(() => {});
    assert.ok(await ended(pid, 10000), 'closing while signed out did not quit');
  } finally {
    await s.stop();
    await admin('DELETE', `/__dev/faults/${late}`).catch(() => {});
  }

  // A ready update found while the landing page shows installs at once.
  const marker = join(env.HOME, 'gate-installer-ran.txt');
  await publish(device, `0.8.${serial}`, marker);
  s = await Session.start({ env });
  try {
    const pid = programPid(s);
    for (const end = Date.now() + 30000; !existsSync(marker) && Date.now() < end; ) await sleep(100);
    assert.ok(await ended(pid), 'the program did not end for the install');
    assert.equal(readFileSync(marker, 'utf8'), '--passive\n');
  } finally {
    await s.stop();
  }
});
