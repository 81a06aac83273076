// The service's data: users, file trees with a recycle bin, shares, upload
// sessions, preview leases, telemetry, update releases and reports.
// Plain records in maps; every operation that the REST layer calls lives here.
import { randomBytes, randomUUID } from 'node:crypto';
import { HttpError, md5hex, sha256hex } from './http.js';

export const MiB = 1024 * 1024;
const GiB = 1024n * 1024n * 1024n;

export const rid = (prefix) => prefix + '_' + randomBytes(9).toString('base64url').replace(/[-_]/g, 'x');
const nowIso = () => new Date().toISOString();

/** @typedef {{ id: string, nickname: string, email: string, disabled: boolean, quotaBytes: bigint, quotaOverride: object|null, createdAt: string }} User */
/**
 * @typedef {object} Node
 * @property {string} id
 * @property {string} ownerId
 * @property {string} name
 * @property {'FILE'|'FOLDER'} type
 * @property {string|null} mimeType
 * @property {bigint} size
 * @property {string|null} parentId
 * @property {string|null} protectedRole
 * @property {object|null} preview
 * @property {string|null} objectKey
 * @property {string|null} sha256
 * @property {string} createdAt
 * @property {string} updatedAt
 * @property {string|null} deletedAt
 * @property {boolean} trashRoot   deleted directly (listed in the recycle bin)
 * @property {string|null} trashedWith  id of the trash root it went with
 */

const EXT_MIME = {
  txt: 'text/plain', md: 'text/markdown', json: 'application/json', csv: 'text/csv', html: 'text/html',
  pdf: 'application/pdf', doc: 'application/msword',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  xls: 'application/vnd.ms-excel', xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  ppt: 'application/vnd.ms-powerpoint', pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', svg: 'image/svg+xml',
  heic: 'image/heic', tif: 'image/tiff', tiff: 'image/tiff', bmp: 'image/bmp',
  mp4: 'video/mp4', mov: 'video/quicktime', webm: 'video/webm', mkv: 'video/x-matroska',
  mp3: 'audio/mpeg', wav: 'audio/wav', ogg: 'audio/ogg', flac: 'audio/flac', m4a: 'audio/mp4',
  zip: 'application/zip', tar: 'application/x-tar', gz: 'application/gzip', '7z': 'application/x-7z-compressed',
  rar: 'application/vnd.rar',
};
export function guessMime(name) {
  const m = /\.([A-Za-z0-9]+)$/.exec(name);
  return (m && EXT_MIME[m[1].toLowerCase()]) || null;
}

function category(node) {
  if (node.type === 'FOLDER') return 'folder';
  const m = node.mimeType || '';
  if (m.startsWith('image/')) return 'image';
  if (m.startsWith('video/')) return 'video';
  if (m.startsWith('audio/')) return 'audio';
  if (/zip|x-tar|gzip|7z|rar|bzip|x-xz/.test(m)) return 'archive';
  if (m.startsWith('text/') || /pdf|msword|officedocument|opendocument|ms-excel|ms-powerpoint|rtf|json/.test(m)) return 'document';
  return 'other';
}

const SHARE_STATUSES = ['PENDING', 'ACTIVE', 'EXPIRED', 'REVOKED', 'BLOCKED', 'SOURCE_MISSING'];

export class State {
  /**
   * @param {object} deps
   * @param {import('./objects.js').ObjectStore} deps.objects
   * @param {(key: string, op: 'get'|'put', ttlSeconds: number) => string} deps.sign  signed object address
   * @param {(key: string) => string} deps.stableGetUrl  long-lived GET address for preview assets
   */
  constructor({ objects, sign, stableGetUrl }) {
    this.objects = objects;
    this.sign = sign;
    this.stableGetUrl = stableGetUrl;
    /** @type {Map<string, User>} */
    this.users = new Map();
    /** @type {Map<string, Node>} */
    this.nodes = new Map();
    /** @type {Map<string, any>} */
    this.shares = new Map();
    /** @type {Map<string, any>} */
    this.uploads = new Map();
    /** @type {Map<string, string>} user + clientRequestId -> session id */
    this.uploadByRequest = new Map();
    /** @type {Map<string, {token: string, expiresAt: number}>} */
    this.leases = new Map();
    this.telemetry = [];
    this.updateReports = [];
    /** @type {any[]} */
    this.releases = [];
    this.probeUploadBytes = [];
    this.config = {
      edition: 'cn',
      partSize: 5 * MiB,
      presignExpires: 3600,
      instantUploads: true,
      leaseSeconds: 600,
      accessUrlExpiresIn: 3600,
      downloadUrlExpiresIn: 3600,
      connectivity: null, // null: default targets; else the whole answer
      extraParts: 0, // "too many parts": added to totalParts of new sessions
    };
    /** @type {(userId: string, kind: string) => void} */
    this.onChange = () => {};
  }

  changed(userId, kind = 'files') {
    try { this.onChange(userId, kind); } catch { /* listeners never break an operation */ }
  }

  // ---------------------------------------------------------------- users

