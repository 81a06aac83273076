// Minisign signatures (Ed25519), so that update tests can publish signed
// packages without a signing tool. Both algorithms: "ED" (BLAKE2b-512 of the
// file is signed, the default of minisign >= 0.8) and "Ed" (the file itself).
import { createHash, createPrivateKey, createPublicKey, randomBytes, sign as edSign } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const PKCS8_ED25519_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');

/**
 * @typedef {{ seed: Buffer, keyId: Buffer }} MinisignKey  32-byte Ed25519 seed, 8-byte key id
 */

function privateKeyOf(seed) {
  return createPrivateKey({ key: Buffer.concat([PKCS8_ED25519_PREFIX, seed]), format: 'der', type: 'pkcs8' });
}

/** The raw 32-byte public key of a seed. */
export function publicKeyBytes(seed) {
  return Buffer.from(createPublicKey(privateKeyOf(seed)).export({ format: 'jwk' }).x, 'base64url');
}

/** Key id as minisign prints it: the 8 bytes read as a little-endian number, upper-case hex. */
export const keyIdText = (keyId) => Buffer.from(keyId).reverse().toString('hex').toUpperCase();

/** The text of a minisign public key file (.pub). */
export function publicKeyText(key) {
  const raw = Buffer.concat([Buffer.from('Ed'), key.keyId, publicKeyBytes(key.seed)]);
  return `untrusted comment: minisign public key ${keyIdText(key.keyId)}\n${raw.toString('base64')}\n`;
}

/**
 * The text of a minisign signature file (.sig) for `data`.
 * @param {Buffer} data
 * @param {MinisignKey} key
 * @param {{prehashed?: boolean, trustedComment?: string, untrustedComment?: string}} [o]
 */
export function signText(data, key, o = {}) {
  const prehashed = o.prehashed ?? true;
  const priv = privateKeyOf(key.seed);
  const message = prehashed ? createHash('blake2b512').update(data).digest() : data;
  const signature = edSign(null, message, priv);
  const trusted = o.trustedComment ?? `timestamp:${Math.floor(Date.now() / 1000)}\tfile:package`;
  const global = edSign(null, Buffer.concat([signature, Buffer.from(trusted, 'utf8')]), priv);
  const head = Buffer.concat([Buffer.from(prehashed ? 'ED' : 'Ed'), key.keyId, signature]);
  return `untrusted comment: ${o.untrustedComment ?? 'signature from the Harbelle development service'}\n`
    + `${head.toString('base64')}\ntrusted comment: ${trusted}\n${global.toString('base64')}\n`;
}

export function newKey() {
  return { seed: randomBytes(32), keyId: randomBytes(8) };
}

/**
 * The service's update signing key, kept in its data folder: made the first
 * time the folder is used (so a fresh folder, as every test run has, gets a
 * fresh key), read back afterwards. The secret half never leaves the folder;
 * `update-key.pub` beside it is what developer builds and scripts trust.
 * @param {string} dataDir
 * @returns {MinisignKey}
 */
export function updateKeyIn(dataDir) {
  const secretFile = join(dataDir, 'update-key.json');
  const publicFile = join(dataDir, 'update-key.pub');
  if (existsSync(secretFile)) {
    const j = JSON.parse(readFileSync(secretFile, 'utf8'));
    const key = { seed: Buffer.from(j.seedBase64, 'base64'), keyId: Buffer.from(j.keyIdHex, 'hex') };
    if (key.seed.length !== 32 || key.keyId.length !== 8) throw new Error(`${secretFile} does not hold a signing key`);
    if (!existsSync(publicFile)) writeFileSync(publicFile, publicKeyText(key));
    return key;
  }
  const key = newKey();
  const record = { comment: 'update signing key of this development service only; never a release key',
    keyIdHex: key.keyId.toString('hex'), seedBase64: key.seed.toString('base64') };
  writeFileSync(secretFile, JSON.stringify(record, null, 2) + '\n', { mode: 0o600, flag: 'wx' });
  writeFileSync(publicFile, publicKeyText(key));
  return key;
}

/**
 * Reads an unencrypted minisign secret key file (`minisign -G -W`).
 * @param {string} text the .sec file's text
 * @returns {MinisignKey}
 */
export function parseSecretKeyText(text) {
  const line = text.split('\n').map((l) => l.trim()).find((l) => l && !l.startsWith('untrusted comment:'));
  const raw = Buffer.from(line ?? '', 'base64');
  // sig_alg(2) kdf_alg(2) chk_alg(2) salt(32) opslimit(8) memlimit(8) key_id(8) secret(64) checksum(32)
  if (raw.length !== 158 || raw.subarray(0, 2).toString() !== 'Ed') throw new Error('not a minisign secret key');
  if (raw[2] !== 0 || raw[3] !== 0) throw new Error('the minisign secret key is encrypted: make it with minisign -G -W');
  const keyId = raw.subarray(54, 62);
  const secret = raw.subarray(62, 126);
  return { seed: Buffer.from(secret.subarray(0, 32)), keyId: Buffer.from(keyId) };
}
