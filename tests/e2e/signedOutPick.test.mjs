// A session lost while the files page is shown: the refresh is refused (the
// account's tokens were revoked elsewhere) and the page stays. A file dropped
// or picked then asks for a sign-in and starts no upload, nothing of it is
// journaled, and the account that signs in next (the service's demo account,
// through the sign-in dialog and the system browser) gets nothing of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, tempHome, loadMs } from './support/driver.mjs';
import { admin, apiBase, request } from './support/devservice.mjs';
import { openWithStoredSession } from './support/storedSession.mjs';
import { withBrowserStandIn } from './support/browserStandIn.mjs';
import { dropOntoWindow } from './support/dropOntoWindow.mjs';
import { useOwnScreen } from './support/ownScreen.mjs';

const noService = process.env.HARBELLE_DEV_CA ? false : 'HARBELLE_DEV_CA is not set: the development service is not running';
// The drop moves the real pointer: this file's program gets a screen of its own.
if (!noService) await useOwnScreen();

const probe = (s, call) => s.eval(`window.__harbelleTransferProbe.${call}`);
const authDialog = `document.querySelector('[data-hb-auth-dialog]') !== null`;

async function rootNames(token) {
  const r = await request('GET', `${apiBase}/files?skip=0&take=500`, { token });
  if (r.status !== 200) throw new Error(`GET /files: ${r.status} ${r.body}`);
  return r.json.items.map((node) => node.name);
}

test('a pick or drop after the session is lost asks for a sign-in; the next account gets nothing of it', { skip: noService, timeout: 300000 }, async () => {
  const { user: alice, session } = await admin('POST', '/__dev/users', { seed: false });
  const { demoUserId } = await admin('GET', '/__dev');
  const env = tempHome();
  withBrowserStandIn(env);
  const name = `picked-${randomUUID()}.txt`;
  const local = join(env.HOME, name);
  writeFileSync(local, 'a file picked while nobody is signed in\n');
  const { last } = await admin('GET', '/__dev/log?since=0&path=/__none__');

  const s = await Session.start({ env });
  try {
    await s.waitFor(`document.querySelector('[data-hb-home]') !== null`, loadMs);
    await openWithStoredSession(s, session);
    await s.waitFor(`document.querySelector('[data-hb-files-view]') !== null && window.__harbelleTransferProbe?.account() === ${JSON.stringify(alice.id)}`, loadMs);

    // Revoked elsewhere: her next request is refused and so is its refresh.
    await admin('POST', '/__dev/tokens/revoke-refresh', { userId: alice.id });
    await admin('POST', '/__dev/tokens/expire', { userId: alice.id });
    await s.click('[data-hb-refresh]');
    await s.waitFor(`window.__harbelleTransferProbe.account() === null`).catch((e) => {
      throw new Error(`the session was never lost: ${e.message}`);
    });
    assert.equal(await s.eval(`document.querySelector('[data-hb-files-view]') !== null && location.hash`), '#/files');

    // A drop onto the window asks for a sign-in.
    await dropOntoWindow(s, env, local);
    await s.waitFor(authDialog).catch((e) => { throw new Error(`no sign-in prompt after the drop: ${e.message}`); });
    await s.click('[data-hb-auth-close]');
    await s.waitFor(`document.querySelector('[data-hb-auth-dialog]') === null`);

    // So does a pick, before any file dialog opens.
    await s.click('[data-hb-upload-toggle]');
    await s.waitFor(`document.querySelector('[data-hb-upload-files]') !== null`);
    await s.click('[data-hb-upload-files]');
    await s.waitFor(authDialog).catch((e) => { throw new Error(`no sign-in prompt after the pick: ${e.message}`); });
    assert.deepEqual(await probe(s, 'uploads()'), []);
    assert.deepEqual(await probe(s, 'pendingUploads()'), []);

    // Another account signs in through the prompt.
    await s.click('[data-hb-consent-box]');
    await s.waitFor(`!document.querySelector('[data-hb-auth-submit]').disabled`);
    await s.click('[data-hb-auth-submit]');
    await s.waitFor(`window.__harbelleTransferProbe.account() === ${JSON.stringify(demoUserId)} && document.querySelector('[data-hb-auth-dialog]') === null`, loadMs)
      .catch((e) => { throw new Error(`the next account never signed in: ${e.message}`); });
    // Its own files, once the page reloads (the refresh button waits out its
    // countdown); the journal held nothing that its restore could take.
    await s.waitFor(`document.querySelector('[data-hb-refresh]')?.disabled === false`);
    await s.click('[data-hb-refresh]');
    await s.waitFor(`document.querySelector('[data-hb-files-view] [data-hb-row]') !== null && !document.querySelector('[data-hb-files-loading]')`, loadMs);
    assert.deepEqual(await probe(s, 'uploads()'), []);
    assert.deepEqual(await probe(s, 'pendingUploads()'), []);
  } finally {
    await s.stop();
  }

  // Nothing of the pick reached the service, in any account.
  const { items } = await admin('GET', `/__dev/log?since=${last}&path=/v1/uploads/init`);
  assert.deepEqual(items.filter((entry) => entry.body?.name === name), []);
  const demo = await admin('POST', `/__dev/users/${demoUserId}/session`);
  assert.equal((await rootNames(demo.accessToken)).includes(name), false);
});
