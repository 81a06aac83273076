// Assembles the service: one HTTPS origin serving /v1 (REST), /api/realtime
// (Socket.IO), /api/sso (OpenID provider), /objects (pre-signed object store)
// and /__dev (the development admin API, outside the contract).
import { randomBytes } from 'node:crypto';
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { handleAdmin } from './admin.js';
import { Auth } from './auth.js';
import { ensureCertificates } from './certs.js';
import { Faults } from './faults.js';
import { corsHeaders, HttpError, readBody, resetSocket, sendError, sendJson, sha256hex, sleep } from './http.js';
import { handleObjects, ObjectStore, Signer } from './objects.js';
import { updateKeyIn } from './minisign.js';
import { makeSigningJwk, Oidc, SSO_PREFIX } from './oidc.js';
import { Realtime, REALTIME_PATH } from './realtime.js';
import { handleRest } from './rest.js';
import { loadState, saveState } from './persist.js';
import { State } from './state.js';

export const DEMO_USER_ID = 'u_demo';

/** Loads or makes the service's secrets (kept in the data folder so addresses and keys survive a restart). */
function loadSecrets(dir) {
  const path = join(dir, 'secrets.json');
  if (existsSync(path)) {
    try { return JSON.parse(readFileSync(path, 'utf8')); } catch { /* made anew below */ }
  }
  const s = {
    objectKey: randomBytes(32).toString('base64'),
    accessKey: randomBytes(32).toString('base64'),
    cookieKey: randomBytes(32).toString('base64'),
    signingJwk: makeSigningJwk(),
  };
  writeFileSync(path, JSON.stringify(s, null, 2), { mode: 0o600 });
  return s;
}

const LOG_LIMIT = 20000;

export class DevService {
  /**
   * @param {{dataDir: string, port?: number, host?: string, origin?: string, quiet?: boolean, clientId?: string, logFile?: string, persist?: boolean}} o
   */
  constructor(o) {
    this.opts = o;
    this.dataDir = o.dataDir;
    mkdirSync(this.dataDir, { recursive: true });
    this.certs = ensureCertificates(this.dataDir);
    this.updateKey = updateKeyIn(this.dataDir);
    this.secrets = loadSecrets(this.dataDir);
    this.faults = new Faults();
    this.requestLog = [];
    this.logSeq = 0;
    this.tickets = new Map();
    this.demoUserId = DEMO_USER_ID;
    this.origin = o.origin ?? null;
    this.signer = new Signer(Buffer.from(this.secrets.objectKey, 'base64'), () => this.origin);
    this.resetState();
    if (o.persist) {
      try {
        if (loadState(this, this.dataDir) && !o.quiet) console.log(`devservice: state read from ${join(this.dataDir, 'state.json')}`);
      } catch (e) {
        console.error('devservice: cannot read the saved state, starting fresh:', e.message);
        this.resetState();
      }
    }
    this.server = createServer({ cert: this.certs.cert, key: this.certs.key, ca: this.certs.ca }, (req, res) => {
      this.onRequest(req, res).catch((e) => {
        if (!res.headersSent) sendError(res, e);
        else res.destroy();
      });
    });
    this.server.keepAliveTimeout = 30000;
    this.server.headersTimeout = 0;
    this.server.requestTimeout = 0;
    this.realtime = new Realtime(this, this.server);
  }

  /** Fresh data: objects, users (with the demo account), tokens. Keeps faults unless cleared separately. */
  resetState() {
    this.objects = new ObjectStore();
    this.state = new State({
      objects: this.objects,
      sign: (key, op, ttl) => this.signer.url(key, op, ttl),
      stableGetUrl: (key) => this.signer.stableGetUrl(key),
    });
    const oldAuth = this.auth;
    this.auth = new Auth(Buffer.from(this.secrets.accessKey, 'base64'));
    if (oldAuth) for (const l of oldAuth.listeners('revoked')) this.auth.on('revoked', l);
    if (this.realtime) this.state.onChange = (u, k) => this.realtime.changed(u, k);
    this.state.createUser({ id: DEMO_USER_ID, nickname: 'Demo 用户', email: 'demo@harbelle.test' });
    this.tickets = new Map();
  }

  get caPath() { return this.certs.caPath; }

  sessionAnswer(userId) {
    const user = this.state.getUser(userId);
    return { ...this.auth.issuePair(userId), user: this.state.userRecord(user) };
  }

