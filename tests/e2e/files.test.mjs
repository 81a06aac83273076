// The files page in the real program against the development service: browsing
// with the trail, paging, list and grid views, search and sort, live reloads
// after changes made elsewhere, and the move dialog. One program session runs
// through all steps on one seeded account.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Session, tempHome, loadMs } from './support/driver.mjs';
import { admin, apiBase, request } from './support/devservice.mjs';
import { openWithStoredSession } from './support/storedSession.mjs';

const noService = process.env.HARBELLE_DEV_CA ? false : 'HARBELLE_DEV_CA is not set: the development service is not running';

async function rest(token, method, path, body) {
  const r = await request(method, `${apiBase}${path}`, { token, body });
  if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${r.body.toString('utf8')}`);
  return r.json;
}

// The account's tree; the seeded root already holds a protected folder and "Documents" with welcome.txt.
async function seed() {
  const { user, session } = await admin('POST', '/__dev/users', { nickname: 'Files 用户' });
  const token = session.accessToken;
  const folder = async (name, parentId) => (await rest(token, 'POST', '/files/folders', parentId ? { name, parentId } : { name })).id;
  const file = (name, bytes, parentId, mimeType) =>
    admin('POST', `/__dev/users/${user.id}/files`, { name, text: 'x'.repeat(bytes), parentId, mimeType, preview: { v: 1, status: 'none' } });
  const ids = {};
  ids.projects = await folder('Projects');
  ids.season = await folder('Season 1', ids.projects);
  ids.episode = await folder('第 1 集', ids.season);
  ids.scene = await folder('Scene 3.take 2', ids.episode);
  ids.archive = await folder('Archive 2024');
  ids.library = await folder('素材库');
  ids.oldCuts = await folder('Old cuts', ids.library);
  ids.bulk = await folder('Bulk');
  ids.doomed = await folder('Doomed');
  await admin('POST', `/__dev/users/${user.id}/folders`, { count: 120, parentId: ids.bulk, prefix: 'Item ' });
  ids.clip = (await file('clip one.mp4', 300, ids.library, 'video/mp4')).id;
  ids.poster = (await file('poster.final.png', 200, ids.library, 'image/png')).id;
  await file('a.b.c.zip', 100, ids.library, 'application/zip');
  await file('notes 备忘.txt', 50, ids.library, 'text/plain');
  return { user, session, ids };
}

const rowNames = `[...document.querySelectorAll('[data-hb-rows] [data-hb-row] [data-hb-name]')].map((e) => e.textContent.trim())`;
const trailNames = `[...document.querySelectorAll('[data-hb-trail] > [data-hb-trail-entry]')].map((e) => e.textContent.trim())`;

async function click(s, css) {
  // Into the middle of the window first: scrolled to an edge, a control can sit under the title bar.
  await s.eval(`(document.querySelector(${JSON.stringify(css)})?.scrollIntoView({ block: 'center' }), true)`);
  try {
    await s.click(css);
  } catch (e) {
    const seen = await s.eval(`(() => { const el = document.querySelector(${JSON.stringify(css)}); const r = el.getBoundingClientRect(); const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2); return JSON.stringify({ r, top: top && top.outerHTML.slice(0, 200), body: document.body.style.cssText }) })()`);
    throw new Error(`${css}: ${seen}\n${e.message.slice(0, 300)}`);
  }
}
async function type(s, css, text) {
  const el = await s.element(css);
  // WebKit's element clear fires no input event: empty the box the way typing would.
  await s.eval(`(() => { const box = document.querySelector(${JSON.stringify(css)}); box.value = ''; box.dispatchEvent(new Event('input')); return true })()`);
  if (text) await s.request('POST', `/session/${s.id}/element/${el}/value`, { text });
}
async function choose(s, css, value) {
  await s.eval(`(() => { const el = document.querySelector(${JSON.stringify(css)}); el.value = ${JSON.stringify(value)}; el.dispatchEvent(new Event('change')); return true })()`);
}
async function waitRows(s, expected, ms = 10000) {
  const want = JSON.stringify(expected);
  await s.waitFor(`!document.querySelector('[data-hb-files-loading]') && JSON.stringify(${rowNames}) === ${JSON.stringify(want)}`, ms)
    .catch(async (e) => {
      const { items } = await admin('GET', '/__dev/log?path=/v1/files');
      const asked = items.slice(-3).map((r) => JSON.stringify(r.query)).join('\n');
      throw new Error(`${e.message}\nrows: ${JSON.stringify(await s.eval(rowNames))}\nlast listings:\n${asked}`);
    });
}
async function openRow(s, name) {
  await s.waitFor(`${rowNames}.includes(${JSON.stringify(name)})`);
  const id = await s.eval(`[...document.querySelectorAll('[data-hb-row]')].find((r) => r.querySelector('[data-hb-name]').textContent.trim() === ${JSON.stringify(name)}).dataset.hbRow`);
  await click(s, `[data-hb-row="${id}"] [data-hb-row-main]`);
  return id;
}
// A screenshot of what is painted: two frames after the last change.
async function shot(s, name) {
  await s.run(`requestAnimationFrame(() => requestAnimationFrame(() => done(true)))`);
  await s.screenshot(name);
}
const rootNames = ['Archive 2024', 'Bulk', 'Doomed', 'Documents', 'Projects', '素材库', '我的应用数据'];

test('files page: browse, page, search, sort, live reloads and moves on the development service', { skip: noService, timeout: 300000 }, async () => {
  const { user, session, ids } = await seed();
  const s = await Session.start({ env: tempHome() });
  try {
    await s.waitFor(`document.querySelector('[data-hb-home]') !== null`, loadMs);
    await openWithStoredSession(s, session, { storage: { 'hb-files-sort': '{"key":"name","order":"asc"}' } });
    await s.waitFor(`document.querySelector('[data-hb-files-view]') !== null`, loadMs).catch(async (e) => {
      await shot(s, 'files-start-failed');
      throw new Error(`${e.message}\npage: ${await s.eval(`JSON.stringify({ hash: location.hash, access: localStorage.getItem('hb.access'), dialog: !!document.querySelector('[data-hb-auth-dialog]'), user: document.querySelector('[data-hb-user]')?.textContent })`)}`);
    });

    // Root: folders by name, the protected folder with its badge.
    await s.waitFor(`${rowNames}.length === 7`);
    assert.deepEqual((await s.eval(rowNames)).slice().sort(), rootNames.slice().sort());
    assert.equal(await s.eval(`document.querySelector('[data-hb-row="' + [...document.querySelectorAll('[data-hb-row]')].find((r) => r.textContent.includes('我的应用数据')).dataset.hbRow + '"] [data-hb-protected-badge]') !== null`), true);
    assert.equal(await s.eval(`document.querySelector('[data-hb-trail-root]').textContent.trim()`), '全部文件');
    await shot(s, 'files-list-root');

    // Four levels down: the trail folds its second entry into the "…" menu.
    await openRow(s, 'Projects');
    await waitRows(s, ['Season 1']);
    await openRow(s, 'Season 1');
    await waitRows(s, ['第 1 集']);
    await openRow(s, '第 1 集');
    await waitRows(s, ['Scene 3.take 2']);
    assert.deepEqual(await s.eval(trailNames), ['Projects', 'Season 1', '第 1 集']);
    await openRow(s, 'Scene 3.take 2');
    await s.waitFor(`document.querySelector('[data-hb-files-empty]') !== null`);
    assert.deepEqual(await s.eval(trailNames), ['Projects', '第 1 集', 'Scene 3.take 2']);
    assert.equal(await s.eval(`document.querySelector('[data-hb-trail-more]').getAttribute('aria-label')`), '已折叠 1 级目录');
    await click(s, '[data-hb-trail-more]');
    await s.waitFor(`document.querySelector('[data-hb-trail-menu]') !== null`);
    await click(s, `[data-hb-trail-menu] [data-hb-trail-entry="${ids.season}"]`);
    await waitRows(s, ['第 1 集']);
    assert.deepEqual(await s.eval(trailNames), ['Projects', 'Season 1']);
    await click(s, `[data-hb-trail] > [data-hb-trail-entry="${ids.projects}"]`);
    await waitRows(s, ['Season 1']);
    await click(s, '[data-hb-trail-root]');
    await s.waitFor(`${rowNames}.length === 7`);

    // 120 folders: page 3 holds rows 101 to 120.
    await openRow(s, 'Bulk');
    await s.waitFor(`${rowNames}.length === 50 && document.querySelector('[data-hb-page="3"]') !== null`);
    assert.equal(await s.eval(`document.querySelector('[data-hb-pagination-total]').textContent.trim()`), '共 120 项');
    await click(s, '[data-hb-page="3"]');
    await waitRows(s, Array.from({ length: 20 }, (_, i) => `Item ${String(101 + i).padStart(4, '0')}`));
    assert.equal(await s.eval(`document.querySelector('[data-hb-page="3"]').getAttribute('aria-current')`), 'page');
    await shot(s, 'files-list-page-3');

    // The grid view, kept across restarts of the page in browser storage.
    await click(s, '[data-hb-view="grid"]');
    await s.waitFor(`document.querySelectorAll('[data-hb-tile]').length === 20`);
    assert.equal(await s.eval(`localStorage.getItem('hb-files-view-mode')`), 'grid');
    await shot(s, 'files-grid');
    await click(s, '[data-hb-view="list"]');
    await s.waitFor(`document.querySelectorAll('[data-hb-row]').length === 20`);

    // Sort by name and by size in a folder of files; folders stay first.
    await click(s, '[data-hb-trail-root]');
    await openRow(s, '素材库');
    await waitRows(s, ['Old cuts', 'a.b.c.zip', 'clip one.mp4', 'notes 备忘.txt', 'poster.final.png']);
    await click(s, '[data-hb-sort-size]');
    await waitRows(s, ['Old cuts', 'clip one.mp4', 'poster.final.png', 'a.b.c.zip', 'notes 备忘.txt']);
    assert.deepEqual(JSON.parse(await s.eval(`localStorage.getItem('hb-files-sort')`)), { key: 'size', order: 'desc' });
    await click(s, '[data-hb-sort-name]');
    await waitRows(s, ['Old cuts', 'a.b.c.zip', 'clip one.mp4', 'notes 备忘.txt', 'poster.final.png']);

    // Search across the account with each match mode, then a category alone.
    await type(s, '[data-hb-search-input]', 'one');
    await waitRows(s, ['clip one.mp4']);
    assert.equal(await s.eval(`document.querySelector('[data-hb-row-path]').textContent.trim()`), '/素材库/clip one.mp4');
    assert.equal(await s.eval(`document.querySelector('[data-hb-search-title]') !== null && document.querySelector('[data-hb-trail]') === null`), true);
    await shot(s, 'files-search');
    await choose(s, '[data-hb-match]', 'prefix');
    await type(s, '[data-hb-search-input]', 'poster');
    await waitRows(s, ['poster.final.png']);
    await choose(s, '[data-hb-match]', 'suffix');
    await type(s, '[data-hb-search-input]', '.txt');
    await waitRows(s, ['notes 备忘.txt', 'welcome.txt']);
    await type(s, '[data-hb-search-input]', '');
    await choose(s, '[data-hb-match]', 'contains');
    await choose(s, '[data-hb-category]', 'image');
    await waitRows(s, ['poster.final.png']);
    await click(s, '[data-hb-clear-search]');
    await waitRows(s, ['Old cuts', 'a.b.c.zip', 'clip one.mp4', 'notes 备忘.txt', 'poster.final.png']);

    // A new order on search page 2 starts again at page 1 of that order.
    await type(s, '[data-hb-search-input]', 'Item');
    await s.waitFor(`${rowNames}[0] === 'Item 0001' && document.querySelector('[data-hb-cursor-pagination]') !== null`);
    await click(s, '[data-hb-cursor-pagination] [data-hb-page-next]');
    await s.waitFor(`${rowNames}[0] === 'Item 0051' && !document.querySelector('[data-hb-cursor-pagination] [data-hb-page-previous]').disabled`);
    await click(s, '[data-hb-sort-order]');
    await s.waitFor(`${rowNames}[0] === 'Item 0120' && document.querySelector('[data-hb-cursor-pagination] [data-hb-page-previous]').disabled`);
    await click(s, '[data-hb-clear-search]');
    await click(s, '[data-hb-sort-order]');
    await click(s, '[data-hb-trail-root]');
    await s.waitFor(`${rowNames}.length === 7`);

    // Another client renames a folder: the page follows without a manual refresh.
    const other = await admin('POST', `/__dev/users/${user.id}/session`);
    await rest(other.accessToken, 'PATCH', `/files/${ids.archive}`, { name: 'Archive 2025 归档' });
    await s.waitFor(`${rowNames}.includes('Archive 2025 归档') && !${rowNames}.includes('Archive 2024')`, 10000);

    // The folder shown is deleted elsewhere: an info toast and the root.
    await openRow(s, 'Doomed');
    await s.waitFor(`document.querySelector('[data-hb-files-empty]') !== null`);
    await admin('POST', `/__dev/users/${user.id}/trash-node`, { id: ids.doomed });
    await s.waitFor(`[...document.querySelectorAll('[data-hb-toast="info"] [data-hb-toast-title]')].some((e) => e.textContent.trim() === '当前文件夹已被删除或移动，已返回「我的文件」')`, 10000);
    await s.waitFor(`document.querySelector('[data-hb-trail-entry]') === null && ${rowNames}.length === 6`);

    // Move two files and a folder through the dialog into another folder.
    await openRow(s, '素材库');
    await waitRows(s, ['Old cuts', 'a.b.c.zip', 'clip one.mp4', 'notes 备忘.txt', 'poster.final.png']);
    await click(s, '[data-hb-batch-toggle]');
    for (const id of [ids.oldCuts, ids.clip, ids.poster]) await click(s, `[data-hb-row="${id}"] [data-hb-row-select]`);
    await s.waitFor(`document.querySelector('[data-hb-selection-count]')?.textContent.trim() === '已选择 3 项'`);
    await click(s, '[data-hb-selection-move]');
    await s.waitFor(`document.querySelector('[data-hb-move-folder="${ids.archive}"]') !== null`);
    await click(s, `[data-hb-move-folder="${ids.archive}"]`);
    await s.waitFor(`document.querySelector('[data-hb-move-empty]') !== null && !document.querySelector('[data-hb-dialog-confirm]').disabled`);
    await shot(s, 'files-move-dialog');
    await click(s, '[data-hb-dialog-confirm]');
    await waitRows(s, ['Old cuts', 'clip one.mp4', 'poster.final.png']);
    await s.waitFor(`document.querySelector('.hb-dialog-overlay') === null && document.body.style.pointerEvents !== 'none'`, 5000);
    assert.deepEqual(await s.eval(trailNames), ['Archive 2025 归档']);
    await s.waitFor(`[...document.querySelectorAll('[data-hb-toast="success"] [data-hb-toast-title]')].some((e) => e.textContent.trim() === '已移动 3 项')`);
    assert.equal(await s.eval(`document.querySelector('[data-hb-selection-bar]')`), null);
    const moved = await rest(session.accessToken, 'GET', `/files?skip=0&take=50&parentId=${ids.archive}`);
    assert.deepEqual(moved.items.map((n) => n.id).sort(), [ids.oldCuts, ids.clip, ids.poster].sort());

    // A folder cannot go into itself or below it: refused in the dialog, before any request.
    const { last } = await admin('GET', '/__dev/log?since=0&path=/__none__');
    await click(s, '[data-hb-trail-root]');
    await s.waitFor(`${rowNames}.includes('Projects')`);
    await click(s, `[data-hb-row="${ids.projects}"] [data-hb-row-more]`);
    await s.waitFor(`document.querySelector('[data-hb-menu-entry="move"]') !== null`);
    await click(s, '[data-hb-menu-entry="move"]');
    await s.waitFor(`document.querySelector('[data-hb-move-folder="${ids.projects}"]') !== null`);
    assert.equal(await s.eval(`document.querySelector('[data-hb-move-folder="${ids.projects}"]').disabled`), true);
    await s.eval(`(document.querySelector('[data-hb-move-folder="${ids.projects}"]').click(), true)`);
    assert.equal(await s.eval(`document.querySelectorAll('[data-hb-move-level]').length`), 1);
    assert.equal(await s.eval(`document.querySelector('[data-hb-dialog-confirm]').disabled`), true);
    await click(s, '[data-hb-dialog-cancel]');
    await s.waitFor(`document.querySelector('[data-hb-move-dialog]') === null`);
    const { items } = await admin('GET', `/__dev/log?since=${last}&path=/v1/files*`);
    const sent = items.map((e) => `${e.method} ${e.path}${e.query ? `?${new URLSearchParams(e.query)}` : ''}`);
    assert.equal(sent.filter((line) => /move/.test(line) || line.includes(`parentId=${ids.projects}`)).length, 0, sent.join('\n'));
  } finally {
    await s.stop();
  }
});
