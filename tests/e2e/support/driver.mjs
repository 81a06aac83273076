// Drives the real program through WebKitGTK's WebDriver. Each session gets its
// own data folders, so tests never share a database.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import net from 'node:net';
import { running } from './procfs.mjs';

export const repoRoot = resolve(new URL('../../..', import.meta.url).pathname);
export const binary = process.env.HARBELLE_BINARY || join(repoRoot, 'build-dev', 'harbelle');
export const artifacts = process.env.HARBELLE_ARTIFACTS || join(repoRoot, 'artifacts');
// How long a page load may take at most (the program's start, a reload, a
// sign-in) and any other step: on a machine busy with other work many times what it takes
// on an idle one. Waits end as soon as their condition holds; these only turn
// a condition that never comes into a failure.
export const loadMs = 300000;
export const stepMs = 120000;

export function freePort() {
  return new Promise((ok, fail) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
    srv.on('error', fail);
  });
}

export function tempHome() {
  const home = mkdtempSync(join(tmpdir(), 'harbelle-e2e-'));
  // Each session also gets its own runtime folder, so single-instance sockets never meet.
  const runtime = join(home, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  return { HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache'), XDG_RUNTIME_DIR: runtime };
}

async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((res) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); res(true); });
      s.on('error', () => res(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`WebDriver did not listen on ${port}`);
}

// How long a page's script may run (an execute/async call) before WebDriver ends it.
const scriptMs = 120000;

