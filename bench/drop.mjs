// Benchmark of an upload dropped onto the files page, in the real program
// (developer build) against the development service: a folder of 10,000 small
// files in 100 subfolders dropped onto the window. Reported: the time from the
// drop to the first row of the upload panel, to the first part on the wire,
// and to the last folder created (folders are created one at a time), with
// the folder creation rate.
// Usage (the service on https://127.0.0.1, as the end-to-end tests run it):
//   Xvfb :N -screen 0 1920x1080x24 &  scripts/devservice.sh start
//   DISPLAY=:N HARBELLE_DEV_CA=<data>/ca.pem HARBELLE_DEV_SERVER_CERT=<data>/server.pem \
//     node bench/drop.mjs
import { randomBytes } from 'node:crypto';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, tempHome } from '../tests/e2e/support/driver.mjs';
import { admin } from '../tests/e2e/support/devservice.mjs';
import { dropOntoWindow } from '../tests/e2e/support/dropOntoWindow.mjs';

const FOLDERS = Number(process.env.BENCH_FOLDERS || 100);
const PER_FOLDER = Number(process.env.BENCH_FILES_PER_FOLDER || 100);

function makeTree(root) {
  for (let f = 0; f < FOLDERS; f++) {
    const dir = join(root, `take-${String(f).padStart(3, '0')}`);
    mkdirSync(dir, { recursive: true });
    for (let i = 0; i < PER_FOLDER; i++) writeFileSync(join(dir, `frame-${String(i).padStart(4, '0')}.bin`), randomBytes(512));
  }
}

async function logSince(since, path, method) {
  const q = new URLSearchParams({ since: String(since), path });
  if (method) q.set('method', method);
  return (await admin('GET', `/__dev/log?${q}`)).items;
}

async function main() {
  const { session } = await admin('POST', '/__dev/users', { nickname: 'Drop bench', seed: false });
  const env = tempHome();
  const root = join(env.HOME, 'shoot');
  makeTree(root);
  const s = await Session.start({ env });
  try {
    await s.waitFor(`document.querySelector('[data-hb-home]') !== null`, 20000);
    await s.eval(`(localStorage.setItem('hb.access', ${JSON.stringify(session.accessToken)}), localStorage.setItem('hb.refresh', ${JSON.stringify(session.refreshToken)}), window.__beforeReload = true, location.reload(), true)`);
    await s.waitFor(`window.__beforeReload === undefined && document.querySelector('[data-hb-home]') !== null`, 20000);
    await s.eval(`(location.hash = '#/files', true)`);
    await s.waitFor(`document.querySelector('[data-hb-files-empty]') !== null`, 20000);
    await s.run(`
      window.__firstRow = null;
      (function watch() {
        if (document.querySelector('[data-hb-upload-row]')) window.__firstRow = Date.now();
        else requestAnimationFrame(watch);
      })();
      done(true)`);
    const { last } = await admin('GET', '/__dev/log?since=0&path=/__none__');
    let dropAt = 0;
    await dropOntoWindow(s, env, root, async () => {
      dropAt = Date.now();
    });
    const firstRow = await s.waitFor(`window.__firstRow`, 600000);
    let parts = [];
    for (let i = 0; i < 6000 && parts.length === 0; i++) {
      parts = await logSince(last, '/objects/*', 'PUT');
      if (parts.length === 0) await new Promise((r) => setTimeout(r, 100));
    }
    const folders = await logSince(last, '/v1/files/folders', 'POST');
    const at = (entry) => Date.parse(entry.at);
    const folderSpan = (at(folders.at(-1)) - dropAt) / 1000;
    console.log(JSON.stringify({
      files: FOLDERS * PER_FOLDER,
      folders: folders.length,
      dropToFirstPanelRowMs: firstRow - dropAt,
      dropToFirstPartMs: parts.length ? at(parts[0]) - dropAt : null,
      dropToLastFolderMs: at(folders.at(-1)) - dropAt,
      foldersPerSecond: Math.round((folders.length / folderSpan) * 10) / 10,
    }));
  } finally {
    await s.stop();
    rmSync(env.HOME, { recursive: true, force: true });
  }
}

await main();
