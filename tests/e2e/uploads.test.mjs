// Uploads and downloads through the page's transfer queue in the real program
// against the development service: a folder tree picked in the native folder
// dialog, a crash and the restore from the journal (per account), part faults,
// cancel, and a download with an expiring address. Files are kept small: a
// few dozen 1 MiB parts (the service's part size is set to 1 MiB here) show
// the same behaviour as the 300 MiB file, and a stalled part holds an
// upload mid-way where the test needs it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, tempHome } from './support/driver.mjs';
import { admin, apiBase, request } from './support/devservice.mjs';

const MiB = 1024 * 1024;
const sha256 = (b) => createHash('sha256').update(b).digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function newAccount() {
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  return { id: user.id, token: session.accessToken, refresh: session.refreshToken };
}

async function rest(user, method, path, body) {
  const r = await request(method, apiBase + path, { token: user.token, body });
  if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${r.body}`);
  return r.json;
}

async function folder(user, name, parentId) {
  return rest(user, 'POST', '/files/folders', parentId ? { name, parentId } : { name });
}

async function children(user, parentId) {
  const q = new URLSearchParams({ skip: '0', take: '500' });
  if (parentId) q.set('parentId', parentId);
  return (await rest(user, 'GET', `/files?${q}`)).items;
}

/** Every node below `parentId` as {"a/b/name": node}. */
async function tree(user, parentId, prefix = '') {
  const out = {};
  for (const node of await children(user, parentId)) {
    const key = prefix + node.name;
    out[key] = node;
    if (node.type === 'FOLDER') Object.assign(out, await tree(user, node.id, key + '/'));
  }
  return out;
}

async function storedBytes(user, node) {
  const { url } = await rest(user, 'GET', `/files/${node.id}/download-url`);
  const r = await request('GET', url);
  assert.equal(r.status, 200);
  return r.body;
}

async function signIn(s, user) {
  await s.run(`localStorage.setItem('hb.access', arguments[0]); localStorage.setItem('hb.refresh', arguments[1]); done(true);`, user.token, user.refresh);
  await s.eval(`(location.reload(), true)`);
  await s.waitFor(`document.readyState === 'complete' && window.__harbelleTransferProbe?.account() === ${JSON.stringify(user.id)}`, 20000);
}

const probe = (s, body, ...args) => s.run(`const p = window.__harbelleTransferProbe; ${body}`, ...args);
const uploads = (s) => s.eval(`window.__harbelleTransferProbe.uploads()`);

async function program(env, fn) {
  const s = await Session.start({ env });
  try {
    await s.waitFor(`document.readyState === 'complete' && !!window.__harbelleTransferProbe`, 20000);
    return await fn(s);
  } finally {
    await s.stop();
  }
}

function programPid(s) {
  const r = spawnSync('pgrep', ['-P', String(s.driver.pid)], { encoding: 'utf8' });
  const pids = r.stdout.split('\n').filter(Boolean).map(Number);
  assert.ok(pids.length > 0, 'program process');
  return pids;
}

async function withFault(rule, fn) {
  const { id } = await admin('POST', '/__dev/faults', rule);
  try {
    return await fn(id);
  } finally {
    await admin('DELETE', `/__dev/faults/${id}`);
  }
}

async function requests(path, method) {
  const q = new URLSearchParams({ path });
  if (method) q.set('method', method);
  return (await admin('GET', `/__dev/log?${q}`)).items;
}

// Drives the native folder dialog: type the folder into its location field.
function chooseInNativeDialog(path) {
  const env = { ...process.env };
  for (let i = 0; i < 100; i++) {
    const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '上传|upload|Upload'], { encoding: 'utf8', env });
    const id = found.stdout.split('\n').filter(Boolean).pop();
    if (id) {
      spawnSync('xdotool', ['windowactivate', '--sync', id], { env });
      spawnSync('xdotool', ['key', '--window', id, 'ctrl+l'], { env });
      spawnSync('xdotool', ['type', '--window', id, '--delay', '5', path], { env });
      spawnSync('xdotool', ['key', '--window', id, 'Return'], { env });
      return id;
    }
    spawnSync('sleep', ['0.1']);
  }
  throw new Error('the native folder dialog did not open');
}

function makeTree(root) {
  const files = {};
  const put = (rel, bytes) => {
    mkdirSync(join(root, ...rel.split('/').slice(0, -1)), { recursive: true });
    writeFileSync(join(root, rel), bytes);
    files[rel] = bytes;
  };
  for (let i = 0; i < 50; i++) put(`${['', 'a/', 'a/b/', 'a/b/c/', 'd/'][i % 5]}f${i}.txt`, randomBytes(100 + i * 37));
  put('a/b/big.bin', randomBytes(12 * MiB + 12345));
  mkdirSync(join(root, 'empty'), { recursive: true });
  return files;
}

test('a folder tree picked in the native dialog goes up whole; every object equals its local file', { timeout: 240000 }, async () => {
  await admin('POST', '/__dev/config', { partSize: MiB });
  const user = await newAccount();
  const env = tempHome();
  const root = join(env.HOME, 'shoot');
  const local = makeTree(root);
  const target = await folder(user, 'Current');

  await program(env, async (s) => {
    await signIn(s, user);
    const picking = probe(s, `done(await p.pickDirectoryAndSubmit(arguments[0]).catch((e) => ({ __error: String(e) })));`, target.id);
    chooseInNativeDialog(root);
    await s.waitFor(`window.__harbelleTransferProbe.uploads().length > 0`, 20000);
    await s.screenshot('uploads-folder-tree-running');
    const result = await picking;
    assert.ok(!result.__error, result.__error);
    assert.deepEqual(result, { succeeded: 51, cancelled: 0, failures: [] });
    assert.deepEqual(await uploads(s), []);
  });

  const stored = await tree(user, target.id);
  assert.equal(stored.shoot?.type, 'FOLDER');
  assert.equal(stored['shoot/empty']?.type, 'FOLDER');
  const storedFiles = Object.keys(stored).filter((k) => stored[k].type !== 'FOLDER');
  assert.deepEqual(storedFiles.sort(), Object.keys(local).map((k) => 'shoot/' + k).sort());
  for (const [rel, bytes] of Object.entries(local)) {
    assert.equal(sha256(await storedBytes(user, stored['shoot/' + rel])), sha256(bytes), rel);
  }
});

test('a crash mid-upload resumes from the journal for its own account only, with the same task and key', { timeout: 300000 }, async () => {
  await admin('POST', '/__dev/config', { partSize: MiB });
  const alice = await newAccount();
  const bob = await newAccount();
  const env = tempHome();
  const path = join(env.HOME, 'take.mov');
  const bytes = randomBytes(24 * MiB + 777);
  writeFileSync(path, bytes);
  const target = await folder(alice, 'Dailies');

  // Part 13 hangs: the upload sits half-way when the program is killed.
  const journal = await withFault({ method: 'PUT', path: '/objects/uploads/*/13', action: 'stall', ms: 120000 }, async () =>
    program(env, async (s) => {
      await signIn(s, alice);
      void probe(s, `p.submitPaths([arguments[0]], arguments[1]); done(true);`, path, target.id);
      await s.waitFor(`window.__harbelleTransferProbe.uploads()[0]?.percent >= 40`, 60000);
      const rows = await s.run(`done(await (await fetch('ipc://localhost/list_pending_upload_tasks', { method: 'POST', body: '{}' })).json());`);
      const [row] = await uploads(s);
      for (const pid of programPid(s)) process.kill(pid, 'SIGKILL');
      await admin('POST', '/__dev/faults/release');
      return { rows, row };
    }),
  );
  assert.equal(journal.rows.length, 1);
  assert.equal(journal.rows[0].taskId, journal.row.id);
  assert.equal(journal.rows[0].accountId, alice.id);
  const inits = async () => (await requests('/v1/uploads/init', 'POST')).length;
  const initsBefore = await inits();

  // Bob signs in on the same machine: none of Alice's files go into his folders.
  await program(env, async (s) => {
    await signIn(s, bob);
    await sleep(3000);
    assert.deepEqual(await uploads(s), []);
    assert.equal(await inits(), initsBefore);
  });
  assert.deepEqual(Object.keys(await tree(bob, null)), []);

  // Alice again: the upload comes back under its task id and completes.
  await program(env, async (s) => {
    await signIn(s, alice);
    await s.waitFor(`window.__harbelleTransferProbe.uploads().some((u) => u.id === ${JSON.stringify(journal.row.id)})`, 20000);
    await s.waitFor(`window.__harbelleTransferProbe.uploads().length === 0`, 120000);
    const rows = await s.run(`done(await (await fetch('ipc://localhost/list_pending_upload_tasks', { method: 'POST', body: '{}' })).json());`);
    assert.deepEqual(rows, []);
  });
  const initBodies = await requests('/v1/uploads/init', 'POST');
  assert.equal(initBodies.length, initsBefore + 1);
  // The same idempotency key as before the crash.
  assert.equal(initBodies.at(-1).body.clientRequestId, journal.rows[0].clientRequestId);
  assert.equal(initBodies.at(-2).body.clientRequestId, journal.rows[0].clientRequestId);
  const files = await children(alice, target.id);
  assert.deepEqual(files.map((n) => n.name), ['take.mov']);
  assert.equal(sha256(await storedBytes(alice, files[0])), sha256(bytes));
});

test('a part stalled, then reset, then refused once still completes; a cancel deletes the service session', { timeout: 240000 }, async () => {
  await admin('POST', '/__dev/config', { partSize: MiB });
  const user = await newAccount();
  const env = tempHome();
  const path = join(env.HOME, 'faulty.bin');
  const bytes = randomBytes(6 * MiB + 5);
  writeFileSync(path, bytes);
  const slow = join(env.HOME, 'cancel-me.bin');
  writeFileSync(slow, randomBytes(8 * MiB));

  await program(env, async (s) => {
    await signIn(s, user);
    await probe(s, `p.setStallTimeoutMs(3000); done(true);`);
    const rules = [
      { method: 'PUT', path: '/objects/uploads/*/2', action: 'stall', ms: 60000, times: 1 },
      { method: 'PUT', path: '/objects/uploads/*/3', action: 'reset', times: 1 },
      { method: 'PUT', path: '/objects/uploads/*/4', action: 'status', status: 403, times: 1 },
    ];
    const ids = [];
    for (const rule of rules) ids.push((await admin('POST', '/__dev/faults', rule)).id);
    try {
      const result = await probe(s, `done(await p.submitPaths([arguments[0]], null));`, path);
      assert.deepEqual(result, { succeeded: 1, cancelled: 0, failures: [] });
      const puts = await requests('/objects/uploads/*', 'PUT');
      for (const n of [2, 3, 4]) assert.ok(puts.filter((e) => e.path.endsWith('/' + n)).length >= 2, `part ${n} was sent again`);
    } finally {
      for (const id of ids) await admin('DELETE', `/__dev/faults/${id}`);
    }
    const [node] = (await children(user, null)).filter((n) => n.name === 'faulty.bin');
    assert.equal(sha256(await storedBytes(user, node)), sha256(bytes));

    await withFault({ method: 'PUT', path: '/objects/uploads/*/3', action: 'stall', ms: 60000 }, async () => {
      const run = probe(s, `done(await p.submitPaths([arguments[0]], null));`, slow);
      await s.waitFor(`window.__harbelleTransferProbe.uploads()[0]?.percent > 0`, 30000);
      await s.screenshot('uploads-before-cancel');
      const [row] = await uploads(s);
      await s.eval(`document.querySelector('[data-hb-upload-row="${row.id}"] [data-hb-upload-cancel]').click(), true`);
      assert.deepEqual(await run, { succeeded: 0, cancelled: 1, failures: [] });
    });
    const deletes = await requests('/v1/uploads/*', 'DELETE');
    assert.equal(deletes.length, 1);
    assert.deepEqual((await children(user, null)).map((n) => n.name), ['faulty.bin']);
  });
});

test('a download shows speed and remaining time, is cancelled without a part file, then survives expiring addresses', { timeout: 240000 }, async () => {
  const user = await newAccount();
  const env = tempHome();
  const bytes = randomBytes(16 * MiB);
  const node = await admin('POST', `/__dev/users/${user.id}/files`, { name: 'reel.mov', contentBase64: bytes.toString('base64') });
  const dest = join(env.HOME, 'Downloads');
  mkdirSync(dest, { recursive: true });

  await program(env, async (s) => {
    await signIn(s, user);
    // Slow enough to read speed and remaining time, and to cancel mid-way.
    await withFault({ method: 'GET', path: '/objects/*', action: 'drip', chunkSize: 256 * 1024, intervalMs: 100 }, async () => {
      const saving = probe(s, `done(await p.download(arguments[0]).then(() => true, (e) => ({ __error: String(e) })));`, node);
      chooseInNativeDialogSave(join(dest, 'reel.mov'));
      assert.equal(await saving, true);
      const status = await s.waitFor(
        `(() => { const t = document.querySelector('[data-hb-download-status]')?.textContent ?? ''; return t.includes('/s') && /\\d+ ?(s|秒|min|分钟)/.test(t) ? t : null })()`,
        30000,
      );
      assert.match(status, /%$/);
      await s.screenshot('download-running');
      await s.eval(`document.querySelector('[data-hb-download-cancel]').click(), true`);
      await s.waitFor(`document.querySelector('[data-hb-download-row]') === null`, 10000);
    });
    assert.deepEqual(readdirSync(dest), []);

    await withFault({ method: 'GET', path: '/objects/*', action: 'expired', status: 403, times: 2 }, async () => {
      void probe(s, `await p.download(arguments[0]); done(true);`, node);
      chooseInNativeDialogSave(join(dest, 'reel.mov'));
      await s.waitFor(`document.querySelector('[data-hb-download-row]')?.dataset.status === 'done'`, 60000);
    });
  });
  assert.deepEqual(readdirSync(dest), ['reel.mov']);
  assert.ok(readFileSync(join(dest, 'reel.mov')).equals(bytes));
});

function chooseInNativeDialogSave(path) {
  const env = { ...process.env };
  for (let i = 0; i < 100; i++) {
    const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '保存|Save'], { encoding: 'utf8', env });
    const id = found.stdout.split('\n').filter(Boolean).pop();
    if (id) {
      spawnSync('xdotool', ['windowactivate', '--sync', id], { env });
      spawnSync('xdotool', ['key', '--window', id, 'ctrl+a'], { env });
      spawnSync('xdotool', ['type', '--window', id, '--delay', '5', path], { env });
      spawnSync('xdotool', ['key', '--window', id, 'Return'], { env });
      return id;
    }
    spawnSync('sleep', ['0.1']);
  }
  throw new Error('the native save dialog did not open');
}

