// Object storage at pre-signed addresses on the service's own origin:
//   /objects/<key>?op=<get|put>&exp=<unix seconds>&sig=<HMAC-SHA256 hex>
// The signature binds op, key and expiry. PUT answers a quoted ETag; GET
// answers 200 or 206 for a Range, 416 for an unsatisfiable one.
import { createHmac, timingSafeEqual } from 'node:crypto';
import { HttpError, md5hex, resetSocket, sendError, sleep } from './http.js';

const PROBE_DOWNLOAD_BYTES = 1024 * 1024;

export class ObjectStore {
  constructor() {
    /** @type {Map<string, {data: Buffer, contentType: string, etag: string}>} */
    this.map = new Map();
  }

  has(key) { return this.map.has(key); }
  get(key) { return this.map.get(key); }
  delete(key) { this.map.delete(key); }

  put(key, data, contentType) {
    const etag = '"' + md5hex(data) + '"';
    this.map.set(key, { data, contentType: contentType || 'application/octet-stream', etag });
    return etag;
  }
}

export const encodeKey = (key) => key.split('/').map(encodeURIComponent).join('/');

export class Signer {
  /**
   * @param {Buffer} secret
   * @param {() => string} origin  the service origin, e.g. "https://127.0.0.1"
   */
  constructor(secret, origin) {
    this.secret = secret;
    this.origin = origin;
  }

  mac(op, key, exp) {
    return createHmac('sha256', this.secret).update(`${op}\n${key}\n${exp}`).digest('hex');
  }

  /** A signed address valid for `ttl` seconds (or until `expAt` unix seconds). */
  url(key, op, ttl, expAt) {
    const exp = expAt ?? Math.floor(Date.now() / 1000) + ttl;
    return `${this.origin()}/objects/${encodeKey(key)}?op=${op}&exp=${exp}&sig=${this.mac(op, key, exp)}`;
  }

  /** A GET address that stays the same for a day and is valid for at least a day. */
  stableGetUrl(key) {
    const day = 86400;
    const exp = (Math.floor(Date.now() / 1000 / day) + 2) * day;
    return this.url(key, 'get', 0, exp);
  }

  /**
   * @returns {'ok'|'bad'|'expired'}
   */
  check(op, key, exp, sig) {
    if (!/^\d+$/.test(exp ?? '') || !/^[0-9a-f]{64}$/.test(sig ?? '')) return 'bad';
    const want = Buffer.from(this.mac(op, key, exp), 'hex');
    if (!timingSafeEqual(want, Buffer.from(sig, 'hex'))) return 'bad';
    if (Number(exp) * 1000 <= Date.now()) return 'expired';
    return 'ok';
  }
}

/**
 * Writes a body honouring the body faults: noLength, drip, reset after n bytes, oversize.
 * @param {import('node:http').ServerResponse} res
 */
export async function writeBody(res, status, headers, body, fault) {
  const h = { ...headers };
  const action = fault?.action;
  if (action === 'noLength') delete h['Content-Length'];
  else h['Content-Length'] = String(body.length);
  if (action === 'oversize' && fault.size) h['Content-Length'] = String(fault.size);
  if (action === 'oversize' && !fault.size) delete h['Content-Length'];
  res.writeHead(status, h);
  if (res.req.method === 'HEAD') { res.end(); return; }
  if (action === 'reset' && typeof fault.afterBytes === 'number') {
    res.write(body.subarray(0, fault.afterBytes));
    await sleep(50);
    resetSocket(res.socket);
    return;
  }
  if (action === 'drip') {
    const size = fault.chunkSize ?? 1024;
    const pause = fault.intervalMs ?? 100;
    for (let i = 0; i < body.length; i += size) {
      if (res.destroyed) return;
      res.write(body.subarray(i, i + size));
      if (i + size < body.length) await sleep(pause);
    }
    res.end();
    return;
  }
  if (action === 'oversize' && !fault.size) {
    // more bytes than any cap, without a declared length
    const pad = Buffer.alloc(1024 * 1024);
    res.write(body);
    for (let i = 0; i < (fault.extraMiB ?? 64) && !res.destroyed; i++) {
      if (!res.write(pad)) await new Promise((r) => res.once('drain', r));
    }
    res.end();
    return;
  }
  if (action === 'oversize' && fault.size) {
    res.write(body);
    await sleep(50);
    res.destroy();
    return;
  }
  res.end(body);
}

/** Parses a single "bytes=" range against a size; null when absent; 'unsatisfiable' for 416. */
export function parseRange(header, size) {
  if (!header) return null;
  const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!m || (m[1] === '' && m[2] === '')) return null; // unparseable ranges are ignored (RFC 9110)
  let start;
  let end;
  if (m[1] === '') {
    const n = Number(m[2]);
    if (n === 0) return 'unsatisfiable';
    start = Math.max(0, size - n);
    end = size - 1;
  } else {
    start = Number(m[1]);
    end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
    if (m[2] !== '' && Number(m[2]) < start) return null;
  }
  if (start >= size) return 'unsatisfiable';
  return { start, end };
}

