// Fault switches: rules that match requests by method and path and make the
// service misbehave on purpose. See README.md "Fault switches".
import { EventEmitter } from 'node:events';

/**
 * @typedef {object} FaultRule
 * @property {number} [id]
 * @property {string} [method]   upper-case method, or absent for any
 * @property {string} [path]     exact path, or a pattern with "*" (any characters)
 * @property {number|null} [times]  how many requests it applies to; absent or null = always
 * @property {string} action     one of ACTIONS
 * @property {number} [status]
 * @property {unknown} [body]
 * @property {Record<string,string>} [headers]
 * @property {number} [ms]
 * @property {number} [delayMs]  applied before the action
 * @property {number} [afterBytes]
 * @property {number} [chunkSize]
 * @property {number} [intervalMs]
 * @property {string} [etag]
 * @property {string} [contentType]
 * @property {number} [hits]
 */

export const ACTIONS = new Set([
  'status', // answer `status` with `body` (JSON when an object/array, else raw text) and `headers`
  'emptyBody', // answer `status` (default 200) with an empty body
  'delay', // hold the request `ms` ms, then answer normally
  'stall', // hold the request until released (POST /__dev/faults/release) or `ms` passed, then answer normally
  'drop', // close the connection without an answer
  'reset', // reset the connection (TCP RST) before answering; with `afterBytes`, after that many body bytes
  'drip', // send the body in `chunkSize` pieces every `intervalMs`
  'noLength', // send the body chunked, without Content-Length
  'noEtag', // object PUT answers 2xx without ETag
  'etag', // object PUT answers with the given `etag` text verbatim
  'ignoreRange', // object GET answers 200 with the whole body to a Range request
  'expired', // the signed address counts as expired (answer `status`, default 403)
  'oversize', // object GET declares Content-Length `size` (or sends more bytes without length)
  'idToken', // OIDC token endpoint: a faulty ID token of `kind` badSignature|unknownKid|wrongNonce|wrongAud|expired|encrypted
  'at_hashMismatch', // OIDC token endpoint: the ID token's at_hash is of another access token
  'issuerSlash', // OIDC discovery: `issuer` with a trailing "/"
  'deny', // OIDC authorization: redirect with error=access_denied
  'wrongState', // OIDC authorization: redirect with another state
  'noCode', // OIDC authorization: redirect with state only
]);

function patternToRegExp(pattern) {
  const esc = pattern.replace(/[.+?^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*');
  return new RegExp('^' + esc + '$');
}

export class Faults extends EventEmitter {
  constructor() {
    super();
    /** @type {FaultRule[]} */
    this.rules = [];
    this.nextId = 1;
    /** @type {Set<() => void>} */
    this.stalled = new Set();
  }

  /** @param {FaultRule} rule */
  add(rule) {
    if (!rule || typeof rule.action !== 'string' || !ACTIONS.has(rule.action)) {
      throw new Error('unknown fault action: ' + rule?.action);
    }
    const r = { ...rule, id: this.nextId++, hits: 0 };
    if (r.method) r.method = String(r.method).toUpperCase();
    if (r.times === undefined) r.times = null;
    r._re = r.path ? patternToRegExp(r.path) : null;
    this.rules.push(r);
    return this.describe(r);
  }

  describe(r) {
    const { _re, ...rest } = r;
    return rest;
  }

  list() {
    return this.rules.map((r) => this.describe(r));
  }

  remove(id) {
    this.rules = this.rules.filter((r) => r.id !== id);
  }

  clear() {
    this.rules = [];
    this.releaseAll();
  }

  releaseAll() {
    for (const f of this.stalled) f();
    this.stalled.clear();
  }

  /**
   * Takes the first rule matching this request (counting it).
   * @param {string} method
   * @param {string} path
   * @param {(rule: FaultRule) => boolean} [accept] extra filter (by action)
   * @param {URLSearchParams} [query] the request's query, for rules with `query`
   * @returns {FaultRule|undefined}
   */
  take(method, path, accept, query) {
    for (const r of this.rules) {
      if (r.method && r.method !== method) continue;
      if (r._re && !r._re.test(path)) continue;
      if (r.query && !Object.entries(r.query).every(([k, v]) => query?.get(k) === String(v))) continue;
      if (accept && !accept(r)) continue;
      r.hits++;
      if (r.times !== null) {
        r.times--;
        if (r.times <= 0) this.rules = this.rules.filter((x) => x !== r);
      }
      return r;
    }
    return undefined;
  }

  /** Waits until released or `ms` (when given) passed. */
  stall(ms) {
    return new Promise((resolve) => {
      let timer;
      const done = () => {
        clearTimeout(timer);
        this.stalled.delete(done);
        resolve();
      };
      this.stalled.add(done);
      if (ms) timer = setTimeout(done, ms);
    });
  }
}
