// The desktop sign-in driven the way the program drives it: discovery, key
// set, authorization with PKCE S256 through the browser stand-in to a
// loopback "/cb", code redemption, ID-token verification with at_hash, then
// the service exchange POST /v1/auth/oidc/desktop.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import http from 'node:http';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { createLocalJWKSet, jwtVerify } from 'jose';
import { startTestService } from './helpers.js';

const standin = join(dirname(fileURLToPath(import.meta.url)), '..', 'bin', 'browser-standin.mjs');

let t;
before(async () => { t = await startTestService(); });
after(async () => { await t.stop(); });

/** A one-shot loopback listener like the program's: answers the first GET /cb. */
function loopback() {
  return new Promise((resolve) => {
    let got;
    const waiters = [];
    const server = http.createServer((req, res) => {
      const u = new URL(req.url, 'http://127.0.0.1');
      got = { method: req.method, path: u.pathname, params: Object.fromEntries(u.searchParams) };
      res.writeHead(got.params.code !== undefined ? 200 : 400, { 'Content-Type': 'text/html; charset=utf-8', Connection: 'close' });
      res.end('<p>ok</p>');
      server.close();
      for (const w of waiters) w(got);
    });
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      callback: () => (got ? Promise.resolve(got) : new Promise((r) => waiters.push(r))),
      close: () => server.close(),
    }));
  });
}

function runStandin(url) {
  return new Promise((resolve) => {
    execFile(process.execPath, [standin, url], { env: { ...process.env, DEVSERVICE_CA: t.svc.caPath }, timeout: 20000 }, (err, stdout, stderr) => {
      resolve({ code: err ? err.code ?? 1 : 0, stdout, stderr });
    });
  });
}

const b64u = (b) => Buffer.from(b).toString('base64url');

/** The whole desktop flow; answers every intermediate result. */
async function desktopSignIn({ reauthorize = false } = {}) {
  const issuer = t.origin;
  const disc = await t.request('GET', '/api/sso/.well-known/openid-configuration');
  assert.equal(disc.status, 200);
  const meta = disc.json;
  assert.equal(meta.issuer, issuer, 'discovery issuer equals the configured issuer byte for byte');
  const jwksRes = await t.request('GET', meta.jwks_uri);
  assert.equal(jwksRes.status, 200);
  assert.equal(jwksRes.headers['content-type'], 'application/json');
  const jwks = jwksRes.json;
  assert.ok(jwks.keys.length >= 1 && jwks.keys[0].kid);

  const lb = await loopback();
  const redirectUri = `http://127.0.0.1:${lb.port}/cb`;
  const verifier = b64u(randomBytes(32));
  const challenge = b64u(createHash('sha256').update(verifier).digest());
  const state = b64u(randomBytes(16));
  const nonce = b64u(randomBytes(16));
  const auth = new URL(meta.authorization_endpoint);
  auth.search = new URLSearchParams({
    response_type: 'code', client_id: t.svc.oidc.clientId, redirect_uri: redirectUri, scope: 'openid profile email',
    state, nonce, code_challenge: challenge, code_challenge_method: 'S256', ...(reauthorize ? { prompt: 'consent' } : {}),
  }).toString();
  const browser = await runStandin(auth.href);
  const cb = await lb.callback();
  lb.close();
  return { meta, jwks, cb, browser, state, nonce, verifier, redirectUri };
}

