// The development admin API under /__dev (outside the contract's paths):
// users and sessions for tests, fault switches, configuration, realtime
// switches, update publishing, and the recorded requests.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { HttpError, parseJson, queryObject, sendError, sendJson } from './http.js';
import { keyIdText, parseSecretKeyText, publicKeyText, signText } from './minisign.js';

const ok = { ok: true };

/** @type {[string, RegExp, (svc: any, c: any) => any][]} */
const routes = [
  ['GET', /^\/__dev\/?$/, (svc) => ({
    origin: svc.origin, apiBase: svc.origin + '/v1', issuer: svc.origin, clientId: svc.oidc.clientId,
    discovery: svc.origin + '/api/sso/.well-known/openid-configuration', ca: svc.caPath, demoUserId: svc.demoUserId,
  })],
  ['GET', /^\/__dev\/ca$/, (svc, c) => {
    c.res.writeHead(200, { 'Content-Type': 'application/x-pem-file' });
    c.res.end(svc.certs.ca);
    return null;
  }],
  ['POST', /^\/__dev\/reset$/, (svc, c) => {
    svc.resetState();
    svc.faults.clear();
    svc.requestLog = [];
    svc.realtime.setOutage(false);
    svc.realtime.refuse = null;
    svc.realtime.pollingOnly = false;
    svc.realtime.handshakes = [];
    svc.oidc.authorizations = [];
    svc.oidc.nextAccount = null;
    svc.oidc.consentAccount = null;
    svc.oidc.denyNext = false;
    if (c.body?.dropSockets !== false) svc.realtime.dropAll();
    return ok;
  }],

  // users and sessions
  ['POST', /^\/__dev\/users$/, (svc, c) => {
    const user = svc.state.createUser(c.body ?? {});
    return { user: svc.state.userRecord(user), session: svc.sessionAnswer(user.id) };
  }],
  ['GET', /^\/__dev\/users$/, (svc) => ({
    items: [...svc.state.users.values()].map((u) => ({ ...svc.state.userRecord(u), disabled: u.disabled, quotaBytes: u.quotaBytes.toString() })),
  })],
  ['POST', /^\/__dev\/users\/([^/]+)\/session$/, (svc, c) => svc.sessionAnswer(user(svc, c.m[1]).id)],
  ['PATCH', /^\/__dev\/users\/([^/]+)$/, (svc, c) => {
    const u = user(svc, c.m[1]);
    const b = c.body ?? {};
    if (b.nickname !== undefined) u.nickname = String(b.nickname);
    if (b.email !== undefined) u.email = String(b.email);
    if (b.disabled !== undefined) u.disabled = !!b.disabled;
    if (b.quotaBytes !== undefined) u.quotaBytes = BigInt(b.quotaBytes);
    if (b.quota !== undefined) u.quotaOverride = b.quota; // the whole quota record as answered, or null
    svc.realtime.changed(u.id, 'account');
    return { ...svc.state.userRecord(u), disabled: u.disabled };
  }],
  ['POST', /^\/__dev\/users\/([^/]+)\/folders$/, (svc, c) => {
    // seeds `count` subfolders (names prefix + number) in parentId (root when absent)
    const u = user(svc, c.m[1]);
    const b = c.body ?? {};
    const parentId = b.parentId ?? null;
    if (parentId) svc.state.liveFolder(u.id, parentId);
    const count = Math.min(Number(b.count ?? 1), 100000);
    const ids = [];
    for (let i = 1; i <= count; i++) {
      ids.push(svc.state.addNode(u.id, { name: `${b.prefix ?? 'Folder '}${String(i).padStart(4, '0')}`, type: 'FOLDER', parentId }).id);
    }
    svc.realtime.changed(u.id, 'files');
    return { ids };
  }],
  ['POST', /^\/__dev\/users\/([^/]+)\/files$/, (svc, c) => {
    const u = user(svc, c.m[1]);
    const b = c.body ?? {};
    const bytes = Buffer.from(b.contentBase64 ?? Buffer.from(b.text ?? '').toString('base64'), 'base64');
    if (b.parentId) svc.state.liveFolder(u.id, b.parentId);
    const n = svc.state.addFileFromBytes(u.id, b.parentId ?? null, String(b.name ?? 'file.bin'), bytes, b.mimeType);
    if (b.preview !== undefined) n.preview = b.preview;
    if (b.protectedRole) n.protectedRole = b.protectedRole;
    svc.realtime.changed(u.id, 'files');
    return svc.state.fileNode(n);
  }],
  ['POST', /^\/__dev\/users\/([^/]+)\/trash-node$/, (svc, c) => {
    // "folder gone": trashes a node (even a protected one) and emits files:changed
    const u = user(svc, c.m[1]);
    const n = svc.state.liveNode(u.id, String(c.body?.id ?? ''));
    const role = n.protectedRole;
    n.protectedRole = null;
    svc.state.remove(u.id, n.id);
    n.protectedRole = role;
    return ok;
  }],
  ['POST', /^\/__dev\/tickets$/, (svc, c) => {
    const u = user(svc, c.body?.userId ?? svc.demoUserId);
    const ticket = 'tk_' + randomBytes(16).toString('base64url');
    svc.tickets.set(ticket, { userId: u.id, expiresAt: Date.now() + 300000, used: false });
    return { ticket };
  }],

  // tokens
  ['POST', /^\/__dev\/tokens\/expire$/, (svc, c) => {
    // revoke access tokens: {accessToken} one token, {userId} every token of a user
    const b = c.body ?? {};
    let jti;
    if (b.accessToken) {
      try { jti = JSON.parse(Buffer.from(String(b.accessToken).split('.')[1], 'base64url').toString()).jti; } catch { /* none */ }
      if (!jti) throw new HttpError(400, 'not an access token', 'BAD_REQUEST');
    }
    const ids = svc.auth.expireAccess({ jti, userId: b.userId });
    return { revoked: ids.length };
  }],
  ['POST', /^\/__dev\/tokens\/revoke-refresh$/, (svc, c) => {
    const b = c.body ?? {};
    if (b.refreshToken) svc.auth.revokeRefresh(b.refreshToken);
    const n = b.userId ? svc.auth.revokeAllRefresh(b.userId) : 0;
    return { revoked: n + (b.refreshToken ? 1 : 0) };
  }],

  // faults
  ['GET', /^\/__dev\/faults$/, (svc) => ({ items: svc.faults.list() })],
  ['POST', /^\/__dev\/faults$/, (svc, c) => {
    const list = Array.isArray(c.body) ? c.body : [c.body];
    try {
      const items = list.map((r) => svc.faults.add(r));
      return Array.isArray(c.body) ? { items } : items[0];
    } catch (e) {
      throw new HttpError(400, e.message, 'BAD_FAULT');
    }
  }],
  ['DELETE', /^\/__dev\/faults$/, (svc) => { svc.faults.clear(); return ok; }],
  ['DELETE', /^\/__dev\/faults\/(\d+)$/, (svc, c) => { svc.faults.remove(Number(c.m[1])); return ok; }],
  ['POST', /^\/__dev\/faults\/release$/, (svc) => { svc.faults.releaseAll(); return ok; }],
  ['POST', /^\/__dev\/down$/, (svc, c) => {
    // answered first, then the listener closes for `ms`
    const ms = Number(c.body?.ms ?? 5000);
    setTimeout(() => svc.down(ms), 20);
    return { ok: true, ms };
  }],

  // configuration
  ['GET', /^\/__dev\/config$/, (svc) => ({ ...svc.state.config, accessTtl: svc.auth.accessTtl })],
  ['POST', /^\/__dev\/config$/, (svc, c) => {
    if (c.body?.accessTtl !== undefined) {
      svc.auth.accessTtl = Number(c.body.accessTtl);
      delete c.body.accessTtl;
    }
    const allowed = ['edition', 'partSize', 'presignExpires', 'instantUploads', 'leaseSeconds', 'accessUrlExpiresIn',
      'downloadUrlExpiresIn', 'connectivity', 'expiredStatus', 'disconnectOnExpiry', 'extraParts'];
    for (const [k, v] of Object.entries(c.body ?? {})) {
      if (!allowed.includes(k)) throw new HttpError(400, 'unknown config key ' + k, 'BAD_CONFIG');
      svc.state.config[k] = v;
    }
    return { ...svc.state.config, accessTtl: svc.auth.accessTtl };
  }],

  // realtime
  ['POST', /^\/__dev\/realtime$/, (svc, c) => {
    const b = c.body ?? {};
    const rt = svc.realtime;
    switch (b.action) {
      case 'outage': rt.setOutage(true, b.ms); break;
      case 'restore': rt.setOutage(false); rt.refuse = null; rt.pollingOnly = false; break;
      case 'dropAll': rt.dropAll(); break;
      case 'refuse': rt.refuse = { message: b.message ?? 'unauthorized', times: b.times ?? null }; break;
      case 'pollingOnly': rt.pollingOnly = b.on !== false; break;
      case 'push': rt.changed(b.userId ?? svc.demoUserId, b.kind ?? 'files', { noPayload: b.noPayload }); break;
      case 'expire': {
        for (const s of rt.nsp.sockets.values()) {
          if (!b.userId || s.data.userId === b.userId) rt.expire(s, b.disconnect ?? false);
        }
        break;
      }
      default: throw new HttpError(400, 'unknown realtime action ' + b.action, 'BAD_REQUEST');
    }
    return { ok: true, sockets: rt.nsp.sockets.size };
  }],
  ['GET', /^\/__dev\/realtime$/, (svc) => ({
    outage: svc.realtime.outage, sockets: [...svc.realtime.nsp.sockets.values()].map((s) => ({ id: s.id, userId: s.data.userId, transport: s.conn.transport.name })),
    handshakes: svc.realtime.handshakes,
  })],

  // shares
  ['POST', /^\/__dev\/shares\/([^/]+)$/, (svc, c) => {
    const s = svc.state.shares.get(c.m[1]);
    if (!s) throw new HttpError(404, 'no such share', 'NOT_FOUND');
    const b = c.body ?? {};
    if (b.blocked !== undefined) {
      s.blockedAt = b.blocked ? new Date().toISOString() : null;
      s.blockedReason = b.blocked ? (b.blockedReason ?? 'Blocked by the development service') : null;
    }
    if (b.legacyPassword) { s.password = null; s.hasPassword = true; }
    if (b.viewCount !== undefined) s.viewCount = Number(b.viewCount);
    if (b.downloadCount !== undefined) s.downloadCount = Number(b.downloadCount);
    svc.realtime.changed(s.ownerId, 'files');
    return svc.state.shareRecord(s, true);
  }],

  // updates
  ['POST', /^\/__dev\/updates$/, (svc, c) => {
    const b = c.body ?? {};
    let pkg;
    if (typeof b.packageBase64 === 'string') pkg = Buffer.from(b.packageBase64, 'base64');
    else if (typeof b.packageFile === 'string') pkg = readFileSync(b.packageFile);
    else throw new HttpError(400, 'packageBase64 or packageFile is required', 'BAD_REQUEST');
    let signature = b.signature;
    if (typeof b.signatureFile === 'string') signature = readFileSync(b.signatureFile).toString('base64');
    if (b.sign) {
      // signed here: with the service's own update key, or with {seedBase64, keyIdHex}
      const o = typeof b.sign === 'object' ? b.sign : {};
      let key = svc.updateKey;
      if (o.secretKeyFile) key = parseSecretKeyText(readFileSync(o.secretKeyFile, 'utf8'));
      else if (o.seedBase64) key = { seed: Buffer.from(o.seedBase64, 'base64'), keyId: Buffer.from(o.keyIdHex ?? '0000000000000000', 'hex') };
      signature = Buffer.from(signText(pkg, key, { prehashed: o.prehashed, trustedComment: o.trustedComment })).toString('base64');
    }
    const r = svc.state.publishRelease({ ...b, signature, package: pkg });
    return { ...r, url: svc.signer.url(r.key, 'get', 24 * 3600) };
  }],
  ['GET', /^\/__dev\/updates\/public-key$/, (svc) => {
    const key = svc.updateKey;
    const text = publicKeyText(key);
    return { keyId: keyIdText(key.keyId), publicKeyText: text, publicKeyBase64: Buffer.from(text).toString('base64') };
  }],
  ['GET', /^\/__dev\/updates$/, (svc) => ({ releases: svc.state.releases, reports: svc.state.updateReports })],
  ['DELETE', /^\/__dev\/updates$/, (svc) => { svc.state.releases = []; svc.state.updateReports = []; return ok; }],

  // OIDC
  ['POST', /^\/__dev\/oidc$/, (svc, c) => {
    const b = c.body ?? {};
    if (b.nextAccount !== undefined) svc.oidc.nextAccount = b.nextAccount;
    if (b.consentAccount !== undefined) svc.oidc.consentAccount = b.consentAccount;
    if (b.deny !== undefined) svc.oidc.denyNext = !!b.deny;
    return { nextAccount: svc.oidc.nextAccount, consentAccount: svc.oidc.consentAccount, deny: svc.oidc.denyNext };
  }],
  ['GET', /^\/__dev\/oidc\/authorizations$/, (svc) => ({ items: svc.oidc.authorizations })],

  // records
  ['GET', /^\/__dev\/log$/, (svc, c) => {
    const since = Number(c.query.since ?? 0);
    let items = svc.requestLog.filter((e) => e.seq > since);
    if (c.query.path) items = items.filter((e) => e.path === c.query.path || (c.query.path.endsWith('*') && e.path?.startsWith(c.query.path.slice(0, -1))));
    if (c.query.method) items = items.filter((e) => e.method === c.query.method);
    return { items, last: svc.logSeq };
  }],
  ['DELETE', /^\/__dev\/log$/, (svc) => { svc.requestLog = []; return ok; }],
  ['GET', /^\/__dev\/telemetry$/, (svc) => ({ batches: svc.state.telemetry })],
  ['DELETE', /^\/__dev\/telemetry$/, (svc) => { svc.state.telemetry = []; return ok; }],
  ['GET', /^\/__dev\/probe-uploads$/, (svc) => ({ bytes: svc.state.probeUploadBytes })],
];

function user(svc, id) {
  const u = svc.state.users.get(id);
  if (!u) throw new HttpError(404, 'no such user ' + id, 'NOT_FOUND');
  return u;
}

export async function handleAdmin(svc, req, res, url) {
  try {
    for (const [method, re, fn] of routes) {
      if (method !== req.method) continue;
      const m = re.exec(url.pathname);
      if (!m) continue;
      const c = { req, res, url, m, query: queryObject(url.searchParams), body: parseJson(req.bodyBuffer) };
      const out = await fn(svc, c);
      if (out !== null) sendJson(res, 200, out);
      return;
    }
    throw new HttpError(404, 'no admin route ' + req.method + ' ' + url.pathname, 'NOT_FOUND');
  } catch (e) {
    sendError(res, e instanceof HttpError ? e : new HttpError(500, String(e?.message ?? e), 'ADMIN_ERROR'));
  }
}
