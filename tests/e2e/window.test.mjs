// Window, tray and launch behaviour of the real program under Xvfb.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, existsSync, chmodSync, truncateSync } from 'node:fs';
import { join } from 'node:path';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { tempHome, invokeInPage, binary, withSession, Session, loadMs } from './support/driver.mjs';
import { admin, apiBase, newUser, request } from './support/devservice.mjs';
import { openWithStoredSession } from './support/storedSession.mjs';
import { privateBus, startTrayHost, startNotificationService } from './support/desktopBus.mjs';
import { processes, descendsFrom, isPageProcess, running, holdsOpen } from './support/procfs.mjs';
import { startDragSource, xdotool } from './support/dropOntoWindow.mjs';
import { startScreen, useOwnScreenForEachTest } from './support/ownScreen.mjs';
import { until } from './support/wait.mjs';

// These tests move the pointer, press keys, need the keyboard focus and look
// windows up by class: each gets a screen of its own, apart from tests running
// beside it and from what the test before it left (the pointer's place, the focus).
useOwnScreenForEachTest();

function sessionEnv(env) {
  return { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', GSETTINGS_BACKEND: 'memory', ...env };
}

// Starts the program again with the session's folders; resolves to its exit code.
function launchAgain(env, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env: sessionEnv(env), stdio: 'ignore' });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('second launch did not exit')); }, 10000);
    child.on('exit', (code) => { clearTimeout(timer); resolve(code); });
  });
}

function call(s, cmd, args) {
  return s.run(`${invokeInPage} done(await invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args ?? {})}));`);
}

// The program's top-level X window (the one carrying the page's title).
function programWindow() {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--classname', 'harbelle'], { encoding: 'utf8' });
  return found.stdout.trim().split('\n').filter(Boolean);
}

function wmState(id) {
  return spawnSync('xprop', ['-id', id, '_NET_WM_STATE'], { encoding: 'utf8' }).stdout;
}

const shownInPage = `document.visibilityState === 'visible' && document.hasFocus()`;

function hideThenBringBack(name, bringBack) {
  test(`${name} brings the hidden window back`, async () => {
    await withTrayHost(tempHome(), async (env, host) => withSession(env, async (s) => {
      await host.next((m) => m.item);
      await s.waitFor(shownInPage);
      assert.deepEqual(await call(s, 'hide_to_tray'), { ok: true, value: null });
      await s.waitFor(`document.visibilityState === 'hidden'`);
      assert.deepEqual(programWindow(), []);

      await bringBack(s, env);
      await s.waitFor(shownInPage);
      const [id] = programWindow();
      assert.ok(id, 'the window is mapped again');
      assert.doesNotMatch(wmState(id), /SKIP_TASKBAR/);
    }));
  });
}

hideThenBringBack('a second launch, which exits 0,', async (s, env) => {
  assert.equal(await launchAgain(env, []), 0);
});

// The desktop's way: the registered scheme handler starts the program with the address.
hideThenBringBack('a deep link opened through the desktop', async (s, env) => {
  assert.deepEqual(await call(s, 'register_desktop_scheme', { scheme: 'talvenor-harbelle-universal' }), { ok: true, value: null });
  const opened = spawnSync('gio', ['open', 'talvenor-harbelle-universal://open?from=test'], { env: sessionEnv(env), encoding: 'utf8', timeout: 10000 });
  assert.equal(opened.status, 0, opened.stderr);
});