  connectivityTargets() {
    if (this.state.config.connectivity) return this.state.config.connectivity;
    const rttUrl = `${this.origin}/objects/__probe__/rtt`;
    return {
      targets: [
        { id: 'upload', rttUrl, uploadUrl: this.signer.url('__probe__/upload', 'put', 3600) },
        { id: 'download', rttUrl, downloadUrl: this.signer.url('__probe__/download', 'get', 3600) },
      ],
      presignExpiresIn: 3600,
    };
  }

  log(entry) {
    const rec = { seq: ++this.logSeq, at: new Date().toISOString(), ...entry };
    this.requestLog.push(rec);
    if (this.opts.logFile) {
      try { appendFileSync(this.opts.logFile, JSON.stringify(rec) + '\n'); } catch { /* a log file never breaks a request */ }
    }
    if (this.requestLog.length > LOG_LIMIT) this.requestLog.splice(0, this.requestLog.length - LOG_LIMIT);
  }

  logRequest(req, url, area) {
    let body;
    const buf = req.bodyBuffer;
    if (buf && buf.length) {
      const ct = String(req.headers['content-type'] ?? '');
      if (ct.includes('json') && buf.length < 4 * 1024 * 1024) {
        try { body = JSON.parse(buf.toString('utf8')); } catch { body = { bytes: buf.length, sha256: sha256hex(buf) }; }
      } else {
        body = { bytes: buf.length, sha256: sha256hex(buf) };
      }
    } else if (buf) {
      body = null;
    }
    this.log({
      kind: area, method: req.method, path: url.pathname,
      query: Object.fromEntries(url.searchParams), headers: { ...req.headers }, body,
    });
  }

  /** Generic fault actions; answers true when the request was answered (or dropped). */
  async applyFault(req, res, fault, headers) {
    if (fault.delayMs) await sleep(fault.delayMs);
    switch (fault.action) {
      case 'delay':
        await sleep(fault.ms ?? 1000);
        return false;
      case 'stall':
        await this.faults.stall(fault.ms);
        if (fault.thenDrop) { req.socket.destroy(); return true; }
        return false;
      case 'drop':
        req.socket.destroy();
        return true;
      case 'reset':
        if (typeof fault.afterBytes === 'number') return false;
        resetSocket(req.socket);
        return true;
      case 'status': {
        const status = fault.status ?? 500;
        const h = { ...headers, ...(fault.headers ?? {}) };
        if (fault.body === undefined) {
          sendJson(res, status, status === 204 ? undefined : { message: `Fault switch: status ${status}`, code: fault.code ?? 'FAULT_INJECTED' }, h);
        } else if (typeof fault.body === 'string') {
          res.writeHead(status, { 'Content-Type': fault.contentType ?? 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(fault.body), ...h });
          res.end(fault.body);
        } else {
          sendJson(res, status, fault.body, h);
        }
        return true;
      }
      case 'emptyBody':
        res.writeHead(fault.status ?? 200, { ...headers, 'Content-Type': 'application/json', 'Content-Length': '0' });
        res.end();
        return true;
      default:
        return false;
    }
  }

