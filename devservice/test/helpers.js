// Test helpers: a service on port 0 with a temporary data folder, and an
// HTTPS client that trusts its development CA.
import { mkdtempSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService } from '../src/server.js';

export async function startTestService() {
  const dataDir = mkdtempSync(join(tmpdir(), 'devservice-test-'));
  const svc = await startService({ dataDir, port: 0, host: '127.0.0.1', quiet: true });
  const client = makeClient(svc.origin, svc.certs.ca);
  return {
    svc,
    ...client,
    async stop() {
      await svc.close();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/**
 * @param {string} origin
 * @param {Buffer} ca
 */
export function makeClient(origin, ca) {
  const agent = new https.Agent({ ca, keepAlive: false });
  /**
   * @param {string} method
   * @param {string} pathOrUrl  path on the origin, or a whole address
   * @param {{headers?: Record<string,string>, json?: unknown, body?: Buffer|string, token?: string}} [o]
   * @returns {Promise<{status: number, headers: import('node:http').IncomingHttpHeaders, body: Buffer, text: string, json: any}>}
   */
  function request(method, pathOrUrl, o = {}) {
    const url = pathOrUrl.startsWith('https://') ? new URL(pathOrUrl) : new URL(origin + pathOrUrl);
    const headers = { ...(o.headers ?? {}) };
    let body = o.body;
    if (o.json !== undefined) {
      body = JSON.stringify(o.json);
      headers['Content-Type'] = 'application/json';
    }
    if (o.token) headers.Authorization = 'Bearer ' + o.token;
    if (body !== undefined) headers['Content-Length'] = String(Buffer.byteLength(body));
    return new Promise((resolve, reject) => {
      const req = https.request(url, { method, headers, agent }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const buf = Buffer.concat(chunks);
          const text = buf.toString('utf8');
          let json;
          try { json = text ? JSON.parse(text) : undefined; } catch { json = undefined; }
          resolve({ status: res.statusCode, headers: res.headers, body: buf, text, json });
        });
        res.on('error', reject);
      });
      req.on('error', reject);
      if (body !== undefined) req.write(body);
      req.end();
    });
  }
  const admin = async (method, path, json) => {
    const r = await request(method, '/__dev' + path, json === undefined ? {} : { json });
    if (r.status !== 200) throw new Error(`admin ${method} ${path}: ${r.status} ${r.text}`);
    return r.json;
  };
  return { request, admin, origin, ca };
}
