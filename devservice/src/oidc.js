// The OpenID provider (package oidc-provider) mounted under /api/sso, with an
// automatic login for local runs, and the service's desktop exchange
// POST /v1/auth/oidc/desktop that verifies the provider's ID token.
import { createHash, generateKeyPairSync, randomBytes } from 'node:crypto';
import { CompactSign, createLocalJWKSet, decodeProtectedHeader, importJWK, jwtVerify, SignJWT } from 'jose';
import Provider from 'oidc-provider';
import { HttpError } from './http.js';

export const SSO_PREFIX = '/api/sso';
export const DESKTOP_CLIENT_ID = 'harbelle-desktop-cn';

/** Makes an RS256 signing key as a private JWK. */
export function makeSigningJwk() {
  const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = privateKey.export({ format: 'jwk' });
  return { ...jwk, kid: 'dev-' + randomBytes(6).toString('hex'), use: 'sig', alg: 'RS256' };
}

const publicPart = ({ kty, n, e, kid, use, alg }) => ({ kty, n, e, kid, use, alg });
const atHash = (token) => createHash('sha256').update(token, 'ascii').digest().subarray(0, 16).toString('base64url');

export class Oidc {
  /**
   * @param {object} svc the service
   * @param {{issuer: string, signingJwk: object, cookieKey: string, clientId?: string}} o
   */
  constructor(svc, { issuer, signingJwk, cookieKey, clientId = DESKTOP_CLIENT_ID }) {
    this.svc = svc;
    this.issuer = issuer;
    this.clientId = clientId;
    this.signingJwk = signingJwk;
    this.publicJwks = { keys: [publicPart(signingJwk)] };
    /** @type {object[]} recorded authorization requests */
    this.authorizations = [];
    /** account chosen for the next login (tests); null = the demo account */
    this.nextAccount = null;
    /** account chosen for a login with prompt=consent ("switch account"); null = nextAccount or demo */
    this.consentAccount = null;
    this.denyNext = false;
    const state = svc.state;

    const provider = new Provider(issuer, {
      clients: [{
        client_id: clientId,
        application_type: 'native',
        token_endpoint_auth_method: 'none',
        redirect_uris: ['http://127.0.0.1/cb', 'http://localhost/cb'],
        grant_types: ['authorization_code'],
        response_types: ['code'],
        id_token_signed_response_alg: 'RS256',
      }],
      jwks: { keys: [signingJwk] },
      cookies: { keys: [cookieKey] },
      claims: { openid: ['sub'], profile: ['name', 'nickname'], email: ['email', 'email_verified'] },
      conformIdTokenClaims: false,
      scopes: ['openid', 'profile', 'email'],
      routes: { authorization: '/authorize' },
      features: { devInteractions: { enabled: false }, revocation: { enabled: false } },
      pkce: { required: () => true },
      ttl: { AccessToken: 3600, AuthorizationCode: 120, IdToken: 3600, Interaction: 600, Session: 3600, Grant: 3600 },
      interactions: { url: (ctx, interaction) => `${SSO_PREFIX}/interaction/${interaction.uid}` },
      findAccount: async (ctx, id) => {
        const user = state.users.get(id);
        if (!user) return undefined;
        return {
          accountId: id,
          claims: async () => ({ sub: id, name: user.nickname, nickname: user.nickname, email: user.email, email_verified: true }),
        };
      },
      // First-party client: the grant is made at once, so a normal sign-in needs no
      // consent round (prompt=consent still shows the automatic consent step).
      loadExistingGrant: async (ctx) => {
        const grantId = ctx.oidc.result?.consent?.grantId || ctx.oidc.session.grantIdFor(ctx.oidc.client.clientId);
        if (grantId) {
          const found = await ctx.oidc.provider.Grant.find(grantId);
          if (found) return found;
        }
        if (!ctx.oidc.session.accountId) return undefined;
        const grant = new ctx.oidc.provider.Grant({ clientId: ctx.oidc.client.clientId, accountId: ctx.oidc.session.accountId });
        grant.addOIDCScope('openid profile email');
        grant.addOIDCClaims(['sub', 'name', 'nickname', 'email', 'email_verified']);
        await grant.save();
        return grant;
      },
      extraParams: [],
      discovery: {
        code_challenge_methods_supported: ['S256'],
        token_endpoint_auth_methods_supported: ['none'],
      },
      renderError: async (ctx, out) => {
        ctx.type = 'text/html; charset=utf-8';
        ctx.body = `<!doctype html><title>oidc error</title><h1>${String(out.error)}</h1><p>${String(out.error_description ?? '')}</p>`;
      },
    });
    this.provider = provider;

    // ID tokens carry at_hash of the access token issued with them (also at the token endpoint).
    const IdToken = provider.IdToken;
    const origIssue = IdToken.prototype.issue;
    IdToken.prototype.issue = async function issue(opts) {
      if (opts?.use === 'idtoken' && !this.extra.at_hash) {
        const at = this.ctx?.oidc?.entities?.AccessToken;
        if (at?.jti) this.set('at_hash', at.jti);
        if (this.ctx?.req?.fault?.action === 'at_hashMismatch') this.set('at_hash', 'another-access-token');
      }
      return origIssue.call(this, opts);
    };

    provider.use(async (ctx, next) => {
      if (ctx.method === 'GET' && ctx.path === '/authorize') {
        this.authorizations.push({ at: new Date().toISOString(), query: { ...ctx.query } });
      }
      await next();
      const fault = ctx.req.fault;
      if (ctx.oidc?.route === 'jwks') ctx.set('Content-Type', 'application/json');
      if (ctx.oidc?.route === 'discovery' && fault?.action === 'issuerSlash' && ctx.body) {
        ctx.body = { ...ctx.body, issuer: ctx.body.issuer + '/' };
      }
      if (ctx.oidc?.route === 'token' && fault?.action === 'idToken' && ctx.body?.id_token) {
        ctx.body = { ...ctx.body, id_token: await this.spoilIdToken(ctx.body.id_token, fault.kind) };
      }
    });
  }

