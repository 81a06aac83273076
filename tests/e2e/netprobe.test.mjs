// The network probes through the real program's bridge against the
// development service's connectivity targets and API probe address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { admin, apiBase, newUser, request, withProgram } from './support/devservice.mjs';

test('rtt, download and upload probes against the service targets', async () => {
  const user = await newUser();
  const answer = await request('GET', `${apiBase}/connectivity/targets`, { token: user.token });
  assert.equal(answer.status, 200);
  const byId = Object.fromEntries(answer.json.targets.map((t) => [t.id, t]));
  const { last } = await admin('GET', '/__dev/log?since=999999999');

  const r = await withProgram((s) => s.run(`
    const [targets, apiProbe] = arguments;
    const invoke = async (cmd, args) => {
      const res = await fetch('ipc://localhost/' + cmd, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
      // As text: the WebDriver answer does not keep key order.
      return { status: res.status, text: await res.text() };
    };
    done({
      rttTarget: await invoke('netprobe_rtt', { url: targets.download.rttUrl }),
      rttApi: await invoke('netprobe_rtt', { url: apiProbe }),
      rttNotUrl: await invoke('netprobe_rtt', { url: 'not a url' }),
      download: await invoke('netprobe_download', { url: targets.download.downloadUrl, maxBytes: 262144 }),
      upload: await invoke('netprobe_upload', { url: targets.upload.uploadUrl, bytes: 10 * 1048576 }),
    });`, byId, `${apiBase}/__connectivity_probe__`));
  for (const answer of Object.values(r)) answer.value = JSON.parse(answer.text);

  for (const name of ['rttTarget', 'rttApi']) {
    const { status, value } = r[name];
    assert.equal(status, 200);
    assert.deepEqual(Object.keys(value), ['ok', 'latencyMs', 'dnsMs', 'tcpMs', 'tlsMs', 'ttfbMs'], name);
    assert.equal(value.ok, true, `${name}: ${JSON.stringify(value)}`);
    // Whole milliseconds: on loopback a step may round to 0.
    assert.ok(value.tlsMs >= 0 && value.ttfbMs >= 0 && value.latencyMs > 0 && value.latencyMs >= value.ttfbMs, `${name}: ${JSON.stringify(value)}`);
  }
  assert.deepEqual(r.rttNotUrl.value, { ok: false, latencyMs: 0, dnsMs: 0, tcpMs: 0, tlsMs: 0, ttfbMs: 0 });
  assert.equal(r.download.value.ok, true, JSON.stringify(r.download));
  // At least the asked count: the last piece read may overshoot it.
  assert.ok(r.download.value.bytes >= 262144 && r.download.value.bytes <= 1048576, JSON.stringify(r.download));
  assert.deepEqual(Object.keys(r.download.value), ['ok', 'bytes', 'ms']);
  assert.equal(r.upload.value.ok, true, JSON.stringify(r.upload));
  assert.equal(r.upload.value.bytes, 4194304);

  // What the service saw: the API probe's exact headers, and 4 MiB of upload.
  const probe = await admin('GET', `/__dev/log?since=${last}&path=/v1/__connectivity_probe__`);
  assert.ok(probe.items.length >= 1, JSON.stringify(probe));
  const headers = probe.items.at(-1).headers;
  assert.equal(headers.host, '127.0.0.1');
  assert.equal(headers['user-agent'], 'Harbelle-NetProbe');
  assert.equal(headers.connection, 'close');
  const uploads = await admin('GET', `/__dev/log?since=${last}&method=PUT&path=${encodeURIComponent(new URL(byId.upload.uploadUrl).pathname)}`);
  assert.ok(uploads.items.some((e) => e.body?.bytes === 4194304 && e.headers.expect === undefined), JSON.stringify(uploads.items.map((e) => e.body)));
});
