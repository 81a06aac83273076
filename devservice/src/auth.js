// The service's own session tokens: HS256 access JWTs (payload `sub` = user
// id) and opaque refresh tokens that rotate on every refresh.
import { createHmac, randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';
import { EventEmitter } from 'node:events';
import { HttpError } from './http.js';

const b64u = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v)).toString('base64url');

export class Auth extends EventEmitter {
  /**
   * @param {Buffer} secret HMAC key of the access tokens
   * @param {{accessTtl?: number, refreshTtl?: number}} [o] lifetimes in seconds
   */
  constructor(secret, o = {}) {
    super();
    this.secret = secret;
    this.accessTtl = o.accessTtl ?? 900;
    this.refreshTtl = o.refreshTtl ?? 30 * 24 * 3600;
    /** @type {Map<string, {userId: string, jti: string, expiresAt: number, revoked: boolean}>} */
    this.refreshTokens = new Map();
    /** @type {Set<string>} revoked access-token ids */
    this.revokedAccess = new Set();
    /** @type {Map<string, {userId: string, exp: number}>} issued access-token ids */
    this.accessTokens = new Map();
  }

  signAccess(userId, ttl = this.accessTtl) {
    const now = Math.floor(Date.now() / 1000);
    const jti = randomUUID();
    const head = b64u({ alg: 'HS256', typ: 'JWT' });
    const body = b64u({ sub: userId, jti, iat: now, exp: now + ttl, typ: 'access' });
    const sig = createHmac('sha256', this.secret).update(head + '.' + body).digest('base64url');
    this.accessTokens.set(jti, { userId, exp: now + ttl });
    return { token: head + '.' + body + '.' + sig, jti };
  }

  /** A session's token pair: {accessToken, refreshToken, expiresIn}. */
  issuePair(userId) {
    const { token, jti } = this.signAccess(userId);
    const refreshToken = 'rt_' + randomBytes(32).toString('base64url');
    this.refreshTokens.set(refreshToken, { userId, jti, expiresAt: Date.now() + this.refreshTtl * 1000, revoked: false });
    return { accessToken: token, refreshToken, expiresIn: this.accessTtl };
  }

  /**
   * Checks an access token: signature, expiry, revocation.
   * @returns {{sub: string, jti: string, exp: number}|null}
   */
  verifyAccess(token) {
    if (typeof token !== 'string') return null;
    const parts = token.split('.');
    if (parts.length !== 3) return null;
    const want = createHmac('sha256', this.secret).update(parts[0] + '.' + parts[1]).digest();
    let got;
    try { got = Buffer.from(parts[2], 'base64url'); } catch { return null; }
    if (got.length !== want.length || !timingSafeEqual(got, want)) return null;
    let payload;
    try { payload = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8')); } catch { return null; }
    if (payload.typ !== 'access' || typeof payload.sub !== 'string') return null;
    if (typeof payload.exp !== 'number' || payload.exp * 1000 <= Date.now()) return null;
    if (this.revokedAccess.has(payload.jti)) return null;
    return payload;
  }

  /** Bearer check of a request: answers the user id or throws 401. */
  bearer(req) {
    const h = req.headers.authorization || '';
    const m = /^Bearer\s+(.+)$/i.exec(h);
    const p = m ? this.verifyAccess(m[1].trim()) : null;
    if (!p) throw new HttpError(401, 'Unauthorized: missing, invalid or expired access token', 'UNAUTHORIZED');
    return p;
  }

  /** Rotates a refresh token: the old one stops working, a new pair is answered. 401 for a bad one. */
  refresh(refreshToken) {
    const r = typeof refreshToken === 'string' ? this.refreshTokens.get(refreshToken) : undefined;
    if (!r || r.revoked || r.expiresAt <= Date.now()) {
      throw new HttpError(401, 'The refresh token is unknown, revoked or expired', 'REFRESH_TOKEN_INVALID');
    }
    r.revoked = true;
    return { userId: r.userId, pair: this.issuePair(r.userId) };
  }

  revokeRefresh(refreshToken) {
    const r = this.refreshTokens.get(refreshToken);
    if (r) r.revoked = true;
  }

  /** Revokes access tokens (one by id, or every one of a user); emits "revoked" with the ids. */
  expireAccess({ jti, userId } = {}) {
    const ids = [];
    if (jti) ids.push(jti);
    if (userId) for (const [id, t] of this.accessTokens) if (t.userId === userId && !this.revokedAccess.has(id)) ids.push(id);
    for (const id of ids) this.revokedAccess.add(id);
    if (ids.length) this.emit('revoked', ids);
    return ids;
  }

  /** Revokes every refresh token of a user. */
  revokeAllRefresh(userId) {
    let n = 0;
    for (const r of this.refreshTokens.values()) if (r.userId === userId && !r.revoked) { r.revoked = true; n++; }
    return n;
  }
}