  /** Node handler for everything under /api/sso. */
  async handle(req, res, url) {
    const sub = url.pathname.slice(SSO_PREFIX.length) || '/';
    if (sub.startsWith('/interaction/')) {
      await this.interaction(req, res);
      return;
    }
    const fault = req.fault;
    if (sub === '/authorize' && fault && ['deny', 'wrongState', 'noCode'].includes(fault.action)) {
      const redirect = url.searchParams.get('redirect_uri');
      const state = url.searchParams.get('state') ?? '';
      this.authorizations.push({ at: new Date().toISOString(), query: Object.fromEntries(url.searchParams) });
      const target = new URL(redirect);
      if (fault.action === 'deny') { target.searchParams.set('error', 'access_denied'); target.searchParams.set('state', state); }
      if (fault.action === 'wrongState') { target.searchParams.set('code', 'x'); target.searchParams.set('state', state + '-other'); }
      if (fault.action === 'noCode') target.searchParams.set('state', state);
      res.writeHead(302, { Location: target.href });
      res.end();
      return;
    }
    req.originalUrl = req.url;
    req.url = req.url.slice(SSO_PREFIX.length) || '/';
    await this.provider.callback()(req, res);
  }

  /** Automatic login and consent: no form to fill in. */
  async interaction(req, res) {
    const p = this.provider;
    const details = await p.interactionDetails(req, res);
    const { prompt, params, session } = details;
    if (prompt.name === 'login') {
      const wantsConsent = String(params.prompt ?? '').split(' ').includes('consent');
      const accountId = (wantsConsent && this.consentAccount) || this.nextAccount || this.svc.demoUserId;
      if (this.denyNext) {
        this.denyNext = false;
        await p.interactionFinished(req, res, { error: 'access_denied', error_description: 'denied by the test switch' }, { mergeWithLastSubmission: false });
        return;
      }
      await p.interactionFinished(req, res, { login: { accountId } }, { mergeWithLastSubmission: false });
      return;
    }
    if (prompt.name === 'consent') {
      let grant = details.grantId ? await p.Grant.find(details.grantId) : undefined;
      if (!grant) grant = new p.Grant({ accountId: session.accountId, clientId: params.client_id });
      const d = prompt.details;
      if (d.missingOIDCScope) grant.addOIDCScope(d.missingOIDCScope.join(' '));
      if (d.missingOIDCClaims) grant.addOIDCClaims(d.missingOIDCClaims);
      if (d.missingResourceScopes) for (const [ind, scopes] of Object.entries(d.missingResourceScopes)) grant.addResourceScope(ind, scopes.join(' '));
      const grantId = await grant.save();
      await p.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
      return;
    }
    res.writeHead(400, { 'Content-Type': 'text/plain' });
    res.end('unknown prompt ' + prompt.name);
  }

