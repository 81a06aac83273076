// The developer build reaches the development service over HTTPS from both of
// its TLS clients: the web view and the back end's libcurl.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { apiBase, newUser, storedFile, withProgram, invokeBytes } from './support/devservice.mjs';

test('the web view and libcurl both reach the development service', async () => {
  const user = await newUser();
  const bytes = randomBytes(200_000);
  const { url } = await storedFile(user, 'reach.bin', bytes);
  await withProgram(async (s) => {
    const r = await s.run(`${invokeBytes}
      const health = await fetch(${JSON.stringify(`${apiBase}/health`)});
      const viaCurl = await invokeRaw('read_remote_bytes', { url: ${JSON.stringify(url)}, maxBytes: 1048576 });
      done({ status: health.status, health: await health.json(),
             curl: viaCurl.ok ? { bytes: base64(viaCurl.buf) } : viaCurl });`);
    assert.equal(r.status, 200);
    assert.equal(r.health.edition, 'cn');
    assert.ok(r.curl.bytes, JSON.stringify(r.curl));
    assert.ok(Buffer.from(r.curl.bytes, 'base64').equals(bytes));
  });
});