  /**
   * @param {{id?: string, nickname?: string, email?: string, quotaBytes?: string|number, disabled?: boolean, seed?: boolean}} [o]
   * @returns {User}
   */
  createUser(o = {}) {
    const id = o.id || rid('u');
    if (this.users.has(id)) return this.users.get(id);
    const user = {
      id,
      nickname: o.nickname ?? 'User ' + id.slice(-4),
      email: o.email ?? id + '@harbelle.test',
      disabled: !!o.disabled,
      quotaBytes: o.quotaBytes !== undefined ? BigInt(o.quotaBytes) : 10n * GiB,
      quotaOverride: null,
      createdAt: nowIso(),
    };
    this.users.set(id, user);
    if (o.seed !== false) this.seedUser(user);
    return user;
  }

  /** A new account's tree: one protected folder, one folder and a small text file. */
  seedUser(user) {
    this.addNode(user.id, { name: '我的应用数据', type: 'FOLDER', protectedRole: 'APP_DATA' });
    const docs = this.addNode(user.id, { name: 'Documents', type: 'FOLDER' });
    const text = Buffer.from('Welcome to Harbelle.\n欢迎使用苓泊。\n');
    const file = this.addFileFromBytes(user.id, docs.id, 'welcome.txt', text, 'text/plain');
    file.preview = { v: 1, status: 'none' };
  }

  userRecord(user) {
    return { id: user.id, nickname: user.nickname, email: user.email };
  }

  getUser(id) {
    const u = this.users.get(id);
    if (!u) throw new HttpError(401, 'Unknown user', 'UNAUTHORIZED');
    return u;
  }

  // ---------------------------------------------------------------- nodes

  addNode(ownerId, { name, type, parentId = null, mimeType = null, size = 0n, protectedRole = null, objectKey = null, sha256 = null }) {
    const t = nowIso();
    const node = {
      id: rid('n'), ownerId, name, type, mimeType: type === 'FOLDER' ? null : mimeType,
      size: BigInt(size), parentId, protectedRole, preview: null, objectKey, sha256,
      createdAt: t, updatedAt: t, deletedAt: null, trashRoot: false, trashedWith: null,
    };
    this.nodes.set(node.id, node);
    return node;
  }

  addFileFromBytes(ownerId, parentId, name, bytes, mimeType) {
    const sha = sha256hex(bytes);
    const key = 'blobs/' + sha;
    const type = mimeType || guessMime(name);
    if (!this.objects.has(key)) this.objects.put(key, bytes, type || 'application/octet-stream');
    return this.addNode(ownerId, {
      name, type: 'FILE', parentId, mimeType: type, size: BigInt(bytes.length), objectKey: key, sha256: sha,
    });
  }

  /** A live (not deleted) node of the user, or 404. */
  liveNode(userId, id, what = 'Node') {
    const n = this.nodes.get(id);
    if (!n || n.ownerId !== userId || n.deletedAt) throw new HttpError(404, what + ' not found', 'NODE_NOT_FOUND');
    return n;
  }

  liveFolder(userId, id) {
    const n = this.liveNode(userId, id, 'Folder');
    if (n.type !== 'FOLDER') throw new HttpError(404, 'Folder not found', 'NODE_NOT_FOUND');
    return n;
  }

  children(id) {
    return [...this.nodes.values()].filter((n) => n.parentId === id);
  }

  descendants(id) {
    const out = [];
    const stack = [id];
    while (stack.length) {
      const cur = stack.pop();
      for (const c of this.children(cur)) {
        out.push(c);
        stack.push(c.id);
      }
    }
    return out;
  }

  pathOf(node) {
    const parts = [node.name];
    let p = node.parentId ? this.nodes.get(node.parentId) : null;
    let guard = 0;
    while (p && guard++ < 10000) {
      parts.unshift(p.name);
      p = p.parentId ? this.nodes.get(p.parentId) : null;
    }
    return '/' + parts.join('/');
  }

  previewWithUrls(preview) {
    if (!preview || typeof preview !== 'object') return preview ?? null;
    const out = structuredClone(preview);
    const addUrl = (asset) => {
      if (asset && typeof asset === 'object' && typeof asset.key === 'string' && this.objects.has(asset.key)) {
        asset.url = this.stableGetUrl(asset.key);
      }
    };
    addUrl(out.list);
    addUrl(out.preview);
    if (out.video && typeof out.video === 'object') {
      addUrl(out.video.poster);
      addUrl(out.video.clip);
      addUrl(out.video.sprite);
    }
    return out;
  }

  /** The FileNode record of the contract (3.1). */
  fileNode(n) {
    const rec = {
      id: n.id,
      name: n.name,
      type: n.type,
      mimeType: n.mimeType,
      size: n.type === 'FOLDER' ? '0' : n.size.toString(),
      parentId: n.parentId,
      path: this.pathOf(n),
      protectedRole: n.protectedRole,
      preview: this.previewWithUrls(n.preview),
      createdAt: n.createdAt,
      updatedAt: n.updatedAt,
    };
    if (n.deletedAt) rec.deletedAt = n.deletedAt;
    return rec;
  }

