import { loadMs } from './driver.mjs';

// Signs the page in as a program restarting with a stored session: the tokens
// go into the page's storage, the page reloads at the landing page and its boot
// restores them, then `route` opens. Callers wait for what their route shows.
// `storage` sets further keys first; a null value removes the key.
export async function openWithStoredSession(s, session, { storage = {}, route = '#/files' } = {}) {
  const entries = { ...storage, 'hb.access': session.accessToken, 'hb.refresh': session.refreshToken };
  await s.eval(`(Object.entries(${JSON.stringify(entries)}).forEach(([key, value]) =>
      value === null ? localStorage.removeItem(key) : localStorage.setItem(key, value)),
    window.__beforeReload = true, location.hash = '#/', location.reload(), true)`);
  await s.waitFor(`window.__beforeReload === undefined && document.querySelector('[data-hb-home]') !== null`, loadMs);
  await s.eval(`(location.hash = ${JSON.stringify(route)}, true)`);
}

// Signs the page in with a stored session, in English, and waits until the
// preview probe is there again: the preview tests and benchmarks start so.
export async function signedInForPreviews(s, session) {
  const probe = 'window.__harbellePreviewProbe';
  await s.waitFor(`document.readyState === 'complete' && typeof ${probe} === 'object'`, 20000);
  await s.eval(`(localStorage.setItem('hb.access', ${JSON.stringify(session.accessToken)}), localStorage.setItem('hb.refresh', ${JSON.stringify(session.refreshToken)}), localStorage.setItem('hb.locale', 'en'), window.__beforeSignIn = true, location.reload(), true)`);
  await s.waitFor(`window.__beforeSignIn === undefined && document.readyState === 'complete' && typeof ${probe} === 'object'`, 20000);
}
