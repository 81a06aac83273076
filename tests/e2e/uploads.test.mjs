// Uploads and downloads through the page's transfer queue in the real program
// against the development service: a folder tree picked in the native folder
// dialog, a crash and the restore from the journal (per account), part faults,
// cancel, and a download with an expiring address. Files are kept small: a
// few dozen 1 MiB parts (the service's part size is set to 1 MiB here) show
// the same behaviour as a file of hundreds of MiB, and a stalled part holds an
// upload mid-way where the test needs it.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, artifacts, tempHome, loadMs } from './support/driver.mjs';
import { admin, apiBase, request } from './support/devservice.mjs';
import { useOwnScreen } from './support/ownScreen.mjs';

const MiB = 1024 * 1024;
// Keys typed into native dialogs must reach this file's program, not a window of a test beside it.
await useOwnScreen();
// HARBELLE_E2E_ONLY=<parts of test names, split by |> runs just the matching tests of this file.
// Other test files share the service: give it back its own part size.
after(() => admin('POST', '/__dev/config', { partSize: 5 * MiB }));

function e2e(name, timeout, fn) {
  const wanted = process.env.HARBELLE_E2E_ONLY;
  test(name, { timeout, skip: Boolean(wanted) && !wanted.split('|').some((w) => name.includes(w)) }, fn);
}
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
  await s.waitFor(`document.readyState === 'complete' && window.__harbelleTransferProbe?.account() === ${JSON.stringify(user.id)}`, loadMs);
}

const probe = (s, body, ...args) => s.run(`const p = window.__harbelleTransferProbe; ${body}`, ...args);
const uploads = (s) => s.eval(`window.__harbelleTransferProbe.uploads()`);

// Starts a probe call without holding a script call open (a native dialog may
// be up meanwhile); `finished` polls for its answer.
async function start(s, call, ...args) {
  const key = '__e2e' + Math.random().toString(36).slice(2);
  await s.run(`const p = window.__harbelleTransferProbe;
    window[${JSON.stringify(key)}] = undefined;
    Promise.resolve().then(() => ${call}).then((v) => { window[${JSON.stringify(key)}] = { value: v ?? null }; },
      (e) => { window[${JSON.stringify(key)}] = { error: String(e?.message ?? e) }; });
    done(true);`, ...args);
  return {
    finished: async (ms = 120000) => {
      const r = await s.waitFor(`window[${JSON.stringify(key)}]`, ms).catch(async (e) => {
        throw new Error(e.message + ' uploads: ' + JSON.stringify(await uploads(s).catch(() => null)));
      });
      if (r.error !== undefined) throw new Error(r.error);
      return r.value;
    },
  };
}

async function waitUploads(s, predicate, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const rows = await uploads(s);
    if (predicate(rows)) return rows;
    if (Date.now() > end) throw new Error('uploads never matched: ' + JSON.stringify(rows));
    await sleep(200);
  }
}