  touch(n) {
    n.updatedAt = nowIso();
  }

  /** files.list */
  listFiles(userId, q) {
    const skipRaw = Number.parseInt(q.skip ?? '0', 10);
    const takeRaw = Number.parseInt(q.take ?? '50', 10);
    let skip = Number.isFinite(skipRaw) && skipRaw > 0 ? skipRaw : 0;
    const take = Number.isFinite(takeRaw) && takeRaw > 0 ? Math.min(takeRaw, 1000) : 50;
    const search = q.q !== undefined || q.match !== undefined || q.category !== undefined || q.cursor !== undefined;
    const parentId = q.parentId ? q.parentId : null;
    if (parentId) this.liveFolder(userId, parentId);

    let items = [...this.nodes.values()].filter((n) => n.ownerId === userId && !n.deletedAt);
    if (parentId || !search) items = items.filter((n) => n.parentId === parentId);
    if (search) {
      const text = (q.q ?? '').trim().toLowerCase();
      const match = q.match || 'contains';
      if (text) {
        items = items.filter((n) => {
          const name = n.name.toLowerCase();
          if (match === 'prefix') return name.startsWith(text);
          if (match === 'suffix') return name.endsWith(text);
          return name.includes(text);
        });
      }
      if (q.category && q.category !== 'all') items = items.filter((n) => category(n) === q.category);
      if (q.cursor) {
        const c = Number.parseInt(Buffer.from(q.cursor, 'base64url').toString('utf8'), 10);
        if (!Number.isFinite(c) || c < 0) throw new HttpError(400, 'Bad cursor', 'BAD_CURSOR');
        skip = c;
      }
    }
    const sort = ['createdAt', 'name', 'size', 'updatedAt'].includes(q.sort) ? q.sort : 'createdAt';
    const dir = q.order === 'asc' ? 1 : q.order === 'desc' ? -1 : (q.sort ? 1 : -1);
    items.sort((a, b) => {
      if (q.foldersFirst === 'true' && a.type !== b.type) return a.type === 'FOLDER' ? -1 : 1;
      let c;
      if (sort === 'name') c = a.name.localeCompare(b.name, 'en');
      else if (sort === 'size') c = a.size < b.size ? -1 : a.size > b.size ? 1 : 0;
      else c = a[sort] < b[sort] ? -1 : a[sort] > b[sort] ? 1 : 0;
      if (c === 0) c = a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
      return c * dir;
    });
    const total = items.length;
    const page = items.slice(skip, skip + take).map((n) => this.fileNode(n));
    const out = { items: page, total };
    if (search && skip + take < total) out.nextCursor = Buffer.from(String(skip + take)).toString('base64url');
    return out;
  }

  createFolder(userId, body) {
    const name = typeof body?.name === 'string' ? body.name.trim() : '';
    if (!name || name.includes('/')) throw new HttpError(400, 'A folder needs a name without "/"', 'BAD_NAME');
    const parentId = body.parentId ?? null;
    if (parentId !== null) this.liveFolder(userId, parentId);
    const existing = [...this.nodes.values()].find((n) => n.ownerId === userId && !n.deletedAt
      && n.parentId === parentId && n.type === 'FOLDER' && n.name === name);
    if (existing) return this.fileNode(existing);
    const node = this.addNode(userId, { name, type: 'FOLDER', parentId });
    this.changed(userId);
    return this.fileNode(node);
  }

  assertNotProtected(n) {
    if (n.protectedRole) throw new HttpError(403, 'This folder is protected by the system', 'NODE_PROTECTED');
  }

  rename(userId, id, body) {
    const n = this.liveNode(userId, id);
    this.assertNotProtected(n);
    const name = typeof body?.name === 'string' ? body.name.trim() : '';
    if (!name || name.includes('/')) throw new HttpError(400, 'A name must be non-empty and hold no "/"', 'BAD_NAME');
    n.name = name;
    this.touch(n);
    this.changed(userId);
    return this.fileNode(n);
  }

  /** Moves one node; throws HttpError. Does not emit. */
  moveOne(userId, id, parentId) {
    const n = this.liveNode(userId, id);
    this.assertNotProtected(n);
    if (parentId !== null) {
      const target = this.liveFolder(userId, parentId);
      if (target.id === n.id || (n.type === 'FOLDER' && this.descendants(n.id).some((d) => d.id === target.id))) {
        throw new HttpError(400, 'A folder cannot move into itself or below itself', 'MOVE_INTO_SELF');
      }
    }
    n.parentId = parentId;
    this.touch(n);
    return n;
  }

  move(userId, id, body) {
    if (!body || !('parentId' in body)) throw new HttpError(400, 'parentId is required (null for the root)', 'BAD_REQUEST');
    const n = this.moveOne(userId, id, body.parentId ?? null);
    this.changed(userId);
    return this.fileNode(n);
  }