export class Session {
  static async start({ env = {}, args = [], program = binary } = {}) {
    const port = await freePort();
    const childEnv = { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', GSETTINGS_BACKEND: 'memory', ...env };
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    driver.stdout.on('data', (d) => { log += d; });
    driver.stderr.on('data', (d) => { log += d; });
    const s = new Session(port, driver, () => log);
    try {
      await waitForPort(port, loadMs);
      // WebDriver answers once the program it started takes the session; a
      // program that ends first (it handed its start to one still running in
      // the same folders, or it failed) would leave the answer pending for ever.
      const ask = s.request('POST', '/session', {
        capabilities: { alwaysMatch: { timeouts: { script: scriptMs }, 'webkitgtk:browserOptions': { binary: program, args: ['--automation', ...args] } } },
      });
      const res = await Promise.race([ask, s.programEnded(ask)]);
      s.id = res.sessionId;
    } catch (error) {
      // A driver left running would keep the test file from ending.
      await s.stop();
      throw error;
    }
    return s;
  }

  constructor(port, driver, log) {
    this.port = port;
    this.driver = driver;
    this.log = log;
  }

  // One WebDriver command. It has its own deadline (a page script's limit
  // and a step beyond it for scripts, a page load for the rest), so a command
  // that is never answered fails saying which it was, not at the test's limit.
  async request(method, path, body, { ms = /\/execute\/async$/.test(path) ? scriptMs + stepMs : loadMs } = {}) {
    let res;
    try {
      res = await fetch(`http://127.0.0.1:${this.port}${path}`, {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(ms),
      });
    } catch (error) {
      if (error?.name !== 'TimeoutError') throw error;
      throw new Error(`WebDriver gave no answer to ${method} ${path} in ${ms / 1000} s; ${this.programState()}\n${this.log()}`);
    }
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}\n${this.log()}`);
    return json.value;
  }

  // The processes WebDriver started and that still run: the program.
  programs() {
    const pids = [];
    try {
      for (const task of readdirSync(`/proc/${this.driver.pid}/task`)) {
        pids.push(...readFileSync(`/proc/${this.driver.pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
      }
    } catch { /* the driver has ended */ }
    return pids.filter(running);
  }

  programState() {
    const pids = this.programs();
    return pids.length ? `the program (${pids.join(', ')}) still runs` : 'no program runs';
  }

  // Rejects once the program WebDriver started has ended while `pending` waits.
  async programEnded(pending) {
    let waiting = true;
    pending.then(() => { waiting = false; }, () => { waiting = false; });
    let seen = false;
    while (waiting) {
      const now = this.programs().length > 0;
      if (seen && !now && waiting) {
        throw new Error(`the program ended before its WebDriver session began\n${this.log()}`);
      }
      seen ||= now;
      await new Promise((r) => setTimeout(r, 100));
    }
    return new Promise(() => {});
  }

  // Runs an async function body in the page; `done` is the last argument.
  async run(body, ...args) {
    return this.request('POST', `/session/${this.id}/execute/async`, {
      script: `const done = arguments[arguments.length - 1]; (async () => { ${body} })().then(done, (e) => done({ __error: String(e) }));`,
      args,
    });
  }

  async eval(expression) {
    return this.request('POST', `/session/${this.id}/execute/sync`, { script: `return (${expression});`, args: [] });
  }

  // Waits until `expression` holds and returns its value. `ms` may ask for
  // longer than a step, never for less: the deadline only turns a condition
  // that never comes into a failure, and a busy machine must not.
  async waitFor(expression, ms = stepMs) {
    const value = await this.holdsWithin(expression, Math.max(ms, stepMs));
    if (value) return value;
    throw new Error(`timed out waiting for ${expression}`);
  }

  // The value of `expression` once it holds, or false if it has not within
  // `ms`: for a step that is tried again when it has not taken.
  async holdsWithin(expression, ms) {
    const end = Date.now() + ms;
    for (;;) {
      const v = await this.eval(expression).catch(() => undefined);
      if (v) return v;
      if (Date.now() > end) return false;
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // Resolves once the page's animations and transitions are over (endless
  // ones, spinners, aside) and it has painted since: a picture taken then
  // shows the step's final state.
  async settle() {
    await this.waitFor(`document.getAnimations().every((a) => a.playState !== 'running'
      || a.effect?.getComputedTiming().endTime === Infinity)`, 20000);
    await this.run(`requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
  }

  // Resolves once the element `css` matches keeps its place from one frame to
  // the next: whatever moved it (a bar sliding in, rows shifting) has ended.
  async still(css, ms = stepMs) {
    const end = Date.now() + ms;
    for (;;) {
      const steady = await this.run(`
        const place = () => JSON.stringify(document.querySelector(${JSON.stringify(css)})?.getBoundingClientRect());
        const before = place();
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        done(before !== undefined && place() === before);`);
      if (steady === true) return;
      if (Date.now() > end) throw new Error(`timed out waiting for ${css} to keep its place`);
    }
  }

  async screenshot(name) {
    const b64 = await this.request('GET', `/session/${this.id}/screenshot`);
    mkdirSync(artifacts, { recursive: true });
    const file = join(artifacts, `${name}.png`);
    writeFileSync(file, Buffer.from(b64, 'base64'));
    return file;
  }

  // The WebDriver reference of the first element `css` matches.
  async element(css) {
    const found = await this.request('POST', `/session/${this.id}/element`, { using: 'css selector', value: css });
    return Object.values(found)[0];
  }

  // A real pointer click on the middle of that element. A closing dialog's
  // scrim or a toast can cover it for a moment: try again for a few seconds.
  async click(css, { ms = stepMs } = {}) {
    const end = Date.now() + ms;
    for (;;) {
      try {
        await this.request('POST', `/session/${this.id}/element/${await this.element(css)}/click`, {});
        return;
      } catch (error) {
        if (!/element not interactable|element click intercepted/.test(String(error?.message)) || Date.now() > end) throw error;
        await new Promise((r) => setTimeout(r, 200));
      }
    }
  }

  // Ends the session and the program with it. A program still running would
  // take the next start in the same folders (that start hands itself over to
  // it and exits), so it is ended here if WebDriver did not end it.
  async stop() {
    const programs = this.programs();
    if (this.id) await this.request('DELETE', `/session/${this.id}`, undefined, { ms: stepMs }).catch(() => {});
    for (const pid of programs) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* ended already */ }
    }
    for (const end = Date.now() + stepMs; programs.some(running); ) {
      if (Date.now() > end) throw new Error(`the program (${programs.filter(running).join(', ')}) did not end`);
      await new Promise((r) => setTimeout(r, 50));
    }
    if (this.driver.exitCode !== null || this.driver.signalCode !== null) return;
    const ended = new Promise((r) => this.driver.once('exit', r));
    this.driver.kill('SIGTERM');
    await ended;
  }
}

// Runs `fn` with a session of the program once its page has loaded.
export async function withSession(env, fn, { program } = {}) {
  const s = await Session.start({ env, program });
  try {
    await s.waitFor(`document.readyState === 'complete'`, loadMs);
    return await fn(s);
  } finally {
    await s.stop();
  }
}

// A bridge call made from inside the page as web/core/shell makes it, answering
// {ok, value}, {ok, buf} (bytes; large ones are collected from the page
// process under their ticket) or {ok:false, error}.
export const bridgeCallInPage = `
  async function bridgeCall(cmd, args, raw) {
    const headers = raw ? { 'Content-Type': 'application/octet-stream', ...raw.headers } : { 'Content-Type': 'application/json' };
    const body = raw ? raw.bytes : new TextEncoder().encode(JSON.stringify(args ?? {})).buffer;
    const r = await fetch('ipc://localhost/' + encodeURIComponent(cmd), { method: 'POST', body, headers });
    if (!r.ok) return { ok: false, error: await r.json() };
    const type = r.headers.get('Content-Type') || '';
    if (type.startsWith('application/octet-stream')) return { ok: true, buf: await r.arrayBuffer() };
    if (type.startsWith('application/x-harbelle-stashed-bytes')) return { ok: true, buf: __HARBELLE_TAKE_BYTES__(Number(await r.text())) };
    return { ok: true, value: await r.json() };
  }`;

// The same, with byte answers summed up as {ok, isArrayBuffer, byteLength}.
export const invokeInPage = `${bridgeCallInPage}
  async function invoke(cmd, args, raw) {
    const r = await bridgeCall(cmd, args, raw);
    if (!('buf' in r)) return r;
    return { ok: true, isArrayBuffer: r.buf instanceof ArrayBuffer, byteLength: r.buf?.byteLength };
  }`;