const storeCors = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Expose-Headers': 'ETag, Content-Range, Content-Length, Accept-Ranges',
};

/**
 * Handles a request under /objects/.
 * @param {object} svc the service (state, signer, objects, faults)
 */
export async function handleObjects(svc, req, res, url) {
  const fault = req.fault;
  const send = (status, msg, code, extra = {}) => sendError(res, new HttpError(status, msg, code), { ...storeCors, ...extra });
  if (req.method === 'OPTIONS') {
    res.writeHead(204, {
      ...storeCors,
      'Access-Control-Allow-Methods': 'GET, HEAD, PUT, OPTIONS',
      'Access-Control-Allow-Headers': 'Content-Type, Range, Content-Length',
      'Access-Control-Max-Age': '600',
    });
    res.end();
    return;
  }
  const rawKey = url.pathname.slice('/objects/'.length);
  let key;
  try { key = rawKey.split('/').map(decodeURIComponent).join('/'); } catch { send(400, 'Bad key', 'InvalidKey'); return; }

  // Round-trip probe target: answers anything, no signature.
  if (key === '__probe__/rtt') {
    res.writeHead(204, storeCors);
    res.end();
    return;
  }

  const isPut = req.method === 'PUT';
  const isGet = req.method === 'GET' || req.method === 'HEAD';
  if (!isPut && !isGet) { send(405, 'Method not allowed', 'MethodNotAllowed', { Allow: 'GET, HEAD, PUT' }); return; }
  const op = url.searchParams.get('op');
  if (op !== (isPut ? 'put' : 'get')) { send(403, 'The address does not allow this method', 'SignatureDoesNotMatch'); return; }
  const verdict = svc.signer.check(op, key, url.searchParams.get('exp'), url.searchParams.get('sig'));
  if (verdict === 'bad') { send(403, 'The request signature does not match', 'SignatureDoesNotMatch'); return; }
  if (verdict === 'expired' || fault?.action === 'expired') {
    const st = fault?.action === 'expired' ? (fault.status ?? 403) : svc.state.config.expiredStatus ?? 403;
    send(st, 'Request has expired', 'AccessDenied');
    return;
  }

  if (isPut) {
    const body = req.bodyBuffer ?? Buffer.alloc(0);
    let etag;
    const m = /^uploads\/([^/]+)\/(\d+)$/.exec(key);
    try {
      if (m) {
        etag = svc.state.storePart(m[1], Number(m[2]), body);
      } else if (key === '__probe__/upload') {
        svc.state.probeUploadBytes.push(body.length);
        etag = '"' + md5hex(body) + '"';
      } else {
        etag = svc.objects.put(key, body, req.headers['content-type']);
        if (key.startsWith('previews/')) svc.onObjectPut?.(key);
      }
    } catch (e) {
      sendError(res, e, storeCors);
      return;
    }
    const headers = { ...storeCors };
    if (fault?.action === 'etag') headers.ETag = fault.etag ?? 'bad\u0001etag';
    else if (fault?.action !== 'noEtag') headers.ETag = etag;
    if (fault?.action === 'etag' && /[^\t\x20-\x7e]/.test(headers.ETag)) {
      // node refuses invalid header characters: write the head by hand
      const head = `HTTP/1.1 200 OK\r\nETag: ${headers.ETag}\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`;
      res.socket.end(Buffer.from(head, 'latin1'));
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Length': '0' });
    res.end();
    return;
  }

  // GET / HEAD
  let obj;
  if (key === '__probe__/download') {
    obj = { data: Buffer.alloc(PROBE_DOWNLOAD_BYTES), contentType: 'application/octet-stream', etag: '"probe"' };
  } else {
    obj = svc.objects.get(key);
  }
  if (!obj) { send(404, 'The object does not exist', 'NoSuchKey'); return; }
  const size = obj.data.length;
  const base = {
    ...storeCors,
    'Content-Type': obj.contentType,
    'Accept-Ranges': 'bytes',
    ETag: obj.etag,
    'Cache-Control': 'private, max-age=3600',
  };
  const range = fault?.action === 'ignoreRange' ? null : parseRange(req.headers.range, size);
  if (range === 'unsatisfiable') {
    res.writeHead(416, { ...storeCors, 'Content-Range': `bytes */${size}`, 'Content-Length': '0' });
    res.end();
    return;
  }
  if (range) {
    const part = obj.data.subarray(range.start, range.end + 1);
    await writeBody(res, 206, { ...base, 'Content-Range': `bytes ${range.start}-${range.end}/${size}` }, part, fault);
    return;
  }
  await writeBody(res, 200, base, obj.data, fault);
}