  moveMany(userId, body) {
    if (!body || !Array.isArray(body.ids)) throw new HttpError(400, 'ids must be a list', 'BAD_REQUEST');
    const parentId = body.parentId ?? null;
    const items = [];
    let moved = 0;
    for (const id of body.ids) {
      try {
        const n = this.moveOne(userId, String(id), parentId);
        items.push({ id, ok: true, node: this.fileNode(n) });
        moved++;
      } catch (e) {
        items.push({ id, ok: false, error: e instanceof HttpError ? e.message : String(e) });
      }
    }
    if (moved) this.changed(userId);
    return { items, moved };
  }

  remove(userId, id) {
    const n = this.liveNode(userId, id);
    this.assertNotProtected(n);
    const t = nowIso();
    n.deletedAt = t;
    n.trashRoot = true;
    n.trashedWith = null;
    for (const d of this.descendants(n.id)) {
      if (!d.deletedAt) {
        d.deletedAt = t;
        d.trashedWith = n.id;
      }
    }
    this.changed(userId);
  }

  trashRoots(userId) {
    return [...this.nodes.values()].filter((n) => n.ownerId === userId && n.deletedAt && n.trashRoot);
  }

  listTrash(userId, q) {
    const skip = Math.max(0, Number.parseInt(q.skip ?? '0', 10) || 0);
    const take = Math.max(1, Math.min(1000, Number.parseInt(q.take ?? '100', 10) || 100));
    const items = this.trashRoots(userId).sort((a, b) => (a.deletedAt < b.deletedAt ? 1 : a.deletedAt > b.deletedAt ? -1 : 0));
    return { items: items.slice(skip, skip + take).map((n) => this.fileNode(n)), total: items.length };
  }

  trashRoot(userId, id) {
    const n = this.nodes.get(id);
    if (!n || n.ownerId !== userId || !n.deletedAt || !n.trashRoot) {
      throw new HttpError(404, 'Not in the recycle bin', 'NODE_NOT_FOUND');
    }
    return n;
  }

  restore(userId, id) {
    const n = this.trashRoot(userId, id);
    if (n.parentId) {
      const p = this.nodes.get(n.parentId);
      if (!p || p.deletedAt) n.parentId = null; // the parent is gone: restore to the root
    }
    n.deletedAt = null;
    n.trashRoot = false;
    for (const d of this.descendants(n.id)) {
      if (d.trashedWith === n.id) {
        d.deletedAt = null;
        d.trashedWith = null;
      }
    }
    this.touch(n);
    this.changed(userId);
  }

  /** Deletes trash roots for good; counts every node removed, and the bytes of the files among them. */
  purge(userId, ids) {
    let affected = 0;
    let freed = 0n;
    for (const id of ids) {
      const n = this.trashRoot(userId, id);
      for (const d of [n, ...this.descendants(n.id)]) {
        affected++;
        if (d.type === 'FILE') freed += d.size;
        this.nodes.delete(d.id);
        this.dropBlobIfUnused(d.objectKey);
        for (const [k] of this.leases) if (k.startsWith(d.id + ':')) this.leases.delete(k);
      }
    }
    if (affected) this.changed(userId);
    return { affected, freedBytes: freed.toString() };
  }

  purgeBatch(userId, body) {
    if (body?.all === true) return this.purge(userId, this.trashRoots(userId).map((n) => n.id));
    if (!Array.isArray(body?.nodeIds)) throw new HttpError(400, 'nodeIds must be a list, or all true', 'BAD_REQUEST');
    const ids = body.nodeIds.map(String).filter((id) => {
      const n = this.nodes.get(id);
      return n && n.ownerId === userId && n.deletedAt && n.trashRoot;
    });
    return this.purge(userId, ids);
  }

  dropBlobIfUnused(key) {
    if (!key) return;
    for (const n of this.nodes.values()) if (n.objectKey === key) return;
    this.objects.delete(key);
  }

  /** The quota record of files.usage: a chosen record (admin switch) or the computed one. */
  usage(userId) {
    const user = this.getUser(userId);
    if (user.quotaOverride) return user.quotaOverride;
    return this.computedUsage(user);
  }

  computedUsage(user) {
    const userId = user.id;
    let used = 0n;
    for (const n of this.nodes.values()) if (n.ownerId === userId && n.type === 'FILE') used += n.size;
    let reserved = 0n;
    for (const s of this.uploads.values()) if (s.userId === userId && (s.status === 'open' || s.status === 'completing')) reserved += BigInt(s.size);
    return {
      quotaBytes: user.quotaBytes.toString(),
      usedBytes: used.toString(),
      reservedBytes: reserved.toString(),
      freeBytes: (user.quotaBytes - used - reserved).toString(),
      organization: null,
    };
  }

  fileAddress(userId, id, kind) {
    const n = this.liveNode(userId, id);
    if (n.type !== 'FILE' || !n.objectKey) throw new HttpError(400, 'Only files have an address', 'NOT_A_FILE');
    if (kind === 'access') {
      const ttl = this.config.accessUrlExpiresIn;
      return { url: this.sign(n.objectKey, 'get', ttl, { name: n.name }), expiresIn: ttl };
    }
    return { url: this.sign(n.objectKey, 'get', this.config.downloadUrlExpiresIn, { name: n.name }) };
  }

