// Development CA and server certificate, made on first start with the
// `openssl` command line tool (node's crypto cannot issue X.509 certificates).
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

/**
 * @typedef {{ caPath: string, certPath: string, keyPath: string,
 *   ca: Buffer, cert: Buffer, key: Buffer }} CertSet
 */

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
}

/**
 * Ensures `<dir>/ca.pem`, `<dir>/ca-key.pem`, `<dir>/server.pem` and
 * `<dir>/server-key.pem` exist (made once) and returns them.
 * The server certificate names 127.0.0.1, ::1 and localhost.
 * @param {string} dir
 * @returns {CertSet}
 */
export function ensureCertificates(dir) {
  mkdirSync(dir, { recursive: true });
  const caPath = join(dir, 'ca.pem');
  const caKeyPath = join(dir, 'ca-key.pem');
  const certPath = join(dir, 'server.pem');
  const keyPath = join(dir, 'server-key.pem');

  if (!existsSync(caPath) || !existsSync(caKeyPath)) {
    openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-days', '3650',
      '-keyout', caKeyPath, '-out', caPath,
      '-subj', '/O=Harbelle development/CN=Harbelle devservice CA',
      '-addext', 'basicConstraints=critical,CA:TRUE',
      '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
      '-addext', 'subjectKeyIdentifier=hash'], dir);
    rmSync(certPath, { force: true });
  }
  if (!existsSync(certPath) || !existsSync(keyPath)) {
    const csrPath = join(dir, 'server.csr');
    const extPath = join(dir, 'server.ext');
    writeFileSync(extPath, [
      'basicConstraints=critical,CA:FALSE',
      'keyUsage=critical,digitalSignature,keyEncipherment',
      'extendedKeyUsage=serverAuth',
      'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost',
      'subjectKeyIdentifier=hash',
      'authorityKeyIdentifier=keyid',
      '',
    ].join('\n'));
    openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-keyout', keyPath, '-out', csrPath,
      '-subj', '/O=Harbelle development/CN=127.0.0.1'], dir);
    // 825 days: the longest validity clients commonly accept for a server certificate.
    openssl(['x509', '-req', '-in', csrPath, '-CA', caPath, '-CAkey', caKeyPath, '-CAcreateserial',
      '-out', certPath, '-days', '825', '-sha256', '-extfile', extPath], dir);
    rmSync(csrPath, { force: true });
    rmSync(extPath, { force: true });
    rmSync(join(dir, 'ca.srl'), { force: true });
  }
  return {
    caPath, certPath, keyPath,
    ca: readFileSync(caPath), cert: readFileSync(certPath), key: readFileSync(keyPath),
  };
}
