// What one REST call costs the page, GET against POST, and whether the cost is
// the web engine's own: the same requests are timed from the real program's
// page and from the bare WebKitGTK window (bench/bare_webkit_window.cpp), both
// cross-origin to https://127.0.0.1 as the page's REST client is, with the
// client's headers ("Authorization: Bearer …", and "Content-Type:
// application/json" on a body) and the same body sizes. A stand-in REST
// service on 127.0.0.1:443 answers them with the development service's CORS
// headers (preflights cached for 600 s) and counts the TLS connections each
// phase opens (and how many of them resumed a TLS session) and the
// preflights it gets; it speaks HTTP/1.1, then HTTP/2.
// Phases, each of BENCH_REQUESTS (default 40) calls one after another:
//   get        GET  /v1/probe/same
//   post       POST /v1/probe/same        {"partNumbers":[1]}
//   post-new   POST /v1/probe/<n>/complete (a new address each time, as the
//              upload calls after "init" are: each needs a preflight of its own)
// The bare window trusts the service's CA through the system store of a mount
// namespace of its own; the program trusts it as the developer build does.
// Usage: bench/request_cost.sh (in a network namespace of its own; it stops
// the development service to take its port).
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import http2 from 'node:http2';
import { join } from 'node:path';
import { Session, repoRoot, tempHome } from '../tests/e2e/support/driver.mjs';
import { corsHeaders } from '../devservice/src/http.js';

const count = Number(process.env.BENCH_REQUESTS || 40);
const data = process.env.HARBELLE_DEVSERVICE_DATA;
const tls = { cert: readFileSync(join(data, 'server.pem')), key: readFileSync(join(data, 'server-key.pem')) };

// The loop both pages run: answers {phase: [ms per call]} and their HTTP status.
const loop = `async function timedCalls(count) {
  const api = 'https://127.0.0.1/v1/probe';
  const headers = (body) => ({ Authorization: 'Bearer bench-token', ...(body ? { 'Content-Type': 'application/json' } : {}) });
  const body = JSON.stringify({ partNumbers: [1] });
  const phases = {
    get: () => fetch(api + '/same', { method: 'GET', headers: headers(false) }),
    post: () => fetch(api + '/same', { method: 'POST', headers: headers(true), body }),
    'post-new': (i) => fetch(api + '/' + Date.now() + '-' + i + '/complete', { method: 'POST', headers: headers(true), body }),
  };
  const out = {};
  for (const [name, call] of Object.entries(phases)) {
    // The marks are simple requests (no preflight), so they count in no phase.
    await fetch(api + '/mark?phase=' + name).then((r) => r.text());
    const ms = [];
    for (let i = 0; i < count; i++) {
      const t = performance.now();
      const r = await call(i);
      await r.text();
      if (r.status !== 200) throw new Error(name + ' answered ' + r.status);
      ms.push(performance.now() - t);
    }
    out[name] = ms;
  }
  await fetch(api + '/mark?phase=end').then((r) => r.text());
  return out;
}`;