  // ------------------------------------------------------------- previews

  claimLease(userId, id, body) {
    this.liveNode(userId, id);
    const group = typeof body?.group === 'string' ? body.group : 'cloud';
    const k = id + ':' + group;
    const cur = this.leases.get(k);
    if (cur && cur.expiresAt > Date.now()) return { acquired: false, token: '' };
    const token = randomUUID();
    this.leases.set(k, { token, expiresAt: Date.now() + this.config.leaseSeconds * 1000 });
    return { acquired: true, token };
  }

  releaseLease(userId, id, body) {
    const n = this.nodes.get(id);
    if (!n || n.ownerId !== userId) throw new HttpError(404, 'Node not found', 'NODE_NOT_FOUND');
    const group = typeof body?.group === 'string' ? body.group : 'cloud';
    const k = id + ':' + group;
    const cur = this.leases.get(k);
    if (cur && cur.token === body?.token) this.leases.delete(k);
  }

  presignPreview(userId, id, body) {
    const n = this.liveNode(userId, id);
    if (n.type !== 'FILE') throw new HttpError(400, 'Only files have previews', 'NOT_A_FILE');
    if (!Array.isArray(body?.assets) || body.assets.length === 0) throw new HttpError(400, 'assets must be a non-empty list', 'BAD_REQUEST');
    const uploads = body.assets.map((a) => {
      const slot = String(a?.slot ?? '');
      if (!/^[a-z0-9-]+$/i.test(slot)) throw new HttpError(400, 'Bad slot: ' + slot, 'BAD_REQUEST');
      const key = `previews/${n.id}/${slot}-${randomBytes(6).toString('hex')}`;
      return { slot, url: this.sign(key, 'put', 3600, { contentType: a.contentType }), key };
    });
    return { uploads };
  }

  updatePreview(userId, id, body) {
    const n = this.liveNode(userId, id);
    if (!body || typeof body.preview !== 'object' || body.preview === null) throw new HttpError(400, 'preview must be an object', 'BAD_REQUEST');
    n.preview = body.preview;
    this.touch(n);
    this.changed(userId);
  }

  // --------------------------------------------------------------- shares

  shareStatus(s) {
    if (s.revokedAt) return 'REVOKED';
    if (s.blockedAt) return 'BLOCKED';
    const n = this.nodes.get(s.nodeId);
    if (!n || n.deletedAt) return 'SOURCE_MISSING';
    const now = Date.now();
    if (s.expiresAt && Date.parse(s.expiresAt) <= now) return 'EXPIRED';
    if (s.startsAt && Date.parse(s.startsAt) > now) return 'PENDING';
    return 'ACTIVE';
  }

  shareRecord(s, withPassword) {
    const n = this.nodes.get(s.nodeId);
    const status = this.shareStatus(s);
    const rec = {
      id: s.id,
      token: s.token,
      nodeId: s.nodeId,
      rootType: s.rootType,
      rootName: n ? n.name : s.rootName,
      path: n ? this.pathOf(n) : s.path,
      status,
      hasPassword: s.hasPassword,
      allowDownload: s.allowDownload,
      startsAt: s.startsAt,
      expiresAt: s.expiresAt,
      createdAt: s.createdAt,
      revokedAt: s.revokedAt,
      blockedAt: s.blockedAt,
      blockedReason: s.blockedReason,
      viewCount: s.viewCount,
      downloadCount: s.downloadCount,
    };
    if (s.rootType === 'FILE' && n && !n.deletedAt) rec.file = this.fileNode(n);
    if (withPassword && s.password) rec.password = s.password;
    return rec;
  }

  ownShare(userId, id) {
    const s = this.shares.get(id);
    if (!s || s.ownerId !== userId) throw new HttpError(404, 'Share not found', 'SHARE_NOT_FOUND');
    return s;
  }

  createShare(userId, body) {
    const n = this.liveNode(userId, String(body?.nodeId ?? ''));
    const password = body.password ?? null;
    if (password !== null && !(typeof password === 'string' && /^\d{6}$/.test(password))) {
      throw new HttpError(400, 'The password must be six decimal digits', 'SHARE_PASSWORD_INVALID');
    }
    const time = (v, key) => {
      if (v === undefined || v === null) return null;
      if (typeof v !== 'string' || Number.isNaN(Date.parse(v))) throw new HttpError(400, key + ' must be an ISO 8601 time', 'BAD_REQUEST');
      return new Date(Date.parse(v)).toISOString();
    };
    const startsAt = time(body.startsAt, 'startsAt');
    const expiresAt = time(body.expiresAt, 'expiresAt');
    if (typeof body.allowDownload !== 'boolean') throw new HttpError(400, 'allowDownload must be a boolean', 'BAD_REQUEST');
    const s = {
      id: rid('s'), ownerId: userId, token: randomBytes(12).toString('base64url'), nodeId: n.id,
      rootType: n.type, rootName: n.name, path: this.pathOf(n),
      password, hasPassword: password !== null, allowDownload: body.allowDownload,
      startsAt, expiresAt, createdAt: nowIso(), revokedAt: null, blockedAt: null, blockedReason: null,
      viewCount: 0, downloadCount: 0,
    };
    this.shares.set(s.id, s);
    this.changed(userId);
    return this.shareRecord(s, true);
  }

