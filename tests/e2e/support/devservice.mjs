// Talks to the development service from the test process: its admin API
// (users with a signed-in session, files, fault switches, updates) and its REST
// interface. The service is shared by every end-to-end test that runs at the
// same time, so tests make their own users and scope fault rules to their own
// object addresses; nothing here resets the service.
import https from 'node:https';
import { readFileSync, rmSync } from 'node:fs';
import { Session, bridgeCallInPage, loadMs, tempHome } from './driver.mjs';

export const origin = 'https://127.0.0.1';
export const apiBase = `${origin}/v1`;

const ca = process.env.HARBELLE_DEV_CA ? readFileSync(process.env.HARBELLE_DEV_CA) : undefined;

// One HTTPS request; answers {status, headers, body (Buffer), json}.
export function request(method, url, { body, token, headers = {} } = {}) {
  const target = new URL(url, origin);
  const payload = body === undefined ? undefined : Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body));
  const sent = { ...headers };
  if (payload && !Buffer.isBuffer(body)) sent['Content-Type'] = 'application/json';
  if (token) sent.Authorization = `Bearer ${token}`;
  return new Promise((ok, fail) => {
    const req = https.request(target, { method, headers: sent, ca, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const data = Buffer.concat(chunks);
        let json;
        try { json = data.length ? JSON.parse(data.toString('utf8')) : undefined; } catch { json = undefined; }
        ok({ status: res.statusCode, headers: res.headers, body: data, json });
      });
      res.on('error', fail);
    });
    req.on('error', fail);
    req.end(payload);
  });
}

export async function admin(method, path, body) {
  const r = await request(method, path, { body });
  if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${r.body.toString('utf8')}`);
  return r.json;
}

// A new account of our own with a signed-in session.
export async function newUser() {
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  return { id: user.id, token: session.accessToken };
}

// Stores `bytes` as a file of `user` and answers {node, url}: a pre-signed GET address.
export async function storedFile(user, name, bytes) {
  const node = await admin('POST', `/__dev/users/${user.id}/files`, { name, contentBase64: bytes.toString('base64') });
  const r = await request('GET', `${apiBase}/files/${node.id}/download-url`, { token: user.token });
  if (r.status !== 200) throw new Error(`download-url: ${r.status}`);
  return { node, url: r.json.url };
}

// Runs `fn` with a fault rule on; the rule is removed afterwards.
export async function withFault(rule, fn) {
  const { id } = await admin('POST', '/__dev/faults', rule);
  try {
    return await fn();
  } finally {
    await admin('DELETE', `/__dev/faults/${id}`);
  }
}

// The real program in a fresh home, its page loaded. The home goes away
// afterwards: the transfer tests leave tens of MiB in it.
export async function withProgram(fn, env = tempHome()) {
  const s = await Session.start({ env });
  try {
    await s.waitFor(`document.readyState === 'complete'`, loadMs);
    return await fn(s, env);
  } finally {
    await s.stop();
    // The web process may still be writing its shader cache as it ends.
    try { rmSync(env.HOME, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }); } catch { /* left for the system */ }
  }
}

// A bridge call from the page that also hands raw answers back as base64, so
// the test can compare bytes.
export const invokeBytes = `${bridgeCallInPage}
  const invokeRaw = bridgeCall;
  function base64(buf) {
    const bytes = new Uint8Array(buf);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }`;
