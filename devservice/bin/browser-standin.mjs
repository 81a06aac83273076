#!/usr/bin/env node
// A "browser" for tests: point the program's opener at this script instead of
// a real browser. It follows the identity provider's authorization page
// (trusting the development CA, keeping cookies) through its redirects to the
// loopback redirect "http://127.0.0.1:<port>/cb?..." and finally GETs that
// callback, as a browser would.
//
//   node devservice/bin/browser-standin.mjs [--detach] <authorize-url>
//
// --detach (or BROWSER_STANDIN_DETACH=1) returns at once like xdg-open and
// walks in a detached child (output to $BROWSER_STANDIN_LOG when set).
//
// The CA file: the first that exists of $DEVSERVICE_CA, $HARBELLE_DEV_CA,
// $HARBELLE_DEVSERVICE_DATA/ca.pem, <repo>/.devservice/ca.pem (scripts/devservice.sh)
// and devservice/.data/ca.pem (npm start).
// Exit status: 0 when the loopback callback answered 2xx, 1 otherwise.
// Its output is one line per hop on stderr and the callback's status on stdout.
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const args = process.argv.slice(2);
const detach = args.includes('--detach') || process.env.BROWSER_STANDIN_DETACH === '1';
const start = args.find((a) => !a.startsWith('--'));
if (!start) {
  process.stderr.write('usage: browser-standin.mjs [--detach] <authorize-url>\n');
  process.exit(2);
}

// --detach: behave like xdg-open, which returns as soon as the browser started.
// The walk goes on in a detached child; its output goes to $BROWSER_STANDIN_LOG when set.
if (detach) {
  const { spawn } = await import('node:child_process');
  const { openSync } = await import('node:fs');
  const out = process.env.BROWSER_STANDIN_LOG ? openSync(process.env.BROWSER_STANDIN_LOG, 'a') : 'ignore';
  const env = { ...process.env, BROWSER_STANDIN_DETACH: '0' };
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), start], { detached: true, stdio: ['ignore', out, out], env });
  child.unref();
  process.exit(0);
}

const here = dirname(fileURLToPath(import.meta.url));
const caCandidates = [
  process.env.DEVSERVICE_CA,
  process.env.HARBELLE_DEV_CA,
  process.env.HARBELLE_DEVSERVICE_DATA && join(process.env.HARBELLE_DEVSERVICE_DATA, 'ca.pem'),
  join(here, '..', '..', '.devservice', 'ca.pem'),
  join(here, '..', '.data', 'ca.pem'),
].filter(Boolean);
const caPath = caCandidates.find((p) => existsSync(p)) ?? caCandidates[0];
const ca = existsSync(caPath) ? readFileSync(caPath) : undefined;
if (!ca) process.stderr.write(`browser-standin: no CA at ${caPath}; using the system roots only\n`);

/** @type {Map<string, string>} cookie name -> value (one origin: the service) */
const jar = new Map();

function get(url) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const lib = u.protocol === 'https:' ? https : http;
    const headers = { 'User-Agent': 'harbelle-browser-standin', Accept: 'text/html,*/*' };
    if (u.protocol === 'https:' && jar.size) headers.Cookie = [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
    const req = lib.request(u, { method: 'GET', headers, ca, timeout: 30000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    req.end();
  });
}

function keepCookies(setCookie) {
  for (const line of setCookie ?? []) {
    const [pair, ...attrs] = line.split(';');
    const eq = pair.indexOf('=');
    const name = pair.slice(0, eq).trim();
    const value = pair.slice(eq + 1).trim();
    const expired = attrs.some((a) => /^\s*expires=/i.test(a) && Date.parse(a.split('=')[1]) < Date.now())
      || attrs.some((a) => /^\s*max-age=0/i.test(a));
    if (expired || value === '') jar.delete(name);
    else jar.set(name, value);
  }
}

const isLoopbackCallback = (u) => u.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname);

let url = start;
try {
  for (let hop = 0; hop < 25; hop++) {
    const u = new URL(url);
    const res = await get(url);
    process.stderr.write(`browser-standin: GET ${u.origin}${u.pathname} -> ${res.status}\n`);
    if (isLoopbackCallback(u)) {
      process.stdout.write(`callback ${res.status}\n`);
      process.exit(res.status >= 200 && res.status < 300 ? 0 : 1);
    }
    keepCookies(res.headers['set-cookie']);
    if (res.status >= 300 && res.status < 400 && res.headers.location) {
      url = new URL(res.headers.location, url).href;
      continue;
    }
    process.stderr.write(`browser-standin: stopped at ${res.status} without reaching the loopback: ${res.body.slice(0, 300)}\n`);
    process.exit(1);
  }
  process.stderr.write('browser-standin: too many redirects\n');
  process.exit(1);
} catch (e) {
  process.stderr.write(`browser-standin: ${e.message}\n`);
  process.exit(1);
}