  currentShares(userId, body) {
    if (!Array.isArray(body?.nodeIds)) throw new HttpError(400, 'nodeIds must be a list', 'BAD_REQUEST');
    const want = new Set(body.nodeIds.map(String));
    const best = new Map();
    for (const s of this.shares.values()) {
      if (s.ownerId !== userId || !want.has(s.nodeId)) continue;
      const st = this.shareStatus(s);
      if (st !== 'ACTIVE' && st !== 'PENDING') continue;
      const cur = best.get(s.nodeId);
      if (!cur || cur.createdAt <= s.createdAt) best.set(s.nodeId, s);
    }
    return { items: [...best.values()].map((s) => this.shareRecord(s, false)) };
  }

  activeForNode(userId, nodeId) {
    const n = this.nodes.get(nodeId);
    if (!n || n.ownerId !== userId) throw new HttpError(404, 'Node not found', 'NODE_NOT_FOUND');
    const items = [...this.shares.values()]
      .filter((s) => s.ownerId === userId && s.nodeId === nodeId && ['ACTIVE', 'PENDING'].includes(this.shareStatus(s)))
      .sort((a, b) => (a.createdAt < b.createdAt ? 1 : -1))
      .map((s) => this.shareRecord(s, true));
    return { items };
  }

  listShares(userId, q) {
    const skip = Math.max(0, Number.parseInt(q.skip ?? '0', 10) || 0);
    const take = Math.max(1, Math.min(1000, Number.parseInt(q.take ?? '50', 10) || 50));
    const mine = [...this.shares.values()].filter((s) => s.ownerId === userId)
      .sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
    const counts = { ALL: mine.length };
    for (const st of SHARE_STATUSES) counts[st] = 0;
    for (const s of mine) counts[this.shareStatus(s)]++;
    const status = q.status && q.status !== 'ALL' ? q.status : null;
    const filtered = status ? mine.filter((s) => this.shareStatus(s) === status) : mine;
    return {
      items: filtered.slice(skip, skip + take).map((s) => this.shareRecord(s, false)),
      total: filtered.length,
      counts,
    };
  }

  revokeShare(userId, id) {
    const s = this.ownShare(userId, id);
    if (!s.revokedAt) {
      s.revokedAt = nowIso();
      this.changed(userId);
    }
  }

  // -------------------------------------------------------------- uploads

  initUpload(userId, body) {
    const b = body ?? {};
    if (typeof b.clientRequestId !== 'string' || !b.clientRequestId) throw new HttpError(400, 'clientRequestId is required', 'UPLOAD_INIT_BAD_REQUEST');
    if (typeof b.name !== 'string' || !b.name.trim() || b.name.includes('/')) throw new HttpError(400, 'name is required', 'UPLOAD_INIT_BAD_REQUEST');
    if (typeof b.size !== 'number' || !Number.isSafeInteger(b.size) || b.size < 0) throw new HttpError(400, 'size must be a byte count', 'UPLOAD_INIT_BAD_REQUEST');
    if (typeof b.sha256 !== 'string' || !/^[0-9a-f]{64}$/.test(b.sha256)) throw new HttpError(400, 'sha256 must be 64 lower-case hex digits', 'UPLOAD_INIT_BAD_REQUEST');
    const parentId = b.parentId ?? null;
    if (parentId !== null) this.liveFolder(userId, String(parentId));
    const mimeType = typeof b.mimeType === 'string' && b.mimeType ? b.mimeType : guessMime(b.name);

    const reqKey = userId + '\n' + b.clientRequestId;
    const prevId = this.uploadByRequest.get(reqKey);
    if (prevId) {
      const s = this.uploads.get(prevId);
      this.expireIfOld(s);
      if (s.sha256 !== b.sha256 || s.size !== b.size) {
        throw new HttpError(409, 'This upload request ID was used for different content', 'UPLOAD_INIT_ID_CONFLICT');
      }
      if (s.status === 'completed') {
        const n = this.nodes.get(s.nodeId);
        if (n && !n.deletedAt) return { instant: true, node: this.fileNode(n) };
        throw new HttpError(410, 'The original upload session has ended', 'UPLOAD_INIT_SESSION_ENDED');
      }
      if (s.status === 'completing') throw new HttpError(409, 'The server is finishing this upload', 'UPLOAD_COMPLETING');
      if (s.status !== 'open') throw new HttpError(410, 'The original upload session has ended', 'UPLOAD_INIT_SESSION_ENDED');
      return this.sessionAnswer(s);
    }

    const free = BigInt(this.computedUsage(this.getUser(userId)).freeBytes);
    if (BigInt(b.size) > free) throw new HttpError(403, 'Not enough storage space', 'QUOTA_EXCEEDED', { size: String(b.size), free: free.toString() });

    // Instant upload: the user already holds this content (or it is empty).
    const owned = b.size === 0 ? null : [...this.nodes.values()].find((n) => n.ownerId === userId && n.type === 'FILE'
      && n.sha256 === b.sha256 && n.size === BigInt(b.size) && this.objects.has(n.objectKey));
    if (b.size === 0 || (this.config.instantUploads && owned)) {
      const node = b.size === 0
        ? this.addFileFromBytes(userId, parentId, b.name.trim(), Buffer.alloc(0), mimeType)
        : this.addNode(userId, { name: b.name.trim(), type: 'FILE', parentId, mimeType, size: BigInt(b.size), objectKey: owned.objectKey, sha256: b.sha256 });
      if (node.mimeType !== mimeType) node.mimeType = mimeType;
      const s = {
        id: rid('up'), userId, clientRequestId: b.clientRequestId, name: b.name.trim(), parentId, size: b.size, sha256: b.sha256,
        mimeType, partSize: this.config.partSize, totalParts: 1, presignExpires: this.config.presignExpires,
        parts: new Map(), status: 'completed', nodeId: node.id, createdAt: Date.now(),
      };
      this.uploads.set(s.id, s);
      this.uploadByRequest.set(reqKey, s.id);
      this.changed(userId);
      return { instant: true, node: this.fileNode(node) };
    }

    const partSize = this.config.partSize;
    const s = {
      id: rid('up'), userId, clientRequestId: b.clientRequestId, name: b.name.trim(), parentId, size: b.size, sha256: b.sha256,
      mimeType, partSize, totalParts: Math.max(1, Math.ceil(b.size / partSize)) + (this.config.extraParts || 0), presignExpires: this.config.presignExpires,
      parts: new Map(), status: 'open', nodeId: null, createdAt: Date.now(),
    };
    this.uploads.set(s.id, s);
    this.uploadByRequest.set(reqKey, s.id);
    this.changed(userId, 'account');
    return this.sessionAnswer(s);
  }