  /** Makes a faulty ID token for the token-endpoint fault "idToken". */
  async spoilIdToken(idToken, kind) {
    const payload = JSON.parse(Buffer.from(idToken.split('.')[1], 'base64url').toString('utf8'));
    const header = decodeProtectedHeader(idToken);
    const key = await importJWK(this.signingJwk, 'RS256');
    const sign = async (claims, k = key, kid = header.kid) => new SignJWT(claims).setProtectedHeader({ alg: 'RS256', kid }).sign(k);
    switch (kind) {
      case 'badSignature': {
        const other = await importJWK(makeSigningJwk(), 'RS256');
        return sign(payload, other);
      }
      case 'unknownKid': return sign(payload, key, 'unknown-kid');
      case 'wrongNonce': return sign({ ...payload, nonce: 'another-nonce' });
      case 'wrongAud': return sign({ ...payload, aud: 'another-client' });
      case 'expired': return sign({ ...payload, iat: payload.iat - 7200, exp: Math.floor(Date.now() / 1000) - 3600 });
      case 'encrypted': return ['eyJhbGciOiJSU0EtT0FFUCIsImVuYyI6IkEyNTZHQ00ifQ', 'a', 'b', 'c', 'd'].join('.');
      case 'unsigned': return new CompactSign(Buffer.from(JSON.stringify(payload))).setProtectedHeader({ alg: 'RS256', kid: header.kid }).sign(key);
      default: return idToken;
    }
  }

  /** POST /v1/auth/oidc/desktop {idToken, accessToken}: verify, map sub to a user, answer a session. */
  async desktopExchange(body) {
    const idToken = body?.idToken;
    const accessToken = body?.accessToken;
    if (typeof idToken !== 'string' || typeof accessToken !== 'string') {
      throw new HttpError(400, 'idToken and accessToken are required', 'SSO_IDENTITY_INVALID');
    }
    let payload;
    try {
      ({ payload } = await jwtVerify(idToken, createLocalJWKSet(this.publicJwks), {
        issuer: this.issuer, audience: this.clientId, algorithms: ['RS256'],
      }));
    } catch (e) {
      throw new HttpError(401, 'The ID token does not verify: ' + e.message, 'SSO_IDENTITY_INVALID');
    }
    if (payload.at_hash !== undefined && payload.at_hash !== atHash(accessToken)) {
      throw new HttpError(401, 'The access token does not match the ID token', 'SSO_IDENTITY_MISMATCH');
    }
    const at = await this.provider.AccessToken.find(accessToken);
    if (!at || at.accountId !== payload.sub) {
      throw new HttpError(401, 'The identity provider does not know this access token', 'SSO_IDENTITY_INVALID');
    }
    const user = this.svc.state.users.get(String(payload.sub));
    if (!user) throw new HttpError(401, 'No account for this identity', 'SSO_IDENTITY_INVALID');
    if (user.disabled) throw new HttpError(403, 'ACCOUNT_DISABLED', 'ACCOUNT_DISABLED');
    return this.svc.sessionAnswer(user.id);
  }
}
