// Small HTTP helpers shared by every area of the service.
import { createHash } from 'node:crypto';

/** An error that becomes the contract's error body {message, code, params}. */
export class HttpError extends Error {
  /**
   * @param {number} status
   * @param {string} message
   * @param {string} [code]
   * @param {object} [params]
   */
  constructor(status, message, code, params) {
    super(message);
    this.status = status;
    this.code = code;
    this.params = params;
  }
}

/** CORS headers for every REST answer (the page's origin is the shell's own scheme). */
export function corsHeaders(req) {
  const origin = req.headers.origin;
  return {
    'Access-Control-Allow-Origin': origin || '*',
    'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'Access-Control-Allow-Headers': 'Authorization, Content-Type, Range',
    'Access-Control-Expose-Headers': 'ETag, Content-Range, Content-Length, Accept-Ranges',
    'Access-Control-Max-Age': '600',
    ...(origin ? { Vary: 'Origin' } : {}),
  };
}

/**
 * Reads the whole request body.
 * @param {import('node:http').IncomingMessage} req
 * @param {number} [limit]
 * @returns {Promise<Buffer>}
 */
export function readBody(req, limit = 1024 * 1024 * 1024) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let total = 0;
    req.on('data', (c) => {
      total += c.length;
      if (total > limit) {
        reject(new HttpError(413, 'Request body too large', 'BODY_TOO_LARGE'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

/** Parses a JSON body; an empty body is undefined; bad JSON is a 400. */
export function parseJson(buf) {
  if (!buf || buf.length === 0) return undefined;
  try {
    return JSON.parse(buf.toString('utf8'));
  } catch {
    throw new HttpError(400, 'Request body is not valid JSON', 'BAD_JSON');
  }
}

/**
 * @param {import('node:http').ServerResponse} res
 * @param {number} status
 * @param {unknown} body
 * @param {Record<string,string>} [headers]
 */
export function sendJson(res, status, body, headers = {}) {
  if (res.headersSent || res.destroyed) return;
  if (status === 204 || body === undefined) {
    res.writeHead(status === 200 ? 204 : status, headers);
    res.end();
    return;
  }
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
    ...headers,
  });
  res.end(text);
}

export function sendError(res, err, headers = {}) {
  if (err instanceof HttpError) {
    const body = { message: err.message };
    if (err.code) body.code = err.code;
    if (err.params) body.params = err.params;
    sendJson(res, err.status, body, headers);
  } else {
    sendJson(res, 500, { message: 'Internal error: ' + (err?.message ?? String(err)), code: 'INTERNAL' }, headers);
  }
}

export const sha256hex = (buf) => createHash('sha256').update(buf).digest('hex');
export const md5hex = (buf) => createHash('md5').update(buf).digest('hex');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Decodes a form-encoded query into a plain object (last occurrence wins). */
export function queryObject(searchParams) {
  /** @type {Record<string,string>} */
  const out = {};
  for (const [k, v] of searchParams) out[k] = v;
  return out;
}

/** Closes a connection with a TCP RST (the raw socket under TLS), else destroys it. */
export function resetSocket(socket) {
  const raw = socket?._parent ?? socket;
  try {
    if (raw?.resetAndDestroy) { raw.resetAndDestroy(); if (raw !== socket) socket.destroy(); return; }
  } catch { /* fall through */ }
  socket?.destroy();
}