async function redeem({ meta, cb, verifier, redirectUri }) {
  const form = new URLSearchParams({ grant_type: 'authorization_code', code: cb.params.code, code_verifier: verifier, client_id: t.svc.oidc.clientId, redirect_uri: redirectUri });
  return t.request('POST', meta.token_endpoint, { body: form.toString(), headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' } });
}

describe('desktop sign-in', () => {
  test('PKCE flow through the browser stand-in, ID token with at_hash, service session', async () => {
    const flow = await desktopSignIn();
    assert.equal(flow.browser.code, 0, flow.browser.stderr);
    assert.equal(flow.cb.method, 'GET');
    assert.equal(flow.cb.path, '/cb');
    assert.equal(flow.cb.params.state, flow.state);
    assert.ok(flow.cb.params.code);

    const tok = await redeem(flow);
    assert.equal(tok.status, 200, tok.text);
    assert.ok(tok.json.access_token);
    assert.ok(tok.json.id_token);
    assert.equal(tok.json.token_type, 'Bearer');

    const { payload, protectedHeader } = await jwtVerify(tok.json.id_token, createLocalJWKSet(flow.jwks), {
      issuer: t.origin, audience: t.svc.oidc.clientId,
    });
    assert.equal(protectedHeader.alg, 'RS256');
    assert.equal(payload.nonce, flow.nonce);
    assert.equal(payload.sub, 'u_demo');
    const half = createHash('sha256').update(tok.json.access_token, 'ascii').digest().subarray(0, 16);
    assert.equal(payload.at_hash, half.toString('base64url'));

    const ex = await t.request('POST', '/v1/auth/oidc/desktop', { json: { idToken: tok.json.id_token, accessToken: tok.json.access_token } });
    assert.equal(ex.status, 200, ex.text);
    assert.equal(ex.json.user.id, 'u_demo');
    assert.ok(ex.json.accessToken && ex.json.refreshToken && typeof ex.json.expiresIn === 'number');
    const me = await t.request('GET', '/v1/auth/me', { token: ex.json.accessToken });
    assert.equal(me.json.nickname, 'Demo 用户');

    // the code is single-use
    const again = await redeem(flow);
    assert.equal(again.status, 400);
    assert.equal(again.json.error, 'invalid_grant');
  });

  test('a wrong code_verifier is refused', async () => {
    const flow = await desktopSignIn();
    const bad = await redeem({ ...flow, verifier: b64u(randomBytes(32)) });
    assert.equal(bad.status, 400);
    assert.equal(bad.json.error, 'invalid_grant');
  });

  test('switch account: prompt=consent is recorded and signs in the chosen account', async () => {
    const { user } = await t.admin('POST', '/users', { nickname: 'Bob' });
    await t.admin('POST', '/oidc', { consentAccount: user.id });
    const flow = await desktopSignIn({ reauthorize: true });
    const tok = await redeem(flow);
    const ex = await t.request('POST', '/v1/auth/oidc/desktop', { json: { idToken: tok.json.id_token, accessToken: tok.json.access_token } });
    assert.equal(ex.json.user.id, user.id);
    const { items } = await t.admin('GET', '/oidc/authorizations');
    assert.equal(items.at(-1).query.prompt, 'consent');
    assert.equal(items.at(-1).query.code_challenge_method, 'S256');
    await t.admin('POST', '/oidc', { consentAccount: null });
  });

  test('faults: deny redirects with access_denied and the right state; at_hash mismatch; issuer slash', async () => {
    await t.admin('POST', '/faults', { path: '/api/sso/authorize', action: 'deny', times: 1 });
    const denied = await desktopSignIn();
    assert.equal(denied.cb.params.error, 'access_denied');
    assert.equal(denied.cb.params.state, denied.state);

    await t.admin('POST', '/faults', { path: '/api/sso/token', action: 'at_hashMismatch', times: 1 });
    const flow = await desktopSignIn();
    const tok = await redeem(flow);
    const payload = JSON.parse(Buffer.from(tok.json.id_token.split('.')[1], 'base64url').toString());
    const half = createHash('sha256').update(tok.json.access_token, 'ascii').digest().subarray(0, 16).toString('base64url');
    assert.notEqual(payload.at_hash, half);
    const ex = await t.request('POST', '/v1/auth/oidc/desktop', { json: { idToken: tok.json.id_token, accessToken: tok.json.access_token } });
    assert.equal(ex.status, 401);
    assert.equal(ex.json.code, 'SSO_IDENTITY_MISMATCH');

    await t.admin('POST', '/faults', { path: '/api/sso/.well-known/openid-configuration', action: 'issuerSlash', times: 1 });
    const d = await t.request('GET', '/api/sso/.well-known/openid-configuration');
    assert.equal(d.json.issuer, t.origin + '/');
  });

  test('the deny switch of the automatic login ends at the loopback with access_denied', async () => {
    await t.admin('POST', '/oidc', { deny: true });
    const flow = await desktopSignIn();
    assert.equal(flow.cb.params.error, 'access_denied');
    assert.equal(flow.cb.params.state, flow.state);
    assert.equal(flow.cb.params.code, undefined);
  });

  test('the exchange refuses a bad ID token, and a disabled account', async () => {
    await t.admin('POST', '/faults', { path: '/api/sso/token', action: 'idToken', kind: 'wrongAud', times: 1 });
    const flow = await desktopSignIn();
    const tok = await redeem(flow);
    const bad = await t.request('POST', '/v1/auth/oidc/desktop', { json: { idToken: tok.json.id_token, accessToken: tok.json.access_token } });
    assert.equal(bad.status, 401);
    assert.equal(bad.json.code, 'SSO_IDENTITY_INVALID');

    const { user } = await t.admin('POST', '/users', { nickname: 'Carol', disabled: true });
    await t.admin('POST', '/oidc', { nextAccount: user.id });
    const f2 = await desktopSignIn();
    const t2 = await redeem(f2);
    const dis = await t.request('POST', '/v1/auth/oidc/desktop', { json: { idToken: t2.json.id_token, accessToken: t2.json.access_token } });
    assert.equal(dis.status, 403);
    assert.equal(dis.json.code, 'ACCOUNT_DISABLED');
    await t.admin('POST', '/oidc', { nextAccount: null });
  });
});
