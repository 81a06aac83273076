// Optional persistence (--persist): the state is written to <data>/state.json
// and the objects to <data>/objects/, a moment after each change and on
// shutdown, and read back on start. Without --persist the state lives in
// memory only.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const fileOf = (key) => createHash('sha256').update(key).digest('hex');

/** @param {import('./server.js').DevService} svc */
export function saveState(svc, dir) {
  const st = svc.state;
  const objDir = join(dir, 'objects');
  mkdirSync(objDir, { recursive: true });
  const objects = [];
  const keep = new Set();
  for (const [key, o] of svc.objects.map) {
    const file = fileOf(key);
    keep.add(file);
    const path = join(objDir, file);
    if (!existsSync(path)) writeFileSync(path, o.data);
    objects.push({ key, file, contentType: o.contentType, etag: o.etag });
  }
  for (const f of readdirSync(objDir)) if (!keep.has(f)) rmSync(join(objDir, f), { force: true });
  const snap = {
    version: 1,
    savedAt: new Date().toISOString(),
    config: st.config,
    users: [...st.users.values()].map((u) => ({ ...u, quotaBytes: u.quotaBytes.toString() })),
    nodes: [...st.nodes.values()].map((n) => ({ ...n, size: n.size.toString() })),
    shares: [...st.shares.values()],
    uploads: [...st.uploads.values()].map(({ parts, ...s }) => ({ ...s, status: s.status === 'open' || s.status === 'completing' ? 'expired' : s.status })),
    uploadByRequest: [...st.uploadByRequest],
    releases: st.releases,
    refreshTokens: [...svc.auth.refreshTokens],
    objects,
  };
  const tmp = join(dir, 'state.json.tmp');
  writeFileSync(tmp, JSON.stringify(snap));
  renameSync(tmp, join(dir, 'state.json'));
}

/** Reads <data>/state.json into the service; answers false when there is none. */
export function loadState(svc, dir) {
  const path = join(dir, 'state.json');
  if (!existsSync(path)) return false;
  const snap = JSON.parse(readFileSync(path, 'utf8'));
  const st = svc.state;
  st.users.clear();
  st.nodes.clear();
  Object.assign(st.config, snap.config ?? {});
  for (const u of snap.users ?? []) st.users.set(u.id, { ...u, quotaBytes: BigInt(u.quotaBytes) });
  for (const n of snap.nodes ?? []) st.nodes.set(n.id, { ...n, size: BigInt(n.size) });
  for (const s of snap.shares ?? []) st.shares.set(s.id, s);
  for (const s of snap.uploads ?? []) st.uploads.set(s.id, { ...s, parts: new Map() });
  for (const [k, v] of snap.uploadByRequest ?? []) st.uploadByRequest.set(k, v);
  st.releases = snap.releases ?? [];
  for (const [k, v] of snap.refreshTokens ?? []) svc.auth.refreshTokens.set(k, v);
  for (const o of snap.objects ?? []) {
    const f = join(dir, 'objects', o.file);
    if (existsSync(f)) svc.objects.map.set(o.key, { data: readFileSync(f), contentType: o.contentType, etag: o.etag });
  }
  return true;
}