// The stand-in service: counts, per phase, the connections the probe calls
// used that were new, and the preflights.
function probeService(version) {
  const ids = new WeakMap();
  let nextId = 0;
  const seen = new Set();
  let phase = null;
  const phases = {};
  const connOf = (req) => {
    const key = req.stream ? req.stream.session : req.socket;
    if (!ids.has(key)) ids.set(key, ++nextId);
    return ids.get(key);
  };
  const handler = (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    const headers = { ...corsHeaders(req), 'Content-Type': 'application/json' };
    if (!url.pathname.startsWith('/v1/probe')) {
      res.writeHead(404, headers);
      res.end('{"message":"Not found","code":"NOT_FOUND"}');
      return;
    }
    const conn = connOf(req);
    if (url.pathname === '/v1/probe/mark' && req.method === 'GET') {
      phase = url.searchParams.get('phase');
      if (phase !== 'end') phases[phase] = { newConnections: 0, resumedTls: 0, preflights: 0, httpVersions: new Set() };
    } else if (phase && phases[phase]) {
      const p = phases[phase];
      p.httpVersions.add(req.httpVersion);
      if (req.method === 'OPTIONS') p.preflights++;
      if (!seen.has(conn)) {
        p.newConnections++;
        const socket = req.stream ? req.stream.session.socket : req.socket;
        if (socket.isSessionReused()) p.resumedTls++;
      }
    }
    seen.add(conn);
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      if (req.method === 'OPTIONS') {
        res.writeHead(204, corsHeaders(req));
        res.end();
        return;
      }
      res.writeHead(200, headers);
      res.end(JSON.stringify({ parts: [{ partNumber: 1, url: 'https://127.0.0.1/objects/x?sig=' + 'a'.repeat(200) }] }));
    });
  };
  const server = version === 'h2'
    ? http2.createSecureServer({ ...tls, allowHTTP1: true }, handler)
    : https.createServer(tls, handler);
  // The development service's keep-alive.
  server.keepAliveTimeout = 30000;
  const sockets = new Set();
  server.on('secureConnection', (socket) => { sockets.add(socket); socket.on('close', () => sockets.delete(socket)); });
  const close = () => { server.close(); for (const socket of sockets) socket.destroy(); };
  return new Promise((ok) => server.listen(443, '127.0.0.1', () => ok({
    close,
    phases: () => Object.fromEntries(Object.entries(phases).map(([k, v]) => [k, { ...v, httpVersions: [...v.httpVersions].join(',') }])),
  })));
}

function summary(ms) {
  const s = [...ms].sort((a, b) => a - b);
  const at = (q) => Math.round(s[Math.min(s.length - 1, Math.floor(q * s.length))] * 10) / 10;
  return { median: at(0.5), p90: at(0.9), max: at(1) };
}

async function fromProgram() {
  const s = await Session.start({ env: tempHome() });
  try {
    await s.waitFor(`document.readyState === 'complete'`, 20000);
    await s.run(`${loop}\nwindow.__benchCalls = null; timedCalls(arguments[0]).then((r) => (window.__benchCalls = r), (e) => (window.__benchCalls = { error: String(e) })); done(true);`, count);
    return await s.waitFor(`window.__benchCalls`, 600000);
  } finally {
    await s.stop();
  }
}

// The bare window loads a page from a plain local origin that runs the loop and
// posts its figures back.
async function fromBareWindow() {
  const bare = join(repoRoot, 'build-dev', 'bare_webkit_window');
  const bundle = join(data, 'system-and-dev-ca.pem');
  writeFileSync(bundle, readFileSync('/etc/ssl/certs/ca-certificates.crt', 'utf8') + readFileSync(join(data, 'ca.pem'), 'utf8'));
  let answer;
  const got = new Promise((ok) => (answer = ok));
  const page = `<!doctype html><script>${loop}
    timedCalls(${count}).then((r) => r, (e) => ({ error: String(e) })).then((r) => fetch('/result', { method: 'POST', body: JSON.stringify(r) }));</script>`;
  const origin = http.createServer((req, res) => {
    if (req.method === 'POST') {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => { res.end(); answer(JSON.parse(Buffer.concat(chunks).toString('utf8'))); });
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(page);
  });
  await new Promise((ok) => origin.listen(8080, '127.0.0.1', ok));
  // A mount namespace of its own, so the system store it reads holds the service's CA.
  const child = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$1" http://127.0.0.1:8080/', bundle, bare], { stdio: 'inherit' });
  try {
    return await got;
  } finally {
    child.kill();
    origin.close();
  }
}

spawnSync('scripts/devservice.sh', ['stop'], { cwd: repoRoot, stdio: 'inherit' });
const figures = {};
for (const version of ['h1', 'h2']) {
  for (const [who, run] of [['program', fromProgram], ['bare', fromBareWindow]]) {
    const service = await probeService(version);
    try {
      const calls = await run();
      if (calls.error) throw new Error(`${who} ${version}: ${calls.error}`);
      const counts = service.phases();
      for (const [phase, ms] of Object.entries(calls)) {
        figures[`${version} ${who} ${phase}`] = { calls: ms.length, ...summary(ms), ...counts[phase] };
      }
    } finally {
      service.close();
      await new Promise((ok) => setTimeout(ok, 200));
    }
  }
}
for (const [k, v] of Object.entries(figures)) console.log(k.padEnd(22), JSON.stringify(v));
