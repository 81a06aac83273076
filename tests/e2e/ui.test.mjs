// The UI kit in the real program: a dialog and toasts render, follow a language
// switch at once, and close. The developer build's kit probe opens them before
// the pages that use them exist.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Session, tempHome, loadMs } from './support/driver.mjs';

const texts = `({
  dialogTitle: document.querySelector('.hb-dialog-panel h2')?.textContent.trim() ?? null,
  dialogDescription: document.querySelector('.hb-dialog-panel p')?.textContent.trim() ?? null,
  confirm: document.querySelector('[data-hb-dialog-confirm]')?.textContent.trim() ?? null,
  toastTitles: [...document.querySelectorAll('[data-hb-toast-title]')].map((e) => e.textContent.trim()),
  toastDescriptions: [...document.querySelectorAll('[data-hb-toast-description]')].map((e) => e.textContent.trim()),
})`;

test('a kit dialog and toasts render, follow the language switcher at once, and close', { timeout: 90000 }, async () => {
  const s = await Session.start({ env: tempHome() });
  try {
    await s.waitFor(`document.querySelector('[data-hb-home]') !== null && typeof window.__harbelleKitProbe === 'object'`, loadMs);
    await s.eval(`(__harbelleKitProbe.openDialog('nav.switchDialog.title', 'nav.switchDialog.desc'), true)`);
    await s.waitFor(`document.querySelector('.hb-dialog-panel') !== null`);
    // Error toasts stay 8 s, others 5 s: the checks below run well within that.
    await s.eval(`(
      __harbelleKitProbe.toast({ title: 'edition.mismatchTitle', description: { key: 'edition.mismatchDesc', params: { client: 'A', server: 'B' } }, status: 'error' }),
      __harbelleKitProbe.toast({ title: 'common.refreshFailed', status: 'info' }),
      true)`);
    await s.waitFor(`document.querySelectorAll('[data-hb-toast]').length === 2`);
    const zh = await s.eval(texts);
    assert.deepEqual(zh, {
      dialogTitle: '切换账号',
      dialogDescription: '将退出当前账号，并在浏览器中登录其他账号。',
      confirm: '确定',
      toastTitles: ['刷新失败，请稍后重试', '版本配置不一致'],
      toastDescriptions: [zh.toastDescriptions[0]],
    });
    assert.match(zh.toastDescriptions[0], /A.*B/);

    // The switcher sits under the modal's scrim, so it is pressed from the page;
    // its own handler runs exactly as for a pointer.
    await s.eval(`(document.querySelector('[data-hb-locale-switcher] [data-locale="en"]').click(), true)`);
    await s.waitFor(`document.querySelector('[data-hb-dialog-confirm]').textContent.trim() === 'OK'`, 2000);
    const en = await s.eval(texts);
    assert.deepEqual(en, {
      dialogTitle: 'Switch account',
      dialogDescription: 'You will be signed out, and the browser opens to sign in with another account.',
      confirm: 'OK',
      toastTitles: ['Refresh failed. Please try again.', 'Edition mismatch'],
      toastDescriptions: ['This client is “A” but the connected API reports “B”. Please check the deployment configuration.'],
    });
    await s.screenshot('ui-kit-en');
    assert.equal(await s.eval(`localStorage.getItem('hb.locale')`), 'en');

    // Both close: the dialog by its button, the error toast by its own close button.
    await s.click('[data-hb-dialog-cancel]');
    await s.waitFor(`document.querySelector('.hb-dialog-panel') === null`, 5000);
    // On a slow machine the first error toast may have timed out by now: show a fresh one to close.
    await s.eval(`(__harbelleKitProbe.toast({ title: 'common.refreshFailed', status: 'error' }), true)`);
    await s.waitFor(`document.querySelector('[data-hb-toast="error"] [data-hb-toast-close]') !== null`, 5000);
    await s.click('[data-hb-toast="error"]:last-of-type [data-hb-toast-close]');
    await s.waitFor(`document.querySelectorAll('[data-hb-toast="error"]').length === 0`, 10000);
    await s.screenshot('ui-kit-closed');
  } finally {
    await s.stop();
  }
});
