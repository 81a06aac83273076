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