  /** Schedules a save of the state (--persist) shortly after a change. */
  dirty() {
    if (!this.opts.persist || this.saveTimer) return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      try { saveState(this, this.dataDir); } catch (e) { console.error('devservice: cannot save the state:', e.message); }
    }, 1000);
  }

  async onRequest(req, res) {
    const started = Date.now();
    if (!this.opts.quiet) {
      res.on('finish', () => {
        const path = (req.url ?? '').split('?')[0];
        console.log(`devservice: ${req.method} ${path} ${res.statusCode} ${Date.now() - started}ms`);
      });
    }
    if (req.method !== 'GET' && req.method !== 'HEAD' && req.method !== 'OPTIONS') res.on('finish', () => this.dirty());
    let url;
    try {
      url = new URL(req.url, 'https://127.0.0.1');
    } catch {
      sendError(res, new HttpError(400, 'Bad request target', 'BAD_REQUEST'));
      return;
    }
    const path = url.pathname;
    if (path.startsWith('/__dev/') || path === '/__dev') {
      req.bodyBuffer = await readBody(req);
      await handleAdmin(this, req, res, url);
      return;
    }
    let area = null;
    if (path === '/v1' || path.startsWith('/v1/')) area = 'rest';
    else if (path.startsWith('/objects/')) area = 'objects';
    else if (path === SSO_PREFIX || path.startsWith(SSO_PREFIX + '/')) area = 'sso';
    if (!area) {
      if (path === '/' && req.method === 'GET') {
        const text = `Harbelle development service\napiBase ${this.origin}/v1\nissuer ${this.origin}\nrealtime ${this.origin}${REALTIME_PATH} (namespace /files)\nCA ${this.caPath}\n`;
        res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end(text);
        return;
      }
      const page = this.webAppPage(path);
      if (page && (req.method === 'GET' || req.method === 'HEAD')) {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(page) });
        res.end(req.method === 'HEAD' ? undefined : page);
        return;
      }
      sendError(res, new HttpError(404, 'Not found', 'NOT_FOUND'), corsHeaders(req));
      return;
    }
    const headers = area === 'rest' ? corsHeaders(req) : {};
    if (area === 'rest' && req.method === 'OPTIONS') {
      res.writeHead(204, headers);
      res.end();
      return;
    }
    if (area !== 'sso') req.bodyBuffer = await readBody(req);
    this.logRequest(req, url, area);
    const fault = this.faults.take(req.method, path, undefined, url.searchParams);
    req.fault = fault;
    if (fault && (await this.applyFault(req, res, fault, headers))) return;
    try {
      if (area === 'rest') await handleRest(this, req, res, url, headers);
      else if (area === 'objects') await handleObjects(this, req, res, url);
      else await this.oidc.handle(req, res, url);
    } catch (e) {
      if (!(e instanceof HttpError) && !this.opts.quiet) console.error('devservice: error answering', req.method, path, e);
      if (!res.headersSent) sendError(res, e, headers);
      else res.destroy();
    }
  }

  /**
   * Small stand-in pages of the web app origin (the legal pages, share links
   * and the download page), which the program opens in the system browser.
   */
  webAppPage(path) {
    const esc = (x) => String(x).replace(/[&<>"']/g, (ch) => `&#${ch.charCodeAt(0)};`);
    const page = (title, body) => `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${esc(title)}</title></head>`
      + `<body><h1>${esc(title)}</h1>${body}<p><small>Harbelle development service</small></p></body></html>`;
    const legal = { '/terms': 'Terms of service', '/privacy': 'Privacy policy', '/consumer': 'Consumer notice' };
    if (legal[path]) return page(legal[path], '<p>Placeholder text of the development service.</p>');
    if (path === '/download') return page('Download Harbelle', '<p>Development builds only.</p>');
    const m = /^\/shares\/([^/]+)$/.exec(path);
    if (m) {
      let token;
      try { token = decodeURIComponent(m[1]); } catch { return null; }
      const share = [...this.state.shares.values()].find((x) => x.token === token);
      if (!share) return page('Share not found', `<p>No share with the token ${esc(token)}.</p>`);
      const rec = this.state.shareRecord(share, false);
      return page('Shared: ' + rec.rootName, `<p>Status: ${esc(rec.status)}</p><p>Path: ${esc(rec.path)}</p>`);
    }
    return null;
  }

  /** Listens and answers the origin. */
  async listen() {
    const port = this.opts.port ?? 443;
    const host = this.opts.host ?? '127.0.0.1';
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => {
        this.server.off('error', reject);
        resolve();
      });
    });
    this.port = this.server.address().port;
    this.host = host;
    if (!this.origin) {
      const h = host === '0.0.0.0' || host === '::' ? '127.0.0.1' : host.includes(':') ? `[${host}]` : host;
      this.origin = this.port === 443 ? `https://${h}` : `https://${h}:${this.port}`;
    }
    this.oidc = new Oidc(this, {
      issuer: this.origin,
      signingJwk: this.secrets.signingJwk,
      cookieKey: this.secrets.cookieKey,
      clientId: this.opts.clientId,
    });
    return this.origin;
  }

  /** Stops accepting connections for `ms` (fault "service down"); open connections are closed. */
  down(ms) {
    this.realtime.dropAll();
    this.server.close();
    this.server.closeAllConnections();
    clearTimeout(this.downTimer);
    this.downTimer = setTimeout(() => this.up(), ms ?? 5000);
  }

  up() {
    clearTimeout(this.downTimer);
    if (this.server.listening) return Promise.resolve();
    return new Promise((resolve) => this.server.listen(this.port, this.host, resolve));
  }

  async close() {
    clearTimeout(this.downTimer);
    if (this.opts.persist) {
      clearTimeout(this.saveTimer);
      this.saveTimer = null;
      try { saveState(this, this.dataDir); } catch (e) { console.error('devservice: cannot save the state:', e.message); }
    }
    this.faults.releaseAll();
    this.realtime.dropAll();
    this.server.closeAllConnections();
    await this.realtime.close().catch(() => {});
    if (this.server.listening) await new Promise((r) => this.server.close(() => r()));
  }
}

/**
 * Starts a service (the API that tests use in-process).
 * @param {{dataDir: string, port?: number, host?: string, origin?: string, quiet?: boolean}} o
 */
export async function startService(o) {
  const svc = new DevService(o);
  await svc.listen();
  return svc;
}
