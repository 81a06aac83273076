// The REST interface under /v1 (service-contract.md section 2).
import { HttpError, parseJson, queryObject, sendJson } from './http.js';
import { compareVersions } from './state.js';

/**
 * @typedef {object} Ctx
 * @property {import('node:http').IncomingMessage} req
 * @property {import('node:http').ServerResponse} res
 * @property {URL} url
 * @property {Record<string,string>} params  decoded path parameters
 * @property {Record<string,string>} query   form-decoded query
 * @property {any} body                      parsed JSON body (undefined when empty)
 * @property {() => string} userId           bearer check; throws 401
 */

/** @type {[string, string, (svc: any, ctx: Ctx) => any][]} method, pattern, handler */
const routes = [
  // 2.1 system
  ['GET', '/health', (svc) => ({ edition: svc.state.config.edition, status: 'ok' })],

  // 2.2 authentication
  ['POST', '/auth/refresh', (svc, c) => {
    const { pair } = svc.auth.refresh(c.body?.refreshToken);
    return pair;
  }],
  ['GET', '/auth/me', (svc, c) => svc.state.userRecord(svc.state.getUser(c.userId()))],
  ['POST', '/auth/logout', (svc, c) => {
    // The refresh token is revoked whatever the bearer; a valid bearer is revoked too.
    if (typeof c.body?.refreshToken === 'string') svc.auth.revokeRefresh(c.body.refreshToken);
    let p = null;
    try { p = svc.auth.bearer(c.req); } catch { /* logout never fails for a stale access token */ }
    if (p) svc.auth.expireAccess({ jti: p.jti });
    return 204;
  }],
  ['POST', '/auth/oidc/ticket', (svc, c) => {
    const t = svc.tickets.get(c.body?.ticket);
    if (typeof c.body?.ticket !== 'string' || !t || t.used || t.expiresAt < Date.now()) {
      throw new HttpError(400, 'The sign-in ticket is invalid or has expired', 'SSO_TICKET_INVALID');
    }
    t.used = true;
    return svc.sessionAnswer(t.userId);
  }],
  ['POST', '/auth/oidc/desktop', (svc, c) => svc.oidc.desktopExchange(c.body)],

  // 2.3 files
  ['GET', '/files', (svc, c) => svc.state.listFiles(c.userId(), c.query)],
  ['GET', '/files/usage', (svc, c) => svc.state.usage(c.userId())],
  ['POST', '/files/folders', (svc, c) => svc.state.createFolder(c.userId(), c.body)],
  ['POST', '/files/move', (svc, c) => svc.state.moveMany(c.userId(), c.body)],
  ['GET', '/files/trash', (svc, c) => svc.state.listTrash(c.userId(), c.query)],
  ['POST', '/files/trash/purge', (svc, c) => svc.state.purgeBatch(c.userId(), c.body)],
  ['DELETE', '/files/trash/:id', (svc, c) => svc.state.purge(c.userId(), [c.params.id])],
  ['PATCH', '/files/:id', (svc, c) => svc.state.rename(c.userId(), c.params.id, c.body)],
  ['DELETE', '/files/:id', (svc, c) => { svc.state.remove(c.userId(), c.params.id); return 204; }],
  ['POST', '/files/:id/move', (svc, c) => svc.state.move(c.userId(), c.params.id, c.body)],
  ['POST', '/files/:id/restore', (svc, c) => { svc.state.restore(c.userId(), c.params.id); return 204; }],
  ['GET', '/files/:id/access-url', (svc, c) => svc.state.fileAddress(c.userId(), c.params.id, 'access')],
  ['GET', '/files/:id/download-url', (svc, c) => svc.state.fileAddress(c.userId(), c.params.id, 'download')],
  ['POST', '/files/:id/preview/lease', (svc, c) => svc.state.claimLease(c.userId(), c.params.id, c.body)],
  ['DELETE', '/files/:id/preview/lease', (svc, c) => { svc.state.releaseLease(c.userId(), c.params.id, c.body); return 204; }],
  ['POST', '/files/:id/preview/presign', (svc, c) => svc.state.presignPreview(c.userId(), c.params.id, c.body)],
  ['PATCH', '/files/:id/preview', (svc, c) => { svc.state.updatePreview(c.userId(), c.params.id, c.body); return 204; }],

  // 2.4 shares
  ['POST', '/shares/current', (svc, c) => svc.state.currentShares(c.userId(), c.body)],
  ['GET', '/shares/node/:id/active', (svc, c) => svc.state.activeForNode(c.userId(), c.params.id)],
  ['POST', '/shares', (svc, c) => svc.state.createShare(c.userId(), c.body)],
  ['GET', '/shares', (svc, c) => svc.state.listShares(c.userId(), c.query)],
  ['GET', '/shares/:id', (svc, c) => svc.state.shareRecord(svc.state.ownShare(c.userId(), c.params.id), false)],
  ['GET', '/shares/:id/copy', (svc, c) => {
    const s = svc.state.ownShare(c.userId(), c.params.id);
    return { password: s.password ?? null };
  }],
  ['DELETE', '/shares/:id', (svc, c) => { svc.state.revokeShare(c.userId(), c.params.id); return 204; }],

  // 2.5 uploads
  ['POST', '/uploads/init', (svc, c) => svc.state.initUpload(c.userId(), c.body)],
  ['GET', '/uploads/:id/parts', (svc, c) => svc.state.listParts(c.userId(), c.params.id)],
  ['POST', '/uploads/:id/parts', (svc, c) => svc.state.presignParts(c.userId(), c.params.id, c.body)],
  ['POST', '/uploads/:id/complete', (svc, c) => svc.state.completeUpload(c.userId(), c.params.id, c.body)],
  ['DELETE', '/uploads/:id', (svc, c) => { svc.state.abortUpload(c.userId(), c.params.id); return 204; }],

  // 2.6 connectivity
  ['GET', '/connectivity/targets', (svc, c) => { c.userId(); return svc.connectivityTargets(); }],
  ['GET', '/__connectivity_probe__', () => 204],
  ['HEAD', '/__connectivity_probe__', () => 204],

  // 2.7 telemetry
  ['POST', '/telemetry/errors', (svc, c) => {
    if (!c.body || !Array.isArray(c.body.events)) throw new HttpError(400, 'events must be a list', 'BAD_REQUEST');
    svc.state.telemetry.push({ receivedAt: new Date().toISOString(), events: c.body.events });
    return 204;
  }],

  // 2.8 application update
  ['GET', '/app/update', (svc, c) => {
    const current = c.query.current ?? '0.0.0';
    const candidates = svc.state.releases
      .filter((r) => (!r.platform || r.platform === c.query.platform) && (!r.edition || r.edition === c.query.edition))
      .filter((r) => !r.deviceId || r.deviceId === c.query.deviceId)
      .filter((r) => compareVersions(r.version, current) > 0)
      .sort((a, b) => compareVersions(b.version, a.version));
    const r = candidates[0];
    if (!r) return 204;
    const manifest = {
      version: r.version,
      notes: r.notes,
      pub_date: r.pub_date,
      url: svc.signer.url(r.key, 'get', 24 * 3600),
      signature: r.signature,
    };
    if (r.mandatory !== undefined) manifest.mandatory = r.mandatory;
    return manifest;
  }],
  ['POST', '/app/update/report', (svc, c) => {
    svc.state.updateReports.push({ receivedAt: new Date().toISOString(), raw: c.rawBody.toString('utf8'), body: c.body });
    return 204;
  }],
  ['GET', '/app/download', (svc, c) => {
    const html = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Harbelle download</title></head>`
      + `<body><h1>Harbelle</h1><p>Development service download page.</p><p>edition: ${escapeHtml(c.query.edition ?? '')},`
      + ` platform: ${escapeHtml(c.query.platform ?? '')}</p><ul>${svc.state.releases.map((r) => `<li>${escapeHtml(r.version)}</li>`).join('')}</ul></body></html>`;
    c.res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(html) });
    c.res.end(html);
    return null;
  }],
];

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (ch) => `&#${ch.charCodeAt(0)};`);
}

const compiled = routes.map(([method, pattern, handler]) => {
  const segs = pattern.split('/').slice(1);
  return { method, segs, handler };
});

/** Finds the route for a method and a path below /v1; also answers which methods exist for the path. */
function match(method, path) {
  const segs = path.split('/').slice(1);
  let allowed = [];
  for (const r of compiled) {
    if (r.segs.length !== segs.length) continue;
    const params = {};
    let ok = true;
    for (let i = 0; i < segs.length; i++) {
      if (r.segs[i].startsWith(':')) {
        if (!segs[i]) { ok = false; break; }
        try { params[r.segs[i].slice(1)] = decodeURIComponent(segs[i]); } catch { ok = false; break; }
      } else if (r.segs[i] !== segs[i]) { ok = false; break; }
    }
    if (!ok) continue;
    if (r.method === method) return { route: r, params };
    allowed.push(r.method);
  }
  return { route: null, allowed };
}

/**
 * Answers one request under /v1 (CORS headers are added by the caller).
 * @returns {Promise<void>}
 */
export async function handleRest(svc, req, res, url, headers) {
  const path = url.pathname.slice('/v1'.length) || '/';
  const found = match(req.method, path);
  if (!found.route) {
    if (found.allowed?.length) throw new HttpError(405, 'Method not allowed', 'METHOD_NOT_ALLOWED');
    throw new HttpError(404, 'No such endpoint: ' + req.method + ' ' + url.pathname, 'NOT_FOUND');
  }
  const rawBody = req.bodyBuffer ?? Buffer.alloc(0);
  /** @type {Ctx & {rawBody: Buffer}} */
  const ctx = {
    req, res, url, params: found.params, query: queryObject(url.searchParams), rawBody,
    body: undefined,
    userId: () => svc.auth.bearer(req).sub,
  };
  const isJsonBody = rawBody.length > 0;
  if (isJsonBody) ctx.body = parseJson(rawBody);
  const out = await found.route.handler(svc, ctx);
  if (out === null) return; // the handler answered itself
  if (out === 204 || out === undefined) {
    res.writeHead(204, headers);
    res.end();
    return;
  }
  sendJson(res, 200, out, headers);
}
