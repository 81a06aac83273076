// The files page's actions in the real program against the development
// service: a new folder and its rename (a bad name refused), a folder tree
// dropped onto the window, two selected files dragged onto another folder, a
// delete to the recycle bin, a download and a copied link from the row, the
// automatic and the manual preview generation, a preview with a rename from it,
// a share that marks its row, and a file picked through the upload menu. One
// program session runs through all steps on one account.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, artifacts, tempHome, loadMs } from './support/driver.mjs';
import { admin, apiBase, request } from './support/devservice.mjs';
import { png } from './support/previewFixtures.mjs';
import { dropOntoWindow } from './support/dropOntoWindow.mjs';
import { useOwnScreen } from './support/ownScreen.mjs';
import { until } from './support/wait.mjs';

const noService = process.env.HARBELLE_DEV_CA ? false : 'HARBELLE_DEV_CA is not set: the development service is not running';
// The drop, the save dialog and the clipboard use the real pointer and keyboard.
if (!noService) await useOwnScreen();

async function rest(token, method, path, body) {
  const r = await request(method, `${apiBase}${path}`, { token, body });
  if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${r.body.toString('utf8')}`);
  return r.json;
}
async function children(token, parentId) {
  const q = new URLSearchParams({ skip: '0', take: '200' });
  if (parentId) q.set('parentId', parentId);
  return (await rest(token, 'GET', `/files?${q}`)).items;
}

const rowNames = `[...document.querySelectorAll('[data-hb-rows] [data-hb-row] [data-hb-name]')].map((e) => e.textContent.trim())`;
const toastTitles = (status) => `[...document.querySelectorAll('[data-hb-toast="${status}"] [data-hb-toast-title]')].map((e) => e.textContent.trim())`;
const rowId = (name) => `[...document.querySelectorAll('[data-hb-row]')].find((r) => r.querySelector('[data-hb-name]').textContent.trim() === ${JSON.stringify(name)})?.dataset.hbRow`;

async function element(s, css) {
  const found = await s.request('POST', `/session/${s.id}/element`, { using: 'css selector', value: css });
  return Object.values(found)[0];
}
async function click(s, css) {
  await closeToasts(s);
  try {
    await s.request('POST', `/session/${s.id}/element/${await element(s, css)}/click`, {});
  } catch (e) {
    const seen = await s.eval(`(() => { const el = document.querySelector(${JSON.stringify(css)}); const r = el.getBoundingClientRect(); const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2); return JSON.stringify({ r, top: top && top.outerHTML.slice(0, 300) }) })()`);
    throw new Error(`${css}: ${seen}\n${e.message.slice(0, 300)}`);
  }
}
// Toasts sit over the lower right of the page: each click goes to a page without them.
async function closeToasts(s) {
  await s.eval(`([...document.querySelectorAll('[data-hb-toast-close]')].forEach((b) => b.click()), true)`);
  await s.waitFor(`document.querySelector('[data-hb-toast]') === null`);
}
async function type(s, css, text) {
  const el = await element(s, css);
  await s.eval(`(() => { const box = document.querySelector(${JSON.stringify(css)}); box.value = ''; box.dispatchEvent(new Event('input')); return true })()`);
  await s.request('POST', `/session/${s.id}/element/${el}/value`, { text });
}
async function waitRows(s, expected, ms = 10000) {
  const want = JSON.stringify(expected);
  await s.waitFor(`!document.querySelector('[data-hb-files-loading]') && JSON.stringify(${rowNames}) === ${JSON.stringify(want)}`, ms).catch(async (e) => {
    throw new Error(`${e.message}\nrows: ${JSON.stringify(await s.eval(rowNames))}`);
  });
}
async function rowSelector(s, name) {
  await s.waitFor(`${rowNames}.includes(${JSON.stringify(name)})`);
  return `[data-hb-row="${await s.eval(rowId(name))}"]`;
}
async function menuEntry(s, name, entry) {
  await click(s, `${await rowSelector(s, name)} [data-hb-row-more]`);
  await s.waitFor(`document.querySelector('[data-hb-menu-entry="${entry}"]') !== null`);
  await click(s, `[data-hb-menu-entry="${entry}"]`);
}
const dialogGone = `document.querySelector('.hb-dialog-overlay') === null && document.body.style.pointerEvents !== 'none'`;

// Types the destination into the native save dialog; again while it is still
// open (keys sent while it is still mapping or taking the focus get lost).
async function chooseInNativeDialog(title, path) {
  const find = () => spawnSync('xdotool', ['search', '--onlyvisible', '--name', title], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean).pop();
  const id = await until(find, { what: `the native dialog ${title} to open` });
  await until(async () => {
    if (find() !== id) return true;
    // No window manager runs: focus the dialog and type through the X test extension.
    spawnSync('xdotool', ['windowfocus', '--sync', id]);
    spawnSync('xdotool', ['key', title.includes('保存') ? 'ctrl+a' : 'ctrl+l']);
    spawnSync('xdotool', ['type', '--delay', '5', path]);
    spawnSync('xdotool', ['key', 'Return']);
    return until(() => find() !== id, { ms: 2000, what: 'the dialog to close' }).then(() => true, () => false);
  }, { what: `the native dialog ${title} to take the path`, ms: 60000 }).catch((e) => {
    spawnSync('import', ['-window', 'root', join(artifacts, 'actions-save-dialog-stuck.png')]);
    throw e;
  });
}

const origin = (id) => ({ type: 'pointerMove', duration: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': id }, x: 0, y: 0 });

test('files page actions: folder, rename, dropped tree, drag move, delete, download, link, preview', { skip: noService, timeout: 300000 }, async () => {
  const { user, session } = await admin('POST', '/__dev/users', { seed: false, nickname: 'Actions 用户' });
  const token = session.accessToken;
  const target = await rest(token, 'POST', '/files/folders', { name: 'Target' });
  const put = (name, text) => admin('POST', `/__dev/users/${user.id}/files`, { name, text, mimeType: 'text/plain', preview: { v: 1, status: 'none' } });
  const one = await put('one.txt', 'the first file');
  await put('two.txt', 'the second file');
  await put('three.txt', 'the third file');
  // An image that never had a preview: the page's automatic queue makes one.
  // One whose earlier generation left nothing: its row offers the generate button.
  const frame = await admin('POST', `/__dev/users/${user.id}/files`, { name: 'frame.png', contentBase64: png(80, 60).toString('base64'), mimeType: 'image/png', parentId: target.id, preview: { v: 1, status: 'none' } });
  const still = await admin('POST', `/__dev/users/${user.id}/files`, { name: 'still.png', contentBase64: png(64, 48).toString('base64'), mimeType: 'image/png', parentId: target.id });

  const env = tempHome();
  const local = join(env.HOME, 'reel');
  mkdirSync(join(local, 'sub'), { recursive: true });
  writeFileSync(join(local, 'a.txt'), 'scene a');
  writeFileSync(join(local, 'sub', 'b.txt'), 'scene b');
  writeFileSync(join(env.HOME, 'picked.txt'), 'picked by hand');
  const downloads = join(env.HOME, 'Downloads');
  mkdirSync(downloads, { recursive: true });

  const s = await Session.start({ env });
  try {
    await s.waitFor(`document.querySelector('[data-hb-home]') !== null`, loadMs);
    await s.eval(`(localStorage.setItem('hb.access', ${JSON.stringify(token)}), localStorage.setItem('hb.refresh', ${JSON.stringify(session.refreshToken)}),
      localStorage.setItem('hb-files-sort', '{"key":"name","order":"asc"}'), window.__beforeReload = true, location.reload(), true)`);
    await s.waitFor(`window.__beforeReload === undefined && document.querySelector('[data-hb-home]') !== null`, loadMs);
    await s.eval(`(location.hash = '#/files', true)`);
    await waitRows(s, ['Target', 'one.txt', 'three.txt', 'two.txt'], 20000);

    // A new folder, then its rename: a colon is refused with the rule's message and the dialog stays.
    await click(s, '[data-hb-new-folder]');
    await s.waitFor(`document.querySelector('[data-hb-folder-name]') !== null`);
    await type(s, '[data-hb-folder-name]', 'Dailies');
    await s.screenshot('actions-new-folder');
    await click(s, '[data-hb-dialog-confirm]');
    await waitRows(s, ['Dailies', 'Target', 'one.txt', 'three.txt', 'two.txt']);
    await s.waitFor(`${toastTitles('success')}.includes('文件夹已创建')`);
    await s.waitFor(dialogGone);

    await menuEntry(s, 'Dailies', 'rename');
    await s.waitFor(`document.querySelector('[data-hb-rename-name]')?.value === 'Dailies'`);
    await type(s, '[data-hb-rename-name]', 'Dailies:2026');
    await click(s, '[data-hb-dialog-confirm]');
    await s.waitFor(`${toastTitles('error')}.includes('名称包含 Windows/macOS 不允许的字符')`);
    assert.equal(await s.eval(`document.querySelector('[data-hb-rename-name]') !== null`), true);
    await s.screenshot('actions-rename-refused');
    await type(s, '[data-hb-rename-name]', 'Dailies 2026');
    await click(s, '[data-hb-dialog-confirm]');
    await waitRows(s, ['Dailies 2026', 'Target', 'one.txt', 'three.txt', 'two.txt']);
    await s.waitFor(dialogGone);
    const dailies = (await children(token, null)).find((n) => n.name === 'Dailies 2026');

    // A folder tree dropped onto the window goes up into the open folder.
    await click(s, `${await rowSelector(s, 'Dailies 2026')} [data-hb-row-main]`);
    await s.waitFor(`document.querySelector('[data-hb-files-empty]') !== null`);
    await dropOntoWindow(s, env, local, () => s.screenshot('actions-drop-overlay'));
    await waitRows(s, ['reel'], 30000);
    await s.waitFor(`${toastTitles('success')}.includes('已上传 2 个文件')`, 30000);
    const reel = (await children(token, dailies.id)).find((n) => n.name === 'reel');
    const inReel = await children(token, reel.id);
    assert.deepEqual(inReel.map((n) => n.name).sort(), ['a.txt', 'sub']);
    assert.deepEqual((await children(token, inReel.find((n) => n.name === 'sub').id)).map((n) => n.name), ['b.txt']);

    // Two selected files dragged by one of them onto another folder.
    await click(s, '[data-hb-trail-root]');
    await waitRows(s, ['Dailies 2026', 'Target', 'one.txt', 'three.txt', 'two.txt']);
    await click(s, '[data-hb-batch-toggle]');
    await click(s, `${await rowSelector(s, 'one.txt')} [data-hb-row-select]`);
    // The selection bar comes in above the rows and moves them down.
    await s.waitFor(`document.querySelector('[data-hb-selection-count]')?.textContent.trim() === '已选择 1 项'`);
    await s.still(`${await rowSelector(s, 'two.txt')} [data-hb-row-select]`);
    await click(s, `${await rowSelector(s, 'two.txt')} [data-hb-row-select]`);
    await s.waitFor(`document.querySelector('[data-hb-selection-count]')?.textContent.trim() === '已选择 2 项'`);
    const grip = await element(s, `${await rowSelector(s, 'one.txt')} [data-hb-name]`);
    const onto = await element(s, `${await rowSelector(s, 'Target')} [data-hb-name]`);
    const steps = [origin(grip), { type: 'pointerDown', button: 0 }];
    for (let i = 1; i <= 4; i++) steps.push({ type: 'pointerMove', duration: 30, origin: 'pointer', x: 3, y: -3 });
    steps.push({ ...origin(onto), duration: 150 });
    await s.request('POST', `/session/${s.id}/actions`, { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: steps }] });
    await s.waitFor(`document.querySelector('[data-hb-drag-label]') !== null`);
    assert.equal(await s.eval(`document.querySelector('[data-hb-drag-count]')?.textContent.trim()`), '×2');
    await s.waitFor(`document.querySelector('[data-hb-row="${target.id}"]').classList.contains('ring-2')`);
    await s.screenshot('actions-drag-move');
    await s.request('POST', `/session/${s.id}/actions`, { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerUp', button: 0 }] }] });
    await waitRows(s, ['Dailies 2026', 'Target', 'three.txt']);
    await s.waitFor(`${toastTitles('success')}.includes('已移动 2 项')`);
    assert.equal(await s.eval(`document.querySelector('[data-hb-drag-label]') === null && document.body.style.cursor === ''`), true);
    assert.equal(await s.eval(`location.hash`), '#/files');
    assert.deepEqual((await children(token, target.id)).map((n) => n.name).sort(), ['frame.png', 'one.txt', 'still.png', 'two.txt']);

    // A delete goes to the recycle bin.
    await menuEntry(s, 'three.txt', 'delete');
    await s.waitFor(`document.querySelector('[data-hb-delete-dialog], [role="dialog"]') !== null`);
    await s.screenshot('actions-delete-dialog');
    await click(s, '[data-hb-dialog-confirm]');
    await waitRows(s, ['Dailies 2026', 'Target']);
    await s.waitFor(`${toastTitles('success')}.includes('已移入回收站')`);
    await s.waitFor(dialogGone);
    const trash = await rest(token, 'GET', '/files/trash?skip=0&take=50');
    assert.ok(trash.items.some((n) => n.name === 'three.txt'), JSON.stringify(trash.items));

    // In Target: a download from the row, the direct link through the X clipboard, and the preview.
    await click(s, `${await rowSelector(s, 'Target')} [data-hb-row-main]`);
    await waitRows(s, ['frame.png', 'one.txt', 'still.png', 'two.txt']);
    await s.waitFor(`document.querySelector('[data-hb-row="${still.id}"] [data-hb-thumb] img') !== null && document.querySelector('[data-hb-auto-preview]') === null`, 30000);
    const stillNode = (await children(token, target.id)).find((n) => n.id === still.id);
    assert.ok(stillNode.preview?.list?.url, JSON.stringify(stillNode.preview));
    await click(s, `[data-hb-row="${frame.id}"] [data-hb-generate-preview]`);
    await s.waitFor(`${toastTitles('success')}.includes('预览已生成')`, 30000);
    await s.waitFor(`document.querySelector('[data-hb-row="${frame.id}"] [data-hb-thumb] img') !== null && document.querySelector('[data-hb-row="${frame.id}"] [data-hb-generate-preview]') === null`);
    // Both thumbnails load from their stored objects before the picture is taken.
    await s.waitFor(`[...document.querySelectorAll('[data-hb-thumb] img')].filter((i) => i.complete && i.naturalWidth > 0).length === 2`);
    await s.settle(); // the rows' fade-in
    await s.screenshot('actions-previews-generated');
    await click(s, `${await rowSelector(s, 'one.txt')} [data-hb-row-download]`);
    await chooseInNativeDialog('保存到', join(downloads, 'one.txt'));
    await s.waitFor(`document.querySelector('[data-hb-download-row]')?.dataset.status === 'done'`, 30000).catch(async (e) => {
      await s.screenshot('actions-download-failed');
      const rows = await s.eval(`[...document.querySelectorAll('[data-hb-download-row]')].map((r) => r.dataset.status + ' ' + r.textContent.trim()).join(' | ')`);
      throw new Error(`${e.message}\nrows: ${rows}\nfolder: ${readdirSync(downloads)}\ntoasts: ${await s.eval(toastTitles('error'))}`);
    });
    assert.deepEqual(readdirSync(downloads), ['one.txt']);
    assert.equal(readFileSync(join(downloads, 'one.txt'), 'utf8'), 'the first file');

    await click(s, `${await rowSelector(s, 'one.txt')} [data-hb-row-copy-link]`);
    await s.waitFor(`${toastTitles('success')}.includes('临时链接已复制，60 分钟内有效')`);
    const copied = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8' }).stdout;
    assert.match(copied, /^https:\/\/127\.0\.0\.1\//);
    assert.equal((await request('GET', copied)).body.toString('utf8'), 'the first file');

    await click(s, `${await rowSelector(s, 'one.txt')} [data-hb-row-main]`);
    await s.waitFor(`document.querySelector('[data-hb-preview-frame]')?.getAttribute('srcdoc')?.includes('the first file') === true`, 20000);
    assert.equal(await s.eval(`document.querySelector('[data-hb-preview-name]').textContent.trim()`), 'one.txt');
    await s.screenshot('actions-preview');
    // A rename from the preview's own menu: the dialog on top, and the preview follows the new name.
    await click(s, '[data-hb-preview-dialog] button[aria-haspopup="menu"]');
    await s.waitFor(`document.querySelector('[role="menu"] [role="menuitem"]') !== null`);
    await click(s, '[role="menu"] [role="menuitem"]:first-child');
    await s.waitFor(`document.querySelector('[data-hb-rename-name]')?.value === 'one.txt'`);
    await type(s, '[data-hb-rename-name]', 'first.txt');
    await click(s, '[data-hb-dialog-confirm]');
    await s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === 'first.txt'`);
    assert.ok((await children(token, target.id)).some((n) => n.name === 'first.txt'));

    // A share made from a row marks that row's share button.
    await click(s, '[data-hb-preview-close]');
    await s.waitFor(`document.querySelector('[data-hb-preview-dialog]') === null && ${dialogGone}`);
    const twoRow = await rowSelector(s, 'two.txt');
    assert.equal(await s.eval(`document.querySelector('${twoRow} [data-hb-row-share]').classList.contains('text-hb-violet')`), false);
    await click(s, `${twoRow} [data-hb-row-share]`);
    await s.waitFor(`document.querySelector('[data-hb-share-create-another]') !== null`, 10000);
    await click(s, '[data-hb-share-create-another]');
    await s.waitFor(`document.querySelector('[data-hb-share-dialog] [data-hb-share-form]') !== null && !document.querySelector('[data-hb-dialog-confirm]').disabled`, 10000);
    await s.screenshot('actions-share-dialog');
    await click(s, '[data-hb-dialog-confirm]');
    await s.waitFor(`document.querySelector('${twoRow} [data-hb-row-share]').classList.contains('text-hb-violet')`, 10000);
    // The dialog now lists the new link; its one button closes it.
    await click(s, '[data-hb-dialog-confirm]');
    await s.waitFor(dialogGone);

    // The upload menu's file picker: the picked file goes up into the open folder.
    await click(s, '[data-hb-upload-toggle]');
    await click(s, '[data-hb-upload-files]');
    await chooseInNativeDialog('选择要上传的文件', join(env.HOME, 'picked.txt'));
    await waitRows(s, ['first.txt', 'frame.png', 'picked.txt', 'still.png', 'two.txt'], 20000);
    await s.waitFor(`${toastTitles('success')}.includes('已上传 1 个文件')`);
    assert.equal(one.name, 'one.txt');
  } finally {
    await s.stop();
  }
});
