// The shares page, the share dialog and the recycle bin in the real program
// against the development service, in one program session: a share is created
// with a password and an expiry, its link and password are copied by real
// clicks and read back from the X clipboard, it is listed under its status with
// the counts, its file is previewed from the list, and it is revoked; the
// recycle bin restores, deletes two items for good, is emptied, and the quota
// follows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { admin, apiBase, request, withProgram } from './support/devservice.mjs';
import { openWithStoredSession } from './support/storedSession.mjs';
import { useOwnScreen } from './support/ownScreen.mjs';

const run = promisify(execFile);
const noService = !process.env.HARBELLE_DEV_CA && 'needs the development service (scripts/test.sh)';
// The clipboard is the screen's: a test beside this one copying would change it.
if (!noService) await useOwnScreen();

async function click(s, css) {
  try {
    await s.click(css);
  } catch (error) {
    await shot(s, 'sharing-click-failed').catch(() => {});
    throw error;
  }
}

// The text on the X clipboard, read by another X client as any application would.
async function clipboard() {
  try {
    const { stdout } = await run('xclip', ['-o', '-selection', 'clipboard'], { timeout: 5000 });
    return stdout;
  } catch {
    return null;
  }
}

async function waitForClipboard(expected, ms = 30000) {
  const end = Date.now() + ms;
  let seen;
  for (;;) {
    seen = await clipboard();
    if (seen === expected) return;
    if (Date.now() > end) assert.fail(`clipboard holds ${JSON.stringify(seen)}, expected ${JSON.stringify(expected)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function signedInUser() {
  const { user, session } = await admin('POST', '/__dev/users', { seed: false, nickname: 'Sharer' });
  return { id: user.id, token: session.accessToken, refresh: session.refreshToken };
}

async function api(user, method, path, body) {
  const r = await request(method, `${apiBase}${path}`, { token: user.token, body });
  if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${r.body.toString('utf8')}`);
  return r.json;
}

const storeFile = (user, name, text) => admin('POST', `/__dev/users/${user.id}/files`, { name, text });

// A screenshot once the page has painted what the last step changed.
async function shot(s, name) {
  await s.settle();
  await s.screenshot(name);
}

// Toasts stack over the row actions while the pointer rests on them: closed before the next clicks.
async function closeToasts(s) {
  await s.eval(`(document.querySelectorAll('[data-hb-toast-close]').forEach((b) => b.click()), true)`);
  await s.waitFor(`document.querySelectorAll('[data-hb-toast]').length === 0`, 5000);
}

const toastTexts = `[...document.querySelectorAll('[data-hb-toast]')].map((e) => e.textContent.trim()).join(' | ')`;

async function openWorkspace(s, user, hash) {
  const session = { accessToken: user.token, refreshToken: user.refresh };
  await openWithStoredSession(s, session, { storage: { 'hb.locale': 'en' }, route: hash });
  await s.waitFor(`typeof window.__harbelleKitProbe === 'object'`, 20000);
}

const usage = async (user) => BigInt((await api(user, 'GET', '/files/usage')).usedBytes);

test('shares: create with password and expiry, copy to the X clipboard, list by status, revoke', { skip: noService, timeout: 180000 }, async () => {
  const user = await signedInUser();
  const clip = await storeFile(user, 'rushes day 1.txt', 'reel one');
  const other = await storeFile(user, 'grade notes.txt', 'warm');
  // One share of every other status, straight through the service.
  const hour = 3600_000;
  await api(user, 'POST', '/shares', { nodeId: other.id, password: null, expiresAt: new Date(Date.now() - hour).toISOString(), allowDownload: true });
  await api(user, 'POST', '/shares', {
    nodeId: other.id, password: '123456', startsAt: new Date(Date.now() + hour).toISOString(), expiresAt: null, allowDownload: false,
  });
  const revoked = await api(user, 'POST', '/shares', { nodeId: other.id, password: null, expiresAt: null, allowDownload: true });
  await api(user, 'DELETE', `/shares/${revoked.id}`);
  const blocked = await api(user, 'POST', '/shares', { nodeId: other.id, password: null, expiresAt: null, allowDownload: true });
  await admin('POST', `/__dev/shares/${blocked.id}`, { blocked: true, blockedReason: 'Reported' });
  const legacy = await api(user, 'POST', '/shares', { nodeId: other.id, password: '654321', expiresAt: null, allowDownload: true });
  await admin('POST', `/__dev/shares/${legacy.id}`, { legacyPassword: true });

  await withProgram(async (s) => {
    await openWorkspace(s, user, '#/files');
    await s.waitFor(`document.querySelector('[data-hb-workspace]') !== null`, 20000);

    // The share dialog, opened on the file as the files page opens it.
    await s.eval(`(__harbelleKitProbe.openShareDialog(${JSON.stringify({ id: clip.id, name: clip.name, type: 'FILE', mimeType: clip.mimeType })}), true)`);
    await s.waitFor(`document.querySelector('[data-hb-share-none]') !== null`, 10000);
    assert.equal(await s.eval(`document.querySelector('[data-hb-share-none]').textContent.trim()`), 'No active shares. Create one below.');
    await shot(s, 'sharing-dialog-none');
    await click(s, '[data-hb-share-create-another]');
    await s.waitFor(`document.querySelector('[data-hb-share-password-input]') !== null`);
    const password = await s.eval(`document.querySelector('[data-hb-share-password-input]').value`);
    assert.match(password, /^\d{6}$/);
    await click(s, '[data-hb-share-expires="scheduled"]');
    await s.waitFor(`document.querySelector('[data-hb-share-expires-at]') !== null`);
    // A local date-time two days ahead, as the date-time field gives it.
    const expiry = await s.eval(`(() => {
      const d = new Date(Date.now() + 2 * 86400000); d.setSeconds(0, 0);
      const p = (n) => String(n).padStart(2, '0');
      const local = d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes());
      const input = document.querySelector('[data-hb-share-expires-at]');
      input.value = local;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return d.toISOString();
    })()`);
    await shot(s, 'sharing-dialog-form');
    await click(s, '[data-hb-dialog-confirm]');
    await s.waitFor(`document.querySelector('[data-hb-share-card]') !== null && __harbelleKitProbe.savedShares().length === 1`, 10000);
    const [created] = await s.eval(`__harbelleKitProbe.savedShares()`);
    assert.equal(created.password, password);
    assert.equal(created.expiresAt, expiry);
    assert.equal(created.status, 'ACTIVE');
    assert.equal(await s.eval(`document.querySelector('[data-hb-share-password]').textContent.trim()`), `Password: ${password}`);
    const link = `https://127.0.0.1/shares/${encodeURIComponent(created.token)}`;

    await click(s, '[data-hb-share-copy="link"]');
    await waitForClipboard(link);
    await s.waitFor(`${toastTexts}.includes('Copied')`);
    await shot(s, 'sharing-dialog-live');
    await click(s, '[data-hb-dialog-confirm]');
    await s.waitFor(`document.querySelector('[data-hb-share-dialog]') === null`);

    // The shares page opens on the active shares, with the counts of every status.
    await s.eval(`(location.hash = '#/my-shares', true)`);
    await s.waitFor(`document.querySelectorAll('[data-hb-share-row]').length === 2`, 15000);
    const counts = await s.eval(`Object.fromEntries([...document.querySelectorAll('[data-hb-share-filter]')]
      .map((e) => [e.dataset.hbShareFilter, e.querySelector('[data-hb-share-count]').textContent.trim()]))`);
    assert.deepEqual(counts, { ALL: '6', PENDING: '1', ACTIVE: '2', EXPIRED: '1', REVOKED: '1', BLOCKED: '1', SOURCE_MISSING: '0' });
    await shot(s, 'sharing-shares-active');
    const row = `[data-hb-share-row="${created.id}"]`;

    // A password the service can no longer give back: the copy fails with the reason.
    const legacyRow = `[data-hb-share-row="${legacy.id}"]`;
    await click(s, `${legacyRow} [data-hb-share-copy-menu]`);
    await click(s, `${legacyRow} [data-hb-share-copy="password"]`);
    await s.waitFor(`${toastTexts}.includes('The old password cannot be recovered. Create a new link instead.')`, 8000);

    // Password, then the combined text, then the link: each copy is a new text,
    // and the password is fetched from the service after the click.
    for (const [kind, expected] of [
      ['password', password],
      ['combined', `Share link: ${link}\nAccess password: ${password}`],
      ['link', link],
    ]) {
      await click(s, `${row} [data-hb-share-copy-menu]`);
      await s.waitFor(`document.querySelector('${row} [data-hb-share-copy="${kind}"]') !== null`);
      await click(s, `${row} [data-hb-share-copy="${kind}"]`);
      await waitForClipboard(expected);
    }

    // Expired, revoked and blocked shares have no actions.
    await closeToasts(s);
    await click(s, '[data-hb-share-filter="ALL"]');
    await s.waitFor(`document.querySelectorAll('[data-hb-share-row]').length === 6`, 10000);
    const actionless = await s.eval(`[...document.querySelectorAll('[data-hb-share-row]')]
      .filter((r) => !r.querySelector('[data-hb-share-revoke]')).map((r) => r.dataset.hbShareStatus).sort()`);
    assert.deepEqual(actionless, ['BLOCKED', 'EXPIRED', 'REVOKED']);
    await shot(s, 'sharing-shares-all');

    // A shared file previews from its row: the text comes through the program's
    // remote reads, and the other shared file is one step away.
    await click(s, `${row} [data-hb-share-preview]`);
    await s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === 'rushes day 1.txt'
      && document.querySelector('[data-hb-preview-loading]') === null
      && (document.querySelector('[data-hb-preview-frame]')?.srcdoc ?? '').includes('reel one')`, 15000);
    assert.match(await s.eval(`document.querySelector('[data-hb-preview-counter]').textContent.trim()`), /^\d \/ 2$/);
    await shot(s, 'sharing-shares-preview');
    await click(s, '[data-hb-preview-close]');
    await s.waitFor(`document.querySelector('[data-hb-preview-dialog]') === null`);

    // Revoke: under "all" the share stays with its new status; the counts follow.
    await click(s, `${row} [data-hb-share-revoke]`);
    await s.waitFor(`document.querySelector('[data-hb-dialog-confirm]') !== null`);
    assert.match(await s.eval(`document.querySelector('.hb-dialog-panel').textContent`), /Revoke the share for “rushes day 1\.txt”\?/);
    await shot(s, 'sharing-revoke-confirm');
    await click(s, '[data-hb-dialog-confirm]');
    await s.waitFor(`document.querySelector('${row}')?.dataset.hbShareStatus === 'REVOKED'`, 10000);
    assert.equal(await s.eval(`document.querySelector('[data-hb-share-filter="REVOKED"] [data-hb-share-count]').textContent.trim()`), '2');
    assert.equal(await s.eval(`document.querySelector('${row} [data-hb-share-revoke]')`), null);
    const onService = await api(user, 'GET', `/shares/${created.id}`);
    assert.equal(onService.status, 'REVOKED');
    await shot(s, 'sharing-shares-revoked');
  });
});

test('recycle bin: restore, delete two for good, empty; the quota follows', { skip: noService, timeout: 180000 }, async () => {
  const user = await signedInUser();
  const files = [];
  for (const [name, size] of [['take 1.mov', 1000], ['take 2.mov', 2000], ['take 3.mov', 3000], ['take 4.mov', 4000]]) {
    files.push(await storeFile(user, name, 'x'.repeat(size)));
  }
  for (const f of files) await api(user, 'DELETE', `/files/${f.id}`);
  assert.equal(await usage(user), 10000n);

  await withProgram(async (s) => {
    await openWorkspace(s, user, '#/trash');
    await s.waitFor(`document.querySelectorAll('[data-hb-trash-row]').length === 4`, 20000);
    await shot(s, 'sharing-trash');

    // Restore: no confirmation; the file is back at the root.
    const restored = files[0];
    await click(s, `[data-hb-trash-row="${restored.id}"] [data-hb-trash-restore]`);
    await s.waitFor(`document.querySelectorAll('[data-hb-trash-row]').length === 3 && ${toastTexts}.includes('Restored')`, 10000);
    const root = await api(user, 'GET', '/files?skip=0&take=50');
    assert.deepEqual(root.items.map((n) => n.name), ['take 1.mov']);

    // From here the realtime channel is down, so no files-changed notice can
    // reload the quota: every quota read of the page is its own. The test reads
    // the usage with a session of its own, which the page never uses.
    const reader = { ...user, token: (await admin('POST', `/__dev/users/${user.id}/session`)).accessToken };
    await admin('POST', '/__dev/realtime', { action: 'outage' });
    const since = (await admin('GET', '/__dev/log?since=0')).last;

    // Two selected, deleted for good.
    await click(s, `[data-hb-trash-row="${files[1].id}"] [data-hb-trash-select]`);
    await click(s, `[data-hb-trash-row="${files[2].id}"] [data-hb-trash-select]`);
    await s.waitFor(`!document.querySelector('[data-hb-trash-purge-selected]').disabled`);
    await click(s, '[data-hb-trash-purge-selected]');
    await s.waitFor(`document.querySelector('.hb-dialog-panel') !== null`);
    assert.match(await s.eval(`document.querySelector('.hb-dialog-panel').textContent`), /Permanently delete 2 selected items and all their contents\?/);
    await shot(s, 'sharing-trash-purge-confirm');
    await click(s, '[data-hb-dialog-confirm]');
    await s.waitFor(`document.querySelectorAll('[data-hb-trash-row]').length === 1 && ${toastTexts}.includes('2 item(s) permanently deleted')`, 10000);
    assert.match(await s.eval(toastTexts), /4\.9 KB released/);
    assert.equal(await usage(reader), 5000n);

    // Emptying the bin purges everything; the page asked for the new quota each time.
    await s.waitFor(`document.querySelector('.hb-dialog-panel') === null`);
    await click(s, '[data-hb-trash-empty]');
    await s.waitFor(`document.querySelector('.hb-dialog-panel') !== null`);
    await click(s, '[data-hb-dialog-confirm]');
    await s.waitFor(`document.querySelector('[data-hb-trash-none]') !== null && ${toastTexts}.includes('1 item(s) permanently deleted')`, 10000);
    assert.equal(await usage(reader), 1000n);
    assert.equal(await s.eval(`document.querySelector('[data-hb-trash-empty]').disabled`), true);
    // Each purge is followed by a quota read of the page, before the next purge.
    const afterEachPurge = async () => {
      const kinds = (await admin('GET', `/__dev/log?since=${since}&path=/v1/files*`)).items
        .filter((e) => e.headers.authorization === `Bearer ${user.token}`)
        .map((e) => (e.path === '/v1/files/usage' ? 'usage' : e.method === 'POST' && e.path === '/v1/files/trash/purge' ? 'purge' : ''))
        .filter((kind) => kind !== '');
      return kinds.join(' ').split('purge').slice(1).map((after) => after.includes('usage'));
    };
    let reads = await afterEachPurge();
    for (const end = Date.now() + 10000; reads.join() !== 'true,true' && Date.now() < end; reads = await afterEachPurge()) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(reads, [true, true], 'the page reads the quota after each of its two purges');
    await shot(s, 'sharing-trash-empty');
  }).finally(() => admin('POST', '/__dev/realtime', { action: 'restore' }));
});
