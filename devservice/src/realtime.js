// The realtime channel: Socket.IO at path "/api/realtime", namespace "/files".
// Handshake auth {token}; "files:changed" {kind} to a user's sockets after
// every change; "auth:expired" to a socket whose access token was revoked
// or has run out.
import { Server } from 'socket.io';

export const REALTIME_PATH = '/api/realtime';

export class Realtime {
  /**
   * @param {object} svc
   * @param {import('node:https').Server} server
   */
  constructor(svc, server) {
    this.svc = svc;
    /** outage: every connection is dropped and new ones are refused */
    this.outage = false;
    /** message of a refused handshake, null = normal checks; `times` null = always */
    this.refuse = null;
    this.pollingOnly = false;
    /** @type {{at: string, token: string|undefined, transport: string, accepted: boolean, reason?: string}[]} */
    this.handshakes = [];
    this.io = new Server(server, {
      path: REALTIME_PATH,
      serveClient: false,
      cors: { origin: true, credentials: false },
      transports: ['polling', 'websocket'],
      allowRequest: (req, cb) => {
        if (this.outage) return cb('realtime outage (fault switch)', false);
        if (this.pollingOnly && req.headers.upgrade?.toLowerCase() === 'websocket') return cb('polling only (fault switch)', false);
        cb(null, true);
      },
    });
    this.nsp = this.io.of('/files');
    this.nsp.use((socket, next) => {
      const token = socket.handshake.auth?.token;
      const rec = { at: new Date().toISOString(), token, transport: socket.conn.transport.name, accepted: false };
      this.handshakes.push(rec);
      if (this.handshakes.length > 1000) this.handshakes.shift();
      svc.log?.({ kind: 'realtime-handshake', token });
      if (this.refuse) {
        const msg = this.refuse.message;
        if (this.refuse.times !== null && --this.refuse.times <= 0) this.refuse = null;
        rec.reason = msg;
        return next(new Error(msg));
      }
      const p = svc.auth.verifyAccess(token);
      if (!p) {
        rec.reason = 'unauthorized';
        return next(new Error('unauthorized'));
      }
      rec.accepted = true;
      socket.data.userId = p.sub;
      socket.data.jti = p.jti;
      socket.data.exp = p.exp;
      next();
    });
    this.nsp.on('connection', (socket) => {
      socket.join('user:' + socket.data.userId);
      const ms = socket.data.exp * 1000 - Date.now();
      if (ms > 0 && ms < 2 ** 31) {
        const t = setTimeout(() => this.expire(socket), ms);
        socket.on('disconnect', () => clearTimeout(t));
      }
    });
    svc.auth.on('revoked', (ids) => {
      const set = new Set(ids);
      for (const s of this.nsp.sockets.values()) if (set.has(s.data.jti)) this.expire(s);
    });
    svc.state.onChange = (userId, kind) => this.changed(userId, kind);
  }

  expire(socket, disconnect = this.svc.state.config.disconnectOnExpiry ?? true) {
    socket.emit('auth:expired');
    if (disconnect) setTimeout(() => socket.disconnect(true), 20);
  }

  /** "files:changed" to every socket of the user; `payload` undefined sends no payload. */
  changed(userId, kind = 'files', opts = {}) {
    const room = this.nsp.to('user:' + userId);
    if (opts.noPayload) room.emit('files:changed');
    else room.emit('files:changed', { kind });
  }

  /** Closes every connection; with `outage` true also refuses new ones until `setOutage(false)`. */
  dropAll() {
    this.io.disconnectSockets(true);
    for (const c of this.io.engine.clients.values?.() ?? Object.values(this.io.engine.clients)) c.close();
  }

  setOutage(on, ms) {
    this.outage = !!on;
    if (on) this.dropAll();
    clearTimeout(this.outageTimer);
    if (on && ms) this.outageTimer = setTimeout(() => { this.outage = false; }, ms);
  }

  close() {
    clearTimeout(this.outageTimer);
    return new Promise((r) => this.io.close(() => r()));
  }
}
