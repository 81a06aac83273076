#!/usr/bin/env node
// Starts the development service:
//   node devservice/src/main.js --data <folder> [--port 443] [--host 127.0.0.1] [--origin https://127.0.0.1]
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { startService } from './server.js';

const { values } = parseArgs({
  options: {
    data: { type: 'string' },
    port: { type: 'string', default: '443' },
    host: { type: 'string', default: '127.0.0.1' },
    origin: { type: 'string' },
    quiet: { type: 'boolean', default: false },
    'client-id': { type: 'string' },
    'log-file': { type: 'string' },
    persist: { type: 'boolean', default: false },
    help: { type: 'boolean', short: 'h', default: false },
  },
});

if (values.help || !values.data) {
  process.stderr.write('usage: node src/main.js --data <folder> [--port 443] [--host 127.0.0.1] [--origin <https origin>] [--client-id <id>] [--log-file <jsonl>] [--persist] [--quiet]\n');
  process.exit(values.help ? 0 : 2);
}

const port = Number(values.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  process.stderr.write(`devservice: bad --port ${values.port}\n`);
  process.exit(2);
}

let svc;
try {
  svc = await startService({ dataDir: resolve(values.data), port, host: values.host, origin: values.origin, quiet: values.quiet,
    clientId: values['client-id'], logFile: values['log-file'] ? resolve(values['log-file']) : undefined,
    persist: values.persist });
} catch (e) {
  process.stderr.write(`devservice: cannot start: ${e.message}\n`);
  if (e.code === 'EACCES' && port < 1024) {
    process.stderr.write('devservice: ports below 1024 need root, or: sudo sysctl -w net.ipv4.ip_unprivileged_port_start=443\n');
  }
  process.exit(1);
}

process.stdout.write(`devservice: listening on ${svc.origin} (${svc.host}:${svc.port})\n`);
process.stdout.write(`devservice: apiBase ${svc.origin}/v1, issuer ${svc.origin}, client id ${svc.oidc.clientId}\n`);
process.stdout.write(`devservice: development CA ${svc.caPath}\n`);
process.stdout.write(`DEVSERVICE READY ${svc.origin} ca=${svc.caPath} port=${svc.port}\n`);

let closing = false;
const shutdown = async (signal) => {
  if (closing) return;
  closing = true;
  process.stdout.write(`devservice: ${signal}, stopping\n`);
  const timer = setTimeout(() => process.exit(0), 3000);
  timer.unref();
  await svc.close();
  process.exit(0);
};
process.on('SIGTERM', () => shutdown('SIGTERM'));
process.on('SIGINT', () => shutdown('SIGINT'));
