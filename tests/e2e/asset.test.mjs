// Local files reach the page only after allow_asset_read: through the asset
// scheme (with byte ranges) and, for media elements, the loopback media server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import https from 'node:https';
import { join } from 'node:path';
import { Session, tempHome, invokeInPage, repoRoot } from './support/driver.mjs';
import { png, wav } from './support/previewFixtures.mjs';

// One GET of the media server, which serves a certificate made for this run.
function mediaGet(url, headers) {
  return new Promise((resolve, reject) => {
    const req = https.get(url, { headers, rejectUnauthorized: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error('media server did not answer')));
  });
}

// The page policy admits asset addresses for images and media, never for fetch.
test('allowed files load by asset address and media address; others are refused', async () => {
  const env = tempHome();
  const image = join(env.HOME, 'still frame.png');
  writeFileSync(image, png(7, 5));
  const other = join(env.HOME, 'other.png');
  writeFileSync(other, png(3, 3));
  const audio = join(env.HOME, 'tone.wav');
  writeFileSync(audio, wav(1));
  const s = await Session.start({ env });
  try {
    await s.waitFor(`document.readyState === 'complete'`);
    const r = await s.run(`${invokeInPage}
      const shell = window.__HARBELLE_SHELL__;
      const load = (src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight });
        img.onerror = () => resolve('error');
        img.src = src;
      });
      const media = (src) => new Promise((resolve) => {
        const el = document.createElement('audio');
        el.preload = 'metadata';
        el.onloadedmetadata = () => resolve({ duration: el.duration });
        el.onerror = () => resolve('error');
        el.src = src;
        setTimeout(() => resolve('timeout'), 30000);
      });
      const image = ${JSON.stringify(image)}, other = ${JSON.stringify(other)}, audio = ${JSON.stringify(audio)};
      const before = await load(shell.assetBase + encodeURIComponent(image));
      const allowed = await invoke('allow_asset_read', { path: image });
      const after = await load(shell.assetBase + encodeURIComponent(image));
      const notAllowed = await load(shell.assetBase + encodeURIComponent(other));
      const audioBefore = await media(shell.mediaBase + encodeURIComponent(audio));
      await invoke('allow_asset_read', { path: audio });
      const audioAfter = await media(shell.mediaBase + encodeURIComponent(audio));
      const wrongToken = await media(shell.mediaBase.replace(/[0-9a-f]{48}/, '0'.repeat(48)) + encodeURIComponent(audio));
      done({ before, allowed, after, notAllowed, audioBefore, audioAfter, wrongToken, mediaBase: shell.mediaBase });`);
    assert.equal(r.before, 'error', JSON.stringify(r));
    assert.deepEqual(r.allowed, { ok: true, value: null });
    assert.deepEqual(r.after, { width: 7, height: 5 });
    assert.equal(r.notAllowed, 'error');
    assert.equal(r.audioBefore, 'error');
    assert.ok(Math.abs(r.audioAfter.duration - 1) < 0.05, JSON.stringify(r.audioAfter));
    assert.equal(r.wrongToken, 'error');
    assert.match(r.mediaBase, /^https:\/\/127\.0\.0\.2:\d+\/[0-9a-f]{48}\/$/);

    // A local MP4 plays and seeks through the media address; byte ranges and
    // CORS answer as the page needs; a FIFO in the scope never freezes the window.
    const video = join(env.HOME, 'take one.mp4');
    copyFileSync(join(repoRoot, 'web/public/assets/hero.mp4'), video);
    const fifo = join(env.HOME, 'swapped.png');
    execFileSync('mkfifo', [fifo]);
    const m = await s.run(`${invokeInPage}
      const shell = window.__HARBELLE_SHELL__;
      const video = ${JSON.stringify(video)}, fifo = ${JSON.stringify(fifo)};
      const event = (el, name, ms = 30000) => new Promise((resolve) => {
        const timer = setTimeout(() => resolve('timeout'), ms);
        el.addEventListener(name, () => { clearTimeout(timer); resolve(true); }, { once: true });
        el.addEventListener('error', () => { clearTimeout(timer); resolve('error'); }, { once: true });
      });
      await invoke('allow_asset_read', { path: video });
      const url = shell.mediaBase + encodeURIComponent(video);
      const el = document.createElement('video');
      el.muted = true;
      el.preload = 'auto';
      document.body.appendChild(el);
      const meta = event(el, 'loadedmetadata');
      el.src = url;
      const metadata = await meta;
      const duration = el.duration;
      const seek = event(el, 'seeked');
      el.currentTime = 6;
      const seeked = await seek;
      const seekedAt = el.currentTime;
      const playing = event(el, 'playing');
      el.play().catch(() => {});
      const played = await playing;
      // Playing moves the position on: wait for it to pass the seek's.
      for (const end = Date.now() + 20000; el.currentTime <= seekedAt && Date.now() < end; )
        await new Promise((r) => el.addEventListener('timeupdate', r, { once: true }) || setTimeout(r, 250));
      const playedTo = el.currentTime;
      el.pause();
      el.remove();

      await invoke('allow_asset_read', { path: fifo });
      const started = Date.now();
      const fifoImage = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('error');
        img.src = shell.assetBase + encodeURIComponent(fifo);
        setTimeout(() => resolve('timeout'), 30000);
      });
      const stillAnswers = await invoke('device_id', {});
      done({ url, fifoUrl: shell.mediaBase + encodeURIComponent(fifo), metadata, duration, seeked, seekedAt, played, playedTo, fifoImage,
             fifoMs: Date.now() - started, stillAnswers: stillAnswers.ok });`);
    await s.screenshot('asset-media-video');
    assert.equal(m.metadata, true, JSON.stringify(m));
    assert.ok(Math.abs(m.duration - 9) < 0.1, JSON.stringify(m));
    assert.equal(m.seeked, true, JSON.stringify(m));
    assert.ok(Math.abs(m.seekedAt - 6) < 0.1, JSON.stringify(m));
    assert.equal(m.played, true, JSON.stringify(m));
    assert.ok(m.playedTo > m.seekedAt, JSON.stringify(m));
    // The page may not fetch the media server (its policy), so its answers are
    // read here, as the player reads them: byte ranges, for the page's origin.
    const ranged = await mediaGet(m.url, { Range: 'bytes=4-11', Origin: 'harbelle://localhost' });
    assert.equal(ranged.status, 206);
    assert.equal(ranged.headers['content-range'], 'bytes 4-11/241046');
    assert.equal(ranged.headers['access-control-allow-origin'], 'harbelle://localhost');
    assert.equal(ranged.body.toString('latin1'), 'ftypisom');
    const whole = await mediaGet(m.url, {});
    assert.equal(whole.status, 200);
    assert.equal(whole.body.length, 241046);
    assert.equal((await mediaGet(m.url, { Range: 'bytes=241046-' })).status, 416);
    assert.equal((await mediaGet(m.fifoUrl, {})).status, 404);
    // Refused, not left hanging on a read that never ends.
    assert.equal(m.fifoImage, 'error', JSON.stringify(m));
    assert.equal(m.stillAnswers, true);
  } finally {
    await s.stop();
  }
});