  sessionAnswer(s) {
    return { sessionId: s.id, partSize: s.partSize, totalParts: s.totalParts, presignExpires: s.presignExpires };
  }

  expireIfOld(s) {
    if (s.status === 'open' && Date.now() - s.createdAt > 24 * 3600 * 1000) {
      s.status = 'expired';
      this.dropParts(s);
    }
  }

  session(userId, id) {
    const s = this.uploads.get(id);
    if (!s || s.userId !== userId) throw new HttpError(404, 'Upload session not found', 'UPLOAD_NOT_FOUND');
    this.expireIfOld(s);
    return s;
  }

  openSession(userId, id) {
    const s = this.session(userId, id);
    if (s.status === 'completing') throw new HttpError(409, 'The server is finishing this upload', 'UPLOAD_COMPLETING');
    if (s.status !== 'open') throw new HttpError(410, 'The upload session has ended', 'UPLOAD_SESSION_ENDED');
    return s;
  }

  listParts(userId, id) {
    const s = this.session(userId, id);
    const parts = [...s.parts.entries()].sort((a, b) => a[0] - b[0]).map(([partNumber, p]) => ({ partNumber, etag: p.etag }));
    return { parts };
  }

  presignParts(userId, id, body) {
    const s = this.openSession(userId, id);
    const nums = body?.partNumbers;
    if (!Array.isArray(nums) || nums.length === 0 || nums.length > 100) throw new HttpError(400, 'partNumbers must be a list of 1 to 100 numbers', 'BAD_REQUEST');
    const parts = nums.map((n) => {
      if (!Number.isInteger(n) || n < 1 || n > s.totalParts) throw new HttpError(400, 'Part number out of range: ' + n, 'UPLOAD_PART_OUT_OF_RANGE');
      return { partNumber: n, url: this.sign(`uploads/${s.id}/${n}`, 'put', s.presignExpires) };
    });
    return { parts };
  }

  /** Called by the object store for a PUT to "uploads/<session>/<n>"; answers the ETag or throws. */
  storePart(sessionId, partNumber, bytes) {
    const s = this.uploads.get(sessionId);
    if (!s || s.status !== 'open') throw new HttpError(404, 'No such upload', 'NoSuchUpload');
    if (!Number.isInteger(partNumber) || partNumber < 1 || partNumber > s.totalParts) throw new HttpError(400, 'Bad part number', 'InvalidPart');
    const etag = '"' + md5hex(bytes) + '"';
    s.parts.set(partNumber, { etag, data: bytes });
    return etag;
  }

  dropParts(s) {
    s.parts.clear();
  }