async function program(env, fn) {
  const s = await Session.start({ env });
  try {
    await s.waitFor(`document.readyState === 'complete' && !!window.__harbelleTransferProbe`, loadMs);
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

// Drives a native file dialog (GTK's own under Xvfb) with its keyboard: the
// steps are keys ("key:alt+Home") and texts ("type:shoot/"), then Open or Save
// is pressed until the dialog has gone. A busy machine may drop a typed
// character; the dialog then shows an error, which Return closes, and the
// steps run again.
function answerNativeDialog(titles, steps, shot) {
  const env = { ...process.env };
  const x = (...args) => spawnSync('xdotool', args, { encoding: 'utf8', env });
  const pause = (s) => spawnSync('sleep', [String(s)]);
  const visible = () => x('search', '--onlyvisible', '--name', titles).stdout.split('\n').filter(Boolean);
  for (let i = 0; i < 100 && visible().length === 0; i++) pause(0.1);
  const [id] = visible();
  if (!id) throw new Error('the native dialog did not open');
  for (let attempt = 0; attempt < 3 && visible().includes(id); attempt++) {
    x('windowactivate', '--sync', id);
    pause(0.5);
    for (const step of steps) {
      const [kind, value] = [step.slice(0, step.indexOf(':')), step.slice(step.indexOf(':') + 1)];
      if (kind === 'key') x('key', '--clearmodifiers', value);
      else x('type', '--clearmodifiers', '--delay', '40', value);
      pause(0.6);
    }
    if (shot && attempt === 0) spawnSync('import', ['-window', 'root', join(artifacts, shot)], { env });
    for (const key of ['Return', 'alt+o', 'Return']) {
      if (!visible().includes(id)) break;
      x('key', '--clearmodifiers', key);
      pause(0.8);
    }
  }
  if (visible().includes(id)) {
    spawnSync('import', ['-window', 'root', join(artifacts, 'native-dialog-stuck.png')], { env });
    throw new Error('the native dialog stayed open');
  }
}
// The folder sits in the home folder: Alt+Home opens it, the location field
// opens the folder, and Open picks the folder being shown.
const chooseInNativeDialog = (name) =>
  answerNativeDialog('上传|[Uu]pload', ['key:alt+Home', 'key:ctrl+l', 'key:ctrl+a', `type:${name}/`], 'native-folder-dialog.png');
// The save dialog's name field takes a path from the home folder.
const chooseInNativeDialogSave = (pathInHome) => answerNativeDialog('保存|Save', ['key:ctrl+a', `type:~/${pathInHome}`]);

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

e2e('a folder tree picked in the native dialog goes up whole; every object equals its local file', 240000, async () => {
  await admin('POST', '/__dev/config', { partSize: MiB });
  const user = await newAccount();
  const env = tempHome();
  const root = join(env.HOME, 'shoot');
  const local = makeTree(root);
  const target = await folder(user, 'Current');

  await program(env, async (s) => {
    await signIn(s, user);
    const picking = await start(s, `p.pickDirectoryAndSubmit(arguments[0])`, target.id);
    chooseInNativeDialog('shoot');
    await waitUploads(s, (rows) => rows.length > 0, 20000);
    await s.screenshot('uploads-folder-tree-running');
    const result = await picking.finished();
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

e2e('a crash mid-upload resumes from the journal for its own account only, with the same task and key', 300000, async () => {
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
      await start(s, `p.submitPaths([arguments[0]], arguments[1])`, path, target.id);
      await waitUploads(s, (rows) => rows[0]?.percent >= 40);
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

  // Bob signs in on the same machine: his own pending upload is restored and
  // completes, none of Alice's files go into his folders. Alice's stored
  // session may start restoring her upload first; the test swaps the stored
  // tokens behind the session's back, which no user can, so her upload's own
  // requests are held until that program ends: none of them can go out with
  // Bob's token and come back "not found".
  const note = join(env.HOME, 'bob-note.txt');
  writeFileSync(note, 'bob was here');
  const aliceParts = (await requests('/v1/uploads/*', 'GET')).find((r) => r.path.endsWith('/parts') && r.headers.authorization === `Bearer ${alice.token}`);
  assert.ok(aliceParts, "Alice's upload listed its parts before the crash");
  await withFault({ path: aliceParts.path, action: 'stall', ms: 120000 }, () => program(env, async (s) => {
    const task = { taskId: randomUUID(), localPath: note, parentId: null, clientRequestId: randomUUID(), accountId: bob.id };
    await s.run(`const r = await fetch('ipc://localhost/register_upload_task', { method: 'POST', body: JSON.stringify(arguments[0]) }); done(r.ok);`, task);
    await signIn(s, bob);
    for (const end = Date.now() + 60000; !(await tree(bob, null))['bob-note.txt']; ) {
      if (Date.now() > end) throw new Error("Bob's own pending upload was never restored");
      await sleep(200);
    }
    await s.waitFor(`window.__harbelleTransferProbe.uploads().length === 0`, 60000);
    // Alice's stored session may restore her upload before Bob signs in; with
    // Bob's token only his own file goes out.
    const sent = (await requests('/v1/uploads/init', 'POST')).slice(initsBefore);
    const asBob = sent.filter((r) => r.headers.authorization === `Bearer ${bob.token}`);
    assert.deepEqual(asBob.map((r) => r.body.name), ['bob-note.txt']);
  }));
  await admin('POST', '/__dev/faults/release');
  assert.deepEqual(Object.keys(await tree(bob, null)), ['bob-note.txt']);

  // Alice again: the upload comes back under its task id and completes.
  await program(env, async (s) => {
    await signIn(s, alice);
    await s.waitFor(`window.__harbelleTransferProbe.uploads().some((u) => u.id === ${JSON.stringify(journal.row.id)})`, 20000);
    await s.waitFor(`window.__harbelleTransferProbe.uploads().length === 0`, 120000);
    const rows = await s.run(`done(await (await fetch('ipc://localhost/list_pending_upload_tasks', { method: 'POST', body: '{}' })).json());`);
    assert.deepEqual(rows, []);
  });
  const initBodies = await requests('/v1/uploads/init', 'POST');
  // The same idempotency key as before the crash.
  assert.equal(initBodies.at(-1).body.clientRequestId, journal.rows[0].clientRequestId);
  assert.equal(initBodies[initsBefore - 1].body.clientRequestId, journal.rows[0].clientRequestId);
  const files = await children(alice, target.id);
  assert.deepEqual(files.map((n) => n.name), ['take.mov']);
  assert.equal(sha256(await storedBytes(alice, files[0])), sha256(bytes));
});

e2e('a part stalled, then reset, then refused once still completes; a cancel deletes the service session', 240000, async () => {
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
      const result = await (await start(s, `p.submitPaths([arguments[0]], null)`, path)).finished();
      assert.deepEqual(result, { succeeded: 1, cancelled: 0, failures: [] });
      const puts = await requests('/objects/uploads/*', 'PUT');
      for (const n of [2, 3, 4]) assert.ok(puts.filter((e) => e.path.endsWith('/' + n)).length >= 2, `part ${n} was sent again`);
    } finally {
      for (const id of ids) await admin('DELETE', `/__dev/faults/${id}`);
    }
    const [node] = (await children(user, null)).filter((n) => n.name === 'faulty.bin');
    assert.equal(sha256(await storedBytes(user, node)), sha256(bytes));

    await withFault({ method: 'PUT', path: '/objects/uploads/*/3', action: 'stall', ms: 60000 }, async () => {
      const run = await start(s, `p.submitPaths([arguments[0]], null)`, slow);
      await waitUploads(s, (rows) => rows[0]?.percent > 0, 30000);
      await s.screenshot('uploads-before-cancel');
      const [row] = await uploads(s);
      await s.eval(`document.querySelector('[data-hb-upload-row="${row.id}"] [data-hb-upload-cancel]').click(), true`);
      assert.deepEqual(await run.finished(), { succeeded: 0, cancelled: 1, failures: [] });
    });
    const deletes = await requests('/v1/uploads/*', 'DELETE');
    assert.equal(deletes.length, 1);
    assert.deepEqual((await children(user, null)).map((n) => n.name), ['faulty.bin']);
  });
});

e2e('a failed upload retried from the panel sends only its missing parts', 120000, async () => {
  await admin('POST', '/__dev/config', { partSize: MiB });
  const user = await newAccount();
  const env = tempHome();
  const path = join(env.HOME, 'retry.bin');
  const bytes = randomBytes(5 * MiB + 99);
  writeFileSync(path, bytes);

  await program(env, async (s) => {
    await signIn(s, user);
    const since = (await admin('GET', '/__dev/log?path=/nothing')).last;
    const run = await withFault({ method: 'PUT', path: '/objects/uploads/*/3', action: 'status', status: 404, times: 1 }, async () => {
      const r = await start(s, `p.submitPaths([arguments[0]], null)`, path);
      return r.finished();
    });
    assert.equal(run.failures.length, 1);
    const [row] = await waitUploads(s, (rows) => rows[0]?.phase === 'failed' && rows[0]?.canRetry);
    await s.screenshot('uploads-failed-row');
    await s.eval(`document.querySelector('[data-hb-upload-row="${row.id}"] [data-hb-upload-retry]').click(), true`);
    await waitUploads(s, (rows) => rows.length === 0, 30000);
    const puts = (await requests('/objects/uploads/*', 'PUT')).filter((e) => e.seq > since);
    const sent = puts.map((e) => Number(e.path.split('/').pop())).sort((a, b) => a - b);
    assert.deepEqual(sent, [1, 2, 3, 3, 4, 5, 6]);
    const inits = (await requests('/v1/uploads/init', 'POST')).filter((e) => e.seq > since && e.body?.sha256 === sha256(bytes));
    assert.equal(inits.length, 1);
  });
  const [node] = (await children(user, null)).filter((n) => n.name === 'retry.bin');
  assert.equal(sha256(await storedBytes(user, node)), sha256(bytes));
});

e2e('a download shows speed and remaining time, is cancelled without a part file, then survives expiring addresses', 240000, async () => {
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
      const saving = await start(s, `p.download(arguments[0])`, node);
      chooseInNativeDialogSave('Downloads/reel.mov');
      await saving.finished();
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
      const saving = await start(s, `p.download(arguments[0])`, node);
      chooseInNativeDialogSave('Downloads/reel.mov');
      await saving.finished();
      await s.waitFor(`document.querySelector('[data-hb-download-row]')?.dataset.status === 'done'`, 60000);
    });
  });
  assert.deepEqual(readdirSync(dest), ['reel.mov']);
  assert.ok(readFileSync(join(dest, 'reel.mov')).equals(bytes));
});