// Makes a recorder script the default handler of https and mailto addresses in
// the session's own XDG folders, as a desktop's browser would be.
function installRecordingBrowser(env) {
  const record = join(env.HOME, 'opened.txt');
  const script = join(env.HOME, 'recorder.mjs');
  writeFileSync(script, `import { appendFileSync } from 'node:fs';\nappendFileSync(${JSON.stringify(record)}, process.argv.slice(3).join(' ') + '\\n');\n`);
  const apps = join(env.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(join(apps, 'test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=node ${script} --detach %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\nNoDisplay=true\n`);
  writeFileSync(join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=test-browser.desktop\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/mailto=test-browser.desktop\n');
  return () => (existsSync(record) ? readFileSync(record, 'utf8').trim().split('\n') : []);
}

test('the opener hands checked addresses to the default handler; popups never become views', async () => {
  const env = tempHome();
  const opened = installRecordingBrowser(env);
  await withSession(env, async (s) => {
    const results = await s.run(`${invokeInPage}
      const out = {};
      for (const path of ['https://example.test/a?b=1;c', 'mailto:someone@example.test', 'javascript:alert(1)',
                          'file:///etc/passwd', 'https://', 'word']) out[path] = await invoke('plugin:shell|open', { path });
      done(out);`);
    assert.deepEqual(results['https://example.test/a?b=1;c'], { ok: true, value: null });
    assert.deepEqual(results['mailto:someone@example.test'], { ok: true, value: null });
    for (const refused of ['javascript:alert(1)', 'file:///etc/passwd', 'https://', 'word'])
      assert.equal(results[refused].ok, false, refused);

    // Links that open a new window: an https address goes to the browser, anything else nowhere.
    // The last https link comes after the refused ones: once it is opened, they were decided.
    await s.eval(`(() => {
      for (const [id, href] of [['web', 'https://example.test/popup'], ['mail', 'mailto:x@example.test'], ['blank', 'about:blank'],
                                ['last', 'https://example.test/last']]) {
        const a = document.createElement('a');
        Object.assign(a, { id, href, target: '_blank', textContent: id });
        Object.assign(a.style, { position: 'fixed', zIndex: 99999, left: '10px', top: (100 + 30 * document.querySelectorAll('a[target]').length) + 'px' });
        document.body.append(a);
      }
      return true;
    })()`);
    for (const id of ['web', 'mail', 'blank', 'last']) {
      await s.click('#' + id);
    }
    await until(() => opened().length >= 4 && opened().includes('https://example.test/popup') && opened().includes('https://example.test/last'),
      { what: 'the browser to get the popup addresses' });
    assert.deepEqual(opened().sort(),
      ['https://example.test/a?b=1;c', 'https://example.test/last', 'https://example.test/popup', 'mailto:someone@example.test']);
    assert.match(await s.eval(`location.href`), /^harbelle:\/\/localhost\/index\.html/);
  });
});

test('close preference round trip; rejected values store nothing', async () => {
  const env = tempHome();
  await withSession(env, async (s) => {
    const out = await s.run(`${invokeInPage}
      const out = [];
      out.push(await invoke('close_preference'));
      for (const action of ['Tray', 'exit ', '', 'minimize']) out.push(await invoke('set_close_preference', { action }));
      out.push(await invoke('close_preference'));
      out.push(await invoke('set_close_preference', { action: 'tray' }));
      out.push(await invoke('close_preference'));
      out.push(await invoke('set_close_preference', { action: 'exit' }));
      out.push(await invoke('close_preference'));
      done(out);`);
    const rejected = { ok: false, error: '不支持的关闭去向' };
    assert.deepEqual(out, [
      { ok: true, value: null }, rejected, rejected, rejected, rejected, { ok: true, value: null },
      { ok: true, value: null }, { ok: true, value: 'tray' }, { ok: true, value: null }, { ok: true, value: 'exit' },
    ]);
  });
});

test('window events: a close request the page keeps the window for, and resizes', async () => {
  const env = tempHome();
  await withSession(env, async (s) => {
    // The front end's own close flow would quit when nobody is signed in: keep the program for this test.
    await s.eval(`(() => {
      const fetch = window.fetch.bind(window);
      window.fetch = (url, init) => String(url).endsWith('/exit_application') ? Promise.resolve(new Response('null')) : fetch(url, init);
      return true;
    })()`);
    await s.eval(`(window.__closeRequests = 0, window.__sizes = [],
      window.__HARBELLE_SHELL__.on('window://close-requested', () => { window.__closeRequests++; }),
      window.__HARBELLE_SHELL__.on('window://resized', (e) => window.__sizes.push(e.payload)), true)`);
    assert.deepEqual(await call(s, 'plugin:window|close'), { ok: true, value: null });
    await s.waitFor(`window.__closeRequests === 1`);
    assert.equal(await s.eval(`document.visibilityState`), 'visible');

    const [id] = programWindow();
    xdotool('windowmove', '--sync', id, '10', '10');
    xdotool('windowsize', '--sync', id, '1400', '800');
    await s.waitFor(`window.__sizes.length > 0`);
    assert.deepEqual(await s.eval(`window.__sizes`), [{ width: 1400, height: 800 }]);
  });
});

function geometry(id) {
  const out = spawnSync('xdotool', ['getwindowgeometry', id], { encoding: 'utf8' }).stdout;
  const [, x, y] = out.match(/Position: (-?\d+),(-?\d+)/);
  const [, width, height] = out.match(/Geometry: (\d+)x(\d+)/);
  return { x: +x, y: +y, width: +width, height: +height };
}

// No monitor can be plugged on the virtual screen: the developer build's
// SIGUSR1 makes the display watcher take the next read as a change.
test('a display change puts a resized window back to its default size, centred', async () => {
  const env = tempHome();
  await withSession(env, async (s) => {
    await s.waitFor(shownInPage);
    const [id] = programWindow();
    xdotool('windowsize', '--sync', id, '1500', '900');
    xdotool('windowmove', '--sync', id, '30', '40');
    const pid = Number(spawnSync('xdotool', ['getwindowpid', id], { encoding: 'utf8' }).stdout.trim());
    process.kill(pid, 'SIGUSR1');
    const want = { x: 320, y: 180, width: 1280, height: 720 };
    await until(() => JSON.stringify(geometry(id)) === JSON.stringify(want), { what: `the window at ${JSON.stringify(want)}` })
      .catch((e) => { throw new Error(`${e.message}, it is at ${JSON.stringify(geometry(id))}`); });
  });
});

// The document viewers show generated documents in sandboxed srcdoc frames.
test('sandboxed srcdoc frames load; the top frame never leaves our pages', async () => {
  const env = tempHome();
  await withSession(env, async (s) => {
    await s.eval(`(() => {
      const frame = document.createElement('iframe');
      frame.id = 'generated';
      frame.sandbox = 'allow-same-origin';
      frame.srcdoc = '<p>generated document</p>';
      document.body.append(frame);
      return true;
    })()`);
    await s.waitFor(`document.getElementById('generated').contentDocument?.body?.textContent === 'generated document'`);

    // The top frame may load about:srcdoc for a moment; our pages are loaded
    // again over it. The marker tells the reloaded document from this one.
    await s.eval(`(window.__beforeLeaving = true, location.href = 'about:srcdoc', true)`).catch(() => {});
    await s.waitFor(`window.__beforeLeaving === undefined && document.readyState === 'complete'
      && location.href.startsWith('harbelle://localhost/')`, 20000).catch(async (e) => {
      throw new Error(`${e.message}; the top frame shows ${await s.eval('location.href').catch(() => '?')}`);
    });
  });
});

// The page process of the program: a WebKitWebProcess below it.
function pageProcess(programPid) {
  const table = processes();
  return table.find((p) => isPageProcess(p) && descendsFrom(table, p.pid, programPid))?.pid ?? 0;
}

// Distinct colours in the window's picture: 1 for a blank view.
function colours(id) {
  const r = spawnSync('import', ['-window', id, '-format', '%k', 'info:'], { encoding: 'utf8' });
  return Number(r.stdout.trim()) || 0;
}

// WebDriver ends its session with the crashed page, so the window is watched from outside.
test('a page process that dies is replaced and the pages load again', async () => {
  const env = tempHome();
  let pid = 0;
  try {
    await withSession(env, async (s) => {
      await s.waitFor(shownInPage);
      const [id] = programWindow();
      pid = Number(spawnSync('xdotool', ['getwindowpid', id], { encoding: 'utf8' }).stdout.trim());
      const page = pageProcess(pid);
      assert.ok(page > 0, 'found the page process');
      process.kill(page, 'SIGKILL');
      await until(() => { const replaced = pageProcess(pid); return replaced && replaced !== page; }, { what: 'a new page process' });
      await until(() => colours(id) > 50, { what: 'the window to show the pages again', every: 200 });
      assert.match(s.log(), /网页进程已退出，重新载入页面 reason=crashed/);
    });
  } finally {
    if (pid && existsSync(`/proc/${pid}`)) process.kill(pid, 'SIGKILL');
  }
});

// Drags `file` from the drag source onto the window; ends with a drop there
// or, with `back`, by returning to the source and releasing it there.
async function dragFile(s, env, file, { back = false } = {}) {
  const source = await startDragSource(sessionEnv(env), file);
  const seen = (types) => `window.__drops.some((e) => ${JSON.stringify(types)}.includes(e.type))`;
  try {
    await source.grab();
    // The paths come with the first data of the drag; later moves are "over".
    await source.moveUntil(940, 556, () => s.eval(seen(['enter'])), 'the drag to enter the page');
    await source.moveUntil(960, 556, () => s.eval(seen(['over'])), 'the drag to move over the page');
    if (back) await source.moveUntil(100, 100, () => s.eval(seen(['leave'])), 'the drag to leave the page');
    await source.release();
    await s.waitFor(seen(['drop', 'leave']));
  } finally {
    source.stop();
  }
  return s.eval('window.__drops');
}

test('a dropped file reaches the page as its native path; a drag that turns back only leaves', async () => {
  const env = tempHome();
  const file = join(env.HOME, 'dropped 文件.txt');
  writeFileSync(file, 'hello');
  await withSession(env, async (s) => {
    await s.eval(`(window.__drops = [], window.__HARBELLE_SHELL__.on('window://drag-drop', (e) => window.__drops.push(e.payload)), true)`);
    const drops = await dragFile(s, env, file);
    const types = drops.map((e) => e.type);
    assert.equal(types[0], 'enter');
    assert.ok(types.includes('over'));
    assert.equal(types.at(-1), 'drop');
    assert.ok(!types.includes('leave'));
    assert.deepEqual(drops[0].paths, [file]);
    assert.deepEqual(drops.at(-1).paths, [file]);
    assert.equal(typeof drops.at(-1).position.x, 'number');
    assert.match(await s.eval(`location.href`), /^harbelle:\/\/localhost\/index\.html/);

    await s.eval(`(window.__drops = [], true)`);
    const turned = (await dragFile(s, env, file, { back: true })).map((e) => e.type);
    assert.equal(turned[0], 'enter');
    assert.equal(turned.at(-1), 'leave');
    assert.ok(!turned.includes('drop'));
  });
});

test('tray on a status-notifier host: the menu restores the window, quit twice quits once', async () => {
  const env = tempHome();
  const bus = await privateBus(env);
  const address = bus.address;
  const children = [bus];
  try {
    const host = startTrayHost(env, address);
    children.push(host);
    const next = host.next;
    await next((m) => m.ready);

    await withSession({ ...env, DBUS_SESSION_BUS_ADDRESS: address }, async (s) => {
      const item = await next((m) => m.item);
      assert.equal(item.item, 'harbelle-main');
      assert.equal(item.title, 'Harbelle 苓泊');
      assert.deepEqual(item.entries.map((e) => e.label), ['打开苓泊 (Open)', '退出苓泊 (Exit)']);
      for (const e of item.entries) assert.ok(e.icon > 0, `${e.label} has an icon`);
      const [open, quit] = item.entries;

      assert.deepEqual(await call(s, 'hide_to_tray'), { ok: true, value: null });
      await s.waitFor(`document.visibilityState === 'hidden'`);
      host.stdin.write(`click ${open.id}\n`);
      await s.waitFor(`document.visibilityState === 'visible' && document.hasFocus()`);

      const [id] = programWindow();
      const pid = Number(spawnSync('xdotool', ['getwindowpid', id], { encoding: 'utf8' }).stdout.trim());
      assert.ok(pid > 0);
      host.stdin.write(`click ${quit.id}\nclick ${quit.id}\n`);
      await until(() => !running(pid), { what: 'the program to end' });
    });
  } finally {
    for (const c of children.reverse()) c.kill();
  }
});

// A private session bus with the status-notifier host on it: `fn` gets the
// environment that puts the program on that bus, and the host.
async function withTrayHost(env, fn) {
  const bus = await privateBus(env);
  const host = startTrayHost(env, bus.address);
  try {
    await host.next((m) => m.ready);
    return await fn({ ...env, DBUS_SESSION_BUS_ADDRESS: bus.address }, host);
  } finally {
    host.kill();
    bus.kill();
  }
}

// A bare screen ignores iconify requests: this one runs under a real window
// manager, which keeps the window's state in WM_STATE and _NET_WM_STATE.
test('without any tray host, closing to the tray minimizes: the window stays in the taskbar and comes back', async () => {
  const screen = await startScreen({ windowManager: true });
  const onScreen = (command, ...args) => spawnSync(command, args, { encoding: 'utf8', env: { ...process.env, DISPLAY: screen.display } }).stdout;
  const iconic = (id) => /window state: Iconic/.test(onScreen('xprop', '-id', id, 'WM_STATE'));
  const { session } = await admin('POST', '/__dev/users', { seed: false });
  const env = { ...tempHome(), DISPLAY: screen.display };
  try {
    await withSession(env, async (s) => {
      await s.waitFor(shownInPage, loadMs);
      assert.deepEqual(await call(s, 'set_close_preference', { action: 'tray' }), { ok: true, value: null });
      await openWithStoredSession(s, session);
      await s.waitFor(`document.querySelector('[data-hb-workspace]') !== null`, loadMs);
      const [id] = onScreen('xdotool', 'search', '--onlyvisible', '--classname', 'harbelle').trim().split('\n');
      assert.ok(id, 'the window is mapped');
      assert.equal(iconic(id), false);

      // The title bar's close button, as a signed-in user with "tray" remembered.
      await s.click('[data-hb-win="close"]');
      await until(() => iconic(id), { what: 'the window to be iconified' });
      const state = onScreen('xprop', '-id', id, '_NET_WM_STATE');
      assert.match(state, /_NET_WM_STATE_HIDDEN/);
      assert.doesNotMatch(state, /SKIP_TASKBAR/);
      await s.waitFor(`document.visibilityState === 'hidden'`);

      // The taskbar's way back: the window manager activates it.
      onScreen('xdotool', 'windowactivate', id);
      await s.waitFor(shownInPage, loadMs);
      assert.equal(iconic(id), false);
    });
  } finally {
    screen.stop();
  }
});

// The program under a small wrapper that keeps its exit code and standard error.
function recordingProgram(env) {
  const wrapper = join(env.HOME, 'harbelle-recorded');
  writeFileSync(wrapper, `#!/bin/sh\n${JSON.stringify(binary)} "$@" 2>${JSON.stringify(join(env.HOME, 'stderr.txt'))}\n` +
    `echo $? >${JSON.stringify(join(env.HOME, 'exit-code.txt'))}\n`);
  chmodSync(wrapper, 0o755);
  return wrapper;
}

test('a panel that starts later gets the item; Activate restores; quitting with a part upload stalled and a hash running ends cleanly', async () => {
  const user = await newUser();
  const env = tempHome();
  const source = join(env.HOME, 'part.bin');
  writeFileSync(source, randomBytes(6 * 1024 * 1024));
  // Sparse and large: its hash is still running when the program quits.
  const huge = join(env.HOME, 'huge.bin');
  writeFileSync(huge, '');
  truncateSync(huge, 8 * 1024 * 1024 * 1024);
  const init = await request('POST', `${apiBase}/uploads/init`, {
    token: user.token,
    body: { clientRequestId: randomUUID(), name: 'part.bin', size: 6 * 1024 * 1024, sha256: createHash('sha256').update(readFileSync(source)).digest('hex'), mimeType: 'application/octet-stream' },
  });
  assert.equal(init.status, 200, init.body.toString());
  const presigned = await request('POST', `${apiBase}/uploads/${init.json.sessionId}/parts`, { token: user.token, body: { partNumbers: [1] } });
  const partUrl = presigned.json.parts[0].url;

  const bus = await privateBus(env);
  const busEnv = { ...env, DBUS_SESSION_BUS_ADDRESS: bus.address, NO_AT_BRIDGE: '1' };
  const children = [bus];
  let pid = 0;
  try {
    const s = await Session.start({ env: busEnv, program: recordingProgram(env) });
    try {
      await s.waitFor(shownInPage);
      const host = startTrayHost(env, bus.address);
      children.push(host);
      const item = await host.next((m) => m.item);
      assert.equal(item.item, 'harbelle-main');
      assert.equal(item.tooltip, 'Harbelle 苓泊');
      assert.ok(item.icons.length > 0, 'the icon comes as pixels');

      assert.deepEqual(await call(s, 'hide_to_tray'), { ok: true, value: null });
      await s.waitFor(`document.visibilityState === 'hidden'`);
      // The middle click (SecondaryActivate) does nothing; the left click (Activate) restores.
      host.stdin.write('secondary\n');
      await host.next((m) => m.answered === 'secondary');
      // A bridge call runs on the main thread after that: a show would have been asked for by now.
      assert.deepEqual(await call(s, 'close_preference'), { ok: true, value: null });
      assert.deepEqual(programWindow(), []);
      assert.equal(await s.eval(`document.visibilityState`), 'hidden');
      host.stdin.write('activate\n');
      await s.waitFor(shownInPage);
      const [id] = programWindow();
      pid = Number(spawnSync('xdotool', ['getwindowpid', id], { encoding: 'utf8' }).stdout.trim());

      const { id: fault } = await admin('POST', '/__dev/faults', { method: 'PUT', path: new URL(partUrl).pathname, action: 'stall', ms: 60000 });
      try {
        await s.eval(`(fetch('ipc://localhost/put_part', { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ path: ${JSON.stringify(source)}, url: ${JSON.stringify(partUrl)}, start: 0, end: ${6 * 1024 * 1024},
            taskId: crypto.randomUUID(), attemptId: crypto.randomUUID() }) }),
          fetch('ipc://localhost/hash_file', { method: 'POST', headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ path: ${JSON.stringify(huge)}, taskId: crypto.randomUUID() }) }), true)`);
        await until(async () => (await admin('GET', '/__dev/faults')).items.find((r) => r.id === fault)?.hits, { what: 'the part upload to stall' });
        await until(() => holdsOpen(pid, huge), { what: 'the hash to read the large file' });
        // Start-up talk of the platform (sound, video sinks) is not ours: only
        // what the quit itself writes counts.
        const stderr = join(env.HOME, 'stderr.txt');
        const before = readFileSync(stderr).length;
        const [quit] = item.entries.slice(-1);
        host.stdin.write(`click ${quit.id}\n`);
        const code = join(env.HOME, 'exit-code.txt');
        await until(() => existsSync(code), { what: 'the program to end' });
        assert.equal(readFileSync(code, 'utf8').trim(), '0');
        assert.equal(readFileSync(stderr).subarray(before).toString(), '');
      } finally {
        await admin('DELETE', `/__dev/faults/${fault}`);
      }
    } finally {
      await s.stop();
    }
  } finally {
    if (pid && existsSync(`/proc/${pid}`)) process.kill(pid, 'SIGKILL');
    for (const c of children.reverse()) c.kill();
  }
});

const notifyCalls = `${invokeInPage}
  done([await invoke('plugin:notification|is_permission_granted'),
        await invoke('plugin:notification|notify', { options: { title: '苓泊已退到后台', body: '3 个上传任务将在后台继续，不会中断' } }),
        await invoke('plugin:notification|notify', { options: { body: 'no title' } })]);`;

test('notifications: the permission check is honest and a notification reaches the service', async () => {
  const env = tempHome();
  // No session bus at all: no permission, and notifying fails with a clear error.
  await withSession(env, async (s) => {
    const [granted, notified] = await s.run(notifyCalls);
    assert.deepEqual(granted, { ok: true, value: false });
    assert.deepEqual(notified, { ok: false, error: '系统通知服务不可用' });
  });

  const bus = await privateBus(env);
  const service = startNotificationService(env, bus.address);
  try {
    await service.next((m) => m.ready);
    await withSession({ ...env, DBUS_SESSION_BUS_ADDRESS: bus.address }, async (s) => {
      const [granted, notified, untitled] = await s.run(notifyCalls);
      assert.deepEqual(granted, { ok: true, value: true });
      assert.deepEqual(notified, { ok: true, value: null });
      assert.equal(untitled.ok, false);
      const shown = await service.next((m) => m.summary);
      assert.deepEqual(shown, { app: 'Talvenor-Harbelle', summary: '苓泊已退到后台', body: '3 个上传任务将在后台继续，不会中断' });
    });
  } finally {
    service.kill();
    bus.kill();
  }
});

// Starts a dialog command in the page, answers the dialog with keys and returns the page's answer.
async function answerDialog(s, command, options, keys) {
  await s.eval(`(window.__dialog = undefined, fetch('ipc://localhost/' + encodeURIComponent(${JSON.stringify(command)}),
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ options: ${JSON.stringify(options)} }) })
    .then(async (r) => { window.__dialog = { ok: r.ok, value: await r.json() }; }), true)`);
  const dialog = () => spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${options.title}$`], { encoding: 'utf8' }).stdout.trim().split('\n')[0];
  const id = await until(dialog, { what: `the dialog "${options.title}" to open` });
  // Keys that come before the dialog has the focus or has listed its folder
  // are lost: while it stays open, give it the focus and the keys again.
  const answered = () => s.eval('window.__dialog !== undefined');
  await until(async () => {
    if (await answered()) return true;
    if (dialog() !== id) return false;
    xdotool('windowfocus', '--sync', id);
    for (const key of keys) xdotool('key', key);
    return s.holdsWithin('window.__dialog !== undefined', 2000);
  }, { what: `an answer from the dialog "${options.title}"`, ms: 60000 });
  return s.eval('window.__dialog');
}

test('open and save dialogs answer native paths, or null when cancelled', async () => {
  const env = tempHome();
  const dir = join(env.HOME, 'pick');
  mkdirSync(dir);
  for (const name of ['a.txt', 'b.txt', 'c.bin']) writeFileSync(join(dir, name), name);
  await withSession(env, async (s) => {
    const cases = [
      ['plugin:dialog|open', { title: 'files', multiple: true, defaultPath: dir, filters: [{ name: 'Text', extensions: ['txt'] }] },
        ['ctrl+a', 'Return'], [join(dir, 'a.txt'), join(dir, 'b.txt')]],
      ['plugin:dialog|open', { title: 'folder', directory: true, defaultPath: dir }, ['Return'], dir],
      ['plugin:dialog|open', { title: 'folders', directory: true, multiple: true, defaultPath: dir }, ['Return'], [dir]],
      ['plugin:dialog|save', { title: 'save', defaultPath: join(dir, '新 名字.txt') }, ['Return'], join(dir, '新 名字.txt')],
      ['plugin:dialog|open', { title: 'cancelled', defaultPath: dir }, ['Escape'], null],
    ];
    for (const [command, options, keys, expected] of cases)
      assert.deepEqual(await answerDialog(s, command, options, keys), { ok: true, value: expected }, options.title);

    const bad = await s.run(`${invokeInPage} done(await invoke('plugin:dialog|open', { options: { filters: 'txt' } }));`);
    assert.equal(bad.ok, false);
  });
});
