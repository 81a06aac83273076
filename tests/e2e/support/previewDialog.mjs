// The preview dialog as the end-to-end tests drive it: an account holding the
// test's files, a program signed in to it, and the dialog opened and closed
// through the developer build's preview probe.
import { admin } from './devservice.mjs';
import { Session, tempHome } from './driver.mjs';
import { signedInForPreviews } from './storedSession.mjs';
import { pageMemory, pagePid, resetPeak, watchGaps } from './pageCost.mjs';

export const probe = 'window.__harbellePreviewProbe';

// The frame's document as markup: the document it was given, or, for one laid
// out in slices, what it holds once the slices are done ('' until then).
export const frameMarkup = `((f) => !f ? '' : f.dataset.hbFrameSlices === undefined ? (f.getAttribute('srcdoc') ?? '') : f.dataset.hbFrameSlices === 'laying-out' ? '' : f.contentDocument.documentElement.outerHTML)(document.querySelector('[data-hb-preview-frame]'))`;

// Resolves after the page has painted twice.
export const paint = (s) => s.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');

// A new account holding `entries` ({ name, bytes, mimeType? }) and a program
// signed in to it: runs `body` with the session and the program's page process.
export async function withPreviews(entries, body, mimeType = 'application/octet-stream') {
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  for (const f of entries) {
    await admin('POST', `/__dev/users/${user.id}/files`, { name: f.name, contentBase64: f.bytes.toString('base64'), mimeType: f.mimeType ?? mimeType });
  }
  const s = await Session.start({ env: tempHome() });
  try {
    await signedInForPreviews(s, session);
    await body(s, pagePid(s.driver.pid));
  } finally {
    await s.stop();
  }
}

// Opens `name` in the preview dialog; resolves once the dialog names it.
export async function openPreview(s, name) {
  await s.run(`done(await ${probe}.open(null, ${JSON.stringify(name)}))`);
  await s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${JSON.stringify(name)}`, 30000);
}

export async function closePreview(s) {
  await s.eval(`(document.querySelector('[data-hb-preview-close]').click(), true)`);
  await s.waitFor(`document.querySelector('[data-hb-preview-dialog]') === null`);
}

// In the page: the share of the first PDF page's canvas darker than `below`,
// from `rows` rows across it (reading the whole canvas back at every poll
// would cost the page itself).
export const darkShare = (rows, below) => `(() => {
  const c = document.querySelector('[data-hb-pdf] canvas[data-page="0"]');
  if (!c || c.width === 0) return 0;
  const context = c.getContext('2d');
  let dark = 0;
  for (let row = 0; row < ${rows}; row++) {
    const d = context.getImageData(0, Math.floor(((row + 0.5) * c.height) / ${rows}), c.width, 1).data;
    for (let i = 0; i < d.length; i += 4) if (d[i] < ${below} && d[i + 3] > 200) dark++;
  }
  return dark / (${rows} * c.width);
})()`;

// What `step` costs the page from now on: its peak growth and the longest
// time its thread was held (MiB, ms). Resolves to what `step` did and those figures.
async function costOf(s, pid, step) {
  await paint(s);
  resetPeak(pid);
  const before = pageMemory(pid);
  await s.eval(watchGaps);
  const result = await step();
  await paint(s);
  const after = pageMemory(pid);
  return { result, before: before.rss, peak: after.peak, growth: after.peak - before.rss, gap: await s.eval('window.__gap') };
}

// What `step` costs the page, as costOf; a pause of `bound` ms or more is
// measured once more, after `start` has put the page back as it was before
// the step, and the shorter one is the step's. With no graphics card the
// engine paints through a software GL, and the first large picture or page
// of a session now and then keeps the page's thread waiting on its painter
// threads for over a second (the thread itself busy for a quarter of it);
// the same step again takes tens of milliseconds, while a step that holds
// the thread itself does so every time. The result and growth are the first
// measure's. With no bound it is measured once.
export async function steadyCostOf(s, pid, step, { bound = Infinity, start } = {}) {
  const first = await costOf(s, pid, step);
  if (first.gap < bound) return first;
  await start();
  const again = await costOf(s, pid, step);
  console.log(`held the page's thread ${first.gap.toFixed(0)} ms; measured again: ${again.gap.toFixed(0)} ms`);
  return { ...first, gap: Math.min(first.gap, again.gap) };
}
