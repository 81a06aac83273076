// The front end's boot, landing page and sign-in road in the real program,
// against the development service on https://127.0.0.1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import https from 'node:https';
import net from 'node:net';
import { Session, tempHome, loadMs } from './support/driver.mjs';
import { withBrowserStandIn, standIn } from './support/browserStandIn.mjs';
import { until } from './support/wait.mjs';
import { useOwnScreen } from './support/ownScreen.mjs';

const ORIGIN = 'https://127.0.0.1';
const ca = process.env.HARBELLE_DEV_CA ? readFileSync(process.env.HARBELLE_DEV_CA) : null;
const noService = ca ? false : 'HARBELLE_DEV_CA is not set: the development service is not running';
// Keys and pointer presses go to this file's program, not to a window of a test beside it.
if (!noService) await useOwnScreen();

function service(method, path, body) {
  return new Promise((ok, fail) => {
    const req = https.request(`${ORIGIN}${path}`, { method, ca, headers: { 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => ok({ status: res.statusCode, body: text ? JSON.parse(text) : null }));
    });
    req.on('error', fail);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// Whether a connection to the address's host and port is refused.
function refused(address) {
  return new Promise((resolve) => {
    const socket = net.connect(Number(address.port), address.hostname, () => { socket.destroy(); resolve(false); });
    socket.on('error', () => resolve(true));
  });
}

async function keys(s, ...chords) {
  const actions = [];
  for (const chord of chords) {
    for (const k of chord) actions.push({ type: 'keyDown', value: k });
    for (const k of [...chord].reverse()) actions.push({ type: 'keyUp', value: k });
  }
  await s.request('POST', `/session/${s.id}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
}

const CTRL = '\uE009';
const F5 = '\uE035';

async function started(env) {
  const s = await Session.start({ env });
  // A start that fails ends its session: a driver left running keeps the test file from ending.
  await s.waitFor(`document.querySelector('[data-hb-home], [data-hb-workspace]') !== null`, loadMs)
    .catch(async (e) => { await s.stop(); throw e; });
  return s;
}

// Opens the sign-in dialog from the landing page, accepts the agreements and
// submits: the system browser gets exactly one address.
async function startSignIn(s, browser) {
  // The update gate holds the button while the start's update check runs.
  await s.waitFor(`document.querySelector('[data-hb-enter]')?.disabled === false`, 10000);
  await s.click('[data-hb-enter]');
  await s.waitFor(`document.querySelector('[data-hb-auth-dialog]') !== null`);
  await s.click('[data-hb-consent-box]');
  await s.click('[data-hb-auth-submit]');
  assert.equal((await browser.waitOpened(15000)).length, 1);
}

test('signed out start, sign-in through the system browser, restore after restart, session loss', { skip: noService, timeout: 180000 }, async () => {
  const env = tempHome();
  const browser = withBrowserStandIn(env);

  let s = await started(env);
  try {
    // Landing page with the edition's title; the hero video plays over its poster.
    assert.equal(await s.eval(`location.hash`), '#/');
    assert.match(await s.eval('document.title'), /^Harbelle · /);
    assert.equal(await s.eval(`document.querySelectorAll('[data-hb-feature]').length`), 4);
    assert.equal(await s.eval(`document.querySelector('[data-hb-poster]').getAttribute('src')`), '/assets/hero-poster.jpg');
    assert.equal(await s.eval(`document.querySelector('.hb-window-controls').dataset.visible`), 'true');
    await s.waitFor(`document.querySelector('[data-hb-video]')?.dataset.playing === 'true'`, 15000);
    assert.match(await s.eval(`document.querySelector('[data-hb-video]').currentSrc`), /^https:\/\/127\.0\.0\.2:\d+\/[0-9a-f]{48}\/page\/assets\/hero\.mp4$/);
    await s.screenshot('boot-landing');

    // The files route while signed out: the landing page with the sign-in prompt.
    await s.eval(`(location.hash = '#/files', true)`);
    await s.waitFor(`document.querySelector('[data-hb-auth-dialog]') !== null`);
    assert.equal(await s.eval('location.hash'), '#/');
    assert.equal(await s.eval(`document.querySelector('[data-hb-auth-submit]').disabled`), true);
    await s.screenshot('boot-sign-in-prompt');

    // Accept the agreements and sign in: the stand-in completes the provider's pages.
    await s.click('[data-hb-consent-box]');
    await s.waitFor(`!document.querySelector('[data-hb-auth-submit]').disabled`);
    await s.click('[data-hb-auth-submit]');
    await s.waitFor(`location.hash === '#/files' && document.querySelector('[data-hb-workspace]') !== null`, 60000)
      .catch(async (e) => {
        const log = existsSync(env.BROWSER_STANDIN_LOG) ? readFileSync(env.BROWSER_STANDIN_LOG, 'utf8') : '';
        const alert = await s.eval(`document.querySelector('[role=alert]')?.textContent ?? ''`).catch(() => '');
        throw new Error(`${e.message}\nalert: ${alert}\nopened: ${browser.opened().join(' ')}\nstand-in: ${log}`);
      });
    assert.ok(browser.opened()[0].startsWith(`${ORIGIN}/api/sso/`), browser.opened()[0]);
    assert.equal(await s.eval(`localStorage.getItem('hb-legal-consent')`), '2026-11-04');
    await s.waitFor(`document.querySelector('[data-hb-user]').textContent === 'Demo 用户'`);
    // The prompt closed (after its closing animation).
    await s.waitFor(`document.querySelector('[data-hb-auth-dialog]') === null`);
    await s.screenshot('boot-signed-in');
  } finally {
    await s.stop();
  }

  // A restart restores the session without signing in again.
  s = await started(env);
  try {
    await s.eval(`(location.hash = '#/files', true)`);
    await s.waitFor(`document.querySelector('[data-hb-user]')?.textContent === 'Demo 用户'`, 15000);
    assert.equal(await s.eval(`document.querySelector('[data-hb-auth-dialog]')`), null);
    assert.equal(browser.opened().length, 1);
    const tokens = await s.eval(`({ access: localStorage.getItem('hb.access'), refresh: localStorage.getItem('hb.refresh') })`);
    // The files page holds the live channel open with this session's token.
    const deadline = Date.now() + 15000;
    for (;;) {
      const rt = await service('GET', '/__dev/realtime');
      if (JSON.stringify(rt.body).includes(tokens.access)) break;
      if (Date.now() > deadline) throw new Error(`no realtime handshake with the session's token: ${JSON.stringify(rt.body).slice(0, 500)}`);
      await new Promise((r) => setTimeout(r, 200));
    }

    // Revoked on the service: "auth:expired", the refresh is refused, the user is signed out.
    assert.equal((await service('POST', '/__dev/tokens/revoke-refresh', { refreshToken: tokens.refresh })).status < 300, true);
    assert.equal((await service('POST', '/__dev/tokens/expire', { accessToken: tokens.access })).status < 300, true);
    await s.waitFor(`localStorage.getItem('hb.access') === null && document.querySelector('[data-hb-user]')?.textContent === ''`, 20000);
    await s.eval(`(location.hash = '#/trash', true)`);
    await s.waitFor(`location.hash === '#/' && document.querySelector('[data-hb-auth-dialog]') !== null`);
    await s.screenshot('boot-session-lost');
  } finally {
    await s.stop();
  }
});

test('input guards and external links in the real web view', { skip: noService, timeout: 90000 }, async () => {
  const env = tempHome();
  const browser = withBrowserStandIn(env);
  const s = await started(env);
  try {
    await s.eval(`(window.__hbMarker = 1,
      window.__hbKeys = [],
      document.addEventListener('keydown', (e) => window.__hbKeys.push([e.key, e.defaultPrevented])),
      true)`);
    await keys(s, [F5], [CTRL, 'f'], [CTRL, 'r']);
    await s.waitFor(`window.__hbKeys?.filter(([k]) => k !== 'Control').length === 3`);
    // No reload happened and every chord was cancelled before the web view saw it.
    assert.equal(await s.eval('window.__hbMarker'), 1);
    const seen = await s.eval('window.__hbKeys.filter(([k]) => k !== "Control")');
    assert.deepEqual(seen.map(([, prevented]) => prevented), [true, true, true], JSON.stringify(seen));

    const wheel = await s.eval(`(() => {
      const zoomed = new WheelEvent('wheel', { deltaY: -100, ctrlKey: true, bubbles: true, cancelable: true });
      const plain = new WheelEvent('wheel', { deltaY: -100, bubbles: true, cancelable: true });
      document.body.dispatchEvent(zoomed);
      document.body.dispatchEvent(plain);
      return [zoomed.defaultPrevented, plain.defaultPrevented];
    })()`);
    assert.deepEqual(wheel, [true, false]);

    // A target="_blank" https link goes to the system's browser, not to a new web view.
    const before = await s.request('GET', `/session/${s.id}/window/handles`);
    await s.click('[data-hb-legal-links] a');
    assert.deepEqual(await browser.waitOpened(), [`${ORIGIN}/terms`]);
    assert.deepEqual(await s.request('GET', `/session/${s.id}/window/handles`), before);
    assert.equal(await s.eval('location.href'), 'harbelle://localhost/index.html#/');
  } finally {
    await s.stop();
  }
});

test('closing the sign-in dialog cancels the desktop sign-in: a late browser redirect is refused', { skip: noService, timeout: 90000 }, async () => {
  const env = tempHome();
  // A browser that only records the address: the user has not finished yet.
  const browser = withBrowserStandIn(env, { walk: false });
  const s = await started(env);
  try {
    await startSignIn(s, browser);
    assert.equal(await s.eval(`document.querySelector('[data-hb-auth-submit]').disabled`), true);

    await s.click('[data-hb-auth-close]');
    await s.waitFor(`document.querySelector('[data-hb-auth-dialog]') === null`);
    // The cancelled sign-in lets its loopback listener go.
    const loopback = new URL(new URL(browser.opened()[0]).searchParams.get('redirect_uri'));
    await until(() => refused(loopback), { what: `the loopback ${loopback.host} to close` });
    // The browser finishes the provider's pages now: the loopback no longer takes it.
    const late = spawnSync(process.execPath, [standIn, browser.opened()[0]], { encoding: 'utf8', timeout: 30000 });
    assert.notEqual(late.status, 0, `${late.stdout}\n${late.stderr}`);
    assert.equal(await s.eval(`localStorage.getItem('hb.access')`), null);

    // Opened again: the cancelled attempt's error is gone and the consent is remembered.
    await s.click('[data-hb-enter]');
    await s.waitFor(`document.querySelector('[data-hb-auth-dialog]') !== null`);
    assert.equal(await s.eval(`document.querySelector('[role=alert]')`), null);
    assert.equal(await s.eval(`document.querySelector('[data-hb-consent-box]').checked`), true);
    assert.equal(await s.eval(`document.querySelector('[data-hb-auth-submit]').disabled`), false);
  } finally {
    await s.stop();
  }
});

test('the title bar stays usable above the sign-in dialog, and a press on it cancels nothing', { skip: noService, timeout: 90000 }, async () => {
  const env = tempHome();
  const browser = withBrowserStandIn(env, { walk: false });
  const s = await started(env);
  try {
    await startSignIn(s, browser);

    // A real pointer press on a window button: the web view's hit test must
    // find the button above the dialog's scrim, and the dialog stays open.
    await s.eval(`(window.__hbPressed = 0,
      document.querySelector('[data-hb-win="maximize"]').addEventListener('click', () => window.__hbPressed++),
      true)`);
    assert.equal(await s.eval(`getComputedStyle(document.body).pointerEvents`), 'none');
    await s.click('[data-hb-win="maximize"]');
    await s.waitFor(`window.__hbPressed === 1`, 5000);
    assert.notEqual(await s.eval(`document.querySelector('[data-hb-auth-dialog]')`), null);
    assert.equal(await s.eval(`document.querySelector('[data-hb-auth-submit]').disabled`), true);

    // The sign-in was not cancelled: the browser finishes it and the user is in.
    const finished = spawnSync(process.execPath, [standIn, browser.opened()[0]], { encoding: 'utf8', timeout: 30000 });
    assert.equal(finished.status, 0, `${finished.stdout}\n${finished.stderr}`);
    await s.waitFor(`document.querySelector('[data-hb-workspace]') !== null && localStorage.getItem('hb.access') !== null`, loadMs);
  } finally {
    await s.stop();
  }
});