  completeUpload(userId, id, body) {
    const s = this.session(userId, id);
    if (s.status === 'completed') {
      const n = this.nodes.get(s.nodeId);
      if (n) return { node: this.fileNode(n) };
    }
    if (s.status === 'completing') throw new HttpError(409, 'The server is finishing this upload', 'UPLOAD_COMPLETING');
    if (s.status !== 'open') throw new HttpError(410, 'The upload session has ended', 'UPLOAD_SESSION_ENDED');
    const list = body?.parts;
    if (!Array.isArray(list)) throw new HttpError(400, 'parts must be a list', 'BAD_REQUEST');
    const expected = s.size === 0 ? 0 : s.totalParts;
    if (list.length !== expected) {
      throw new HttpError(400, `Expected ${expected} parts, got ${list.length}`, 'UPLOAD_PARTS_INCOMPLETE');
    }
    const chunks = [];
    for (let i = 0; i < list.length; i++) {
      const { partNumber, etag } = list[i] ?? {};
      if (partNumber !== i + 1) throw new HttpError(400, 'Parts must be listed once each in ascending order', 'UPLOAD_PARTS_ORDER');
      const stored = s.parts.get(partNumber);
      if (!stored) throw new HttpError(400, 'Part ' + partNumber + ' was not uploaded', 'UPLOAD_PART_MISSING');
      if (stored.etag !== etag) throw new HttpError(400, 'Part ' + partNumber + ' has another ETag', 'UPLOAD_ETAG_MISMATCH', { partNumber });
      const start = (partNumber - 1) * s.partSize;
      const want = Math.max(0, Math.min(partNumber * s.partSize, s.size) - start);
      if (stored.data.length !== want) {
        throw new HttpError(400, `Part ${partNumber} holds ${stored.data.length} bytes, expected ${want}`, 'UPLOAD_PART_SIZE_MISMATCH', { partNumber });
      }
      chunks.push(stored.data);
    }
    const whole = Buffer.concat(chunks);
    const digest = sha256hex(whole);
    if (whole.length !== s.size || digest !== s.sha256) {
      throw new HttpError(400, 'The assembled object does not match the declared SHA-256', 'UPLOAD_CHECKSUM_MISMATCH', { expected: s.sha256, actual: digest });
    }
    let parentId = s.parentId;
    if (parentId) {
      const p = this.nodes.get(parentId);
      if (!p || p.deletedAt) parentId = null;
    }
    const node = this.addFileFromBytes(userId, parentId, s.name, whole, s.mimeType);
    node.mimeType = s.mimeType;
    s.status = 'completed';
    s.nodeId = node.id;
    this.dropParts(s);
    this.changed(userId);
    return { node: this.fileNode(node) };
  }

  abortUpload(userId, id) {
    const s = this.session(userId, id);
    if (s.status === 'open') {
      s.status = 'aborted';
      this.dropParts(s);
      this.changed(userId, 'account');
    }
  }

  // --------------------------------------------------------------- updates

  /** @param {{version: string, notes?: string, mandatory?: unknown, signature: string, package: Buffer, pubDate?: string, platform?: string, edition?: string}} r */
  publishRelease(r) {
    if (typeof r.version !== 'string' || !r.version) throw new HttpError(400, 'version is required', 'BAD_REQUEST');
    if (typeof r.signature !== 'string') throw new HttpError(400, 'signature is required', 'BAD_REQUEST');
    const key = `updates/${r.version}/harbelle-${r.version}.pkg`;
    this.objects.put(key, r.package, 'application/octet-stream');
    this.releases = this.releases.filter((x) => x.version !== r.version);
    this.releases.push({
      version: r.version, notes: r.notes ?? '', mandatory: r.mandatory, signature: r.signature,
      pub_date: r.pubDate ?? nowIso(), key, platform: r.platform ?? null, edition: r.edition ?? null,
      deviceId: typeof r.deviceId === 'string' && r.deviceId ? r.deviceId : null,
      size: r.package.length, sha256: sha256hex(r.package),
    });
    return this.releases.at(-1);
  }
}

/** Compares two version texts the semantic-version way (numeric core, then pre-release). */
export function compareVersions(a, b) {
  const parse = (v) => {
    const [core, pre] = String(v).replace(/^v/, '').split('+')[0].split(/-(.*)/s);
    return { core: core.split('.').map((x) => Number.parseInt(x, 10) || 0), pre: pre ? pre.split('.') : [] };
  };
  const x = parse(a);
  const y = parse(b);
  for (let i = 0; i < Math.max(x.core.length, y.core.length, 3); i++) {
    const d = (x.core[i] ?? 0) - (y.core[i] ?? 0);
    if (d) return Math.sign(d);
  }
  if (!x.pre.length && y.pre.length) return 1;
  if (x.pre.length && !y.pre.length) return -1;
  for (let i = 0; i < Math.max(x.pre.length, y.pre.length); i++) {
    if (x.pre[i] === undefined) return -1;
    if (y.pre[i] === undefined) return 1;
    const nx = /^\d+$/.test(x.pre[i]);
    const ny = /^\d+$/.test(y.pre[i]);
    if (nx && ny) {
      const d = Number(x.pre[i]) - Number(y.pre[i]);
      if (d) return Math.sign(d);
    } else if (x.pre[i] !== y.pre[i]) {
      if (nx) return -1;
      if (ny) return 1;
      return x.pre[i] < y.pre[i] ? -1 : 1;
    }
  }
  return 0;
}
