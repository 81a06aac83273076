// The preview dialog in the real program against the development service:
// every kind of file opens in its viewer (a screenshot of each), pages through
// the folder, refuses a decompression bomb from its header, keeps Markdown
// script out, lists a zip of 100,000 entries, and generates image and video
// previews from a downloaded copy. The developer build's preview probe opens
// the dialog before the files page wires it up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { admin } from './support/devservice.mjs';
import { Session, tempHome, repoRoot, artifacts } from './support/driver.mjs';
import { docx, pdf, png, pngBomb, wav, zip, zip64Field, zipParts } from './support/previewFixtures.mjs';
import { processes, descendsFrom, isPageProcess, rssKiB } from './support/procfs.mjs';
import { useOwnScreen } from './support/ownScreen.mjs';
import { signedInForPreviews } from './support/storedSession.mjs';

const xlsx = await import(`${repoRoot}/web/node_modules/@e965/xlsx/xlsx.mjs`);
// The display captures take the screen's middle: only this file's window may be there.
await useOwnScreen();

const NONE = { v: 1, status: 'none' };

function workbook() {
  const rows = [['Scene', 'Take', 'Duration (s)', 'Notes']];
  for (let i = 1; i <= 40; i++) rows.push([`S${String(i).padStart(2, '0')}`, (i % 5) + 1, 12.5 * i, i % 3 ? 'ok' : '重拍']);
  rows.push([], ['Total: 40 shots']);
  const book = xlsx.utils.book_new();
  const sheet = xlsx.utils.aoa_to_sheet(rows);
  sheet['!merges'] = [{ s: { r: 42, c: 0 }, e: { r: 42, c: 3 } }];
  xlsx.utils.book_append_sheet(book, sheet, 'Shots');
  xlsx.utils.book_append_sheet(book, xlsx.utils.aoa_to_sheet([['a', 1]]), 'Second');
  return Buffer.from(xlsx.write(book, { type: 'buffer', bookType: 'xlsx' }));
}

// The workbook again, its sheet's headers carrying a ZIP64 field that declares
// 1 GiB though the 32-bit sizes are not saturated: the spreadsheet reader
// sizes its output from it (over 2 GiB in the page before the zip check
// refused such archives).
function zip64Workbook() {
  const gib = (name) => (name.endsWith('sheet1.xml') ? zip64Field(1n << 30n) : undefined);
  return zip(zipParts(xlsx.CFB.read(workbook(), { type: 'buffer' })).map(({ name, data }) => ({ name, data, deflate: true, localExtra: gib(name), centralExtra: gib(name) })));
}

function gradientPng() {
  return png(480, 300, { pixels: (x, y) => ((x % 3 === 0 ? x / 6 : x % 3 === 1 ? y : 255 - y) & 255) });
}

const MARKDOWN = `# Shooting notes

Some **bold** text, a [link to the service](https://example.com/docs) and code:

\`\`\`ts
const take: number = 3
\`\`\`

<script>window.parent.__markdownScriptRan = true; document.title = 'ran'</script>
<img src="x" onerror="window.parent.__markdownScriptRan = true">
<form action="https://example.com"><input name="q"></form>
`;

const CODE = `// A small TypeScript module
export function clipLength(duration: number): number {
  return Math.min(duration, 6) // seconds
}
`;

// Files of the test folder, in the order the service lists them (by name).
function samples(bomb, video) {
  return [
    { name: 'a-photo.png', bytes: gradientPng(), mimeType: 'image/png', preview: NONE },
    { name: 'b-clip.mp4', bytes: video, mimeType: 'video/mp4', preview: NONE },
    { name: 'c-tone.wav', bytes: wav(2), mimeType: 'audio/wav' },
    { name: 'd-script.pdf', bytes: pdf(3), mimeType: 'application/pdf' },
    { name: 'e-report.docx', bytes: docx(['Production report', 'Day 12: all scenes shot.', '第十二天：全部完成。']), mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document' },
    { name: 'f-shots.xlsx', bytes: workbook(), mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' },
    { name: 'g-list.csv', bytes: Buffer.from('\uFEFFname,frames\nopening,1440\nending,960\n'), mimeType: 'text/csv' },
    { name: 'h-main.ts', bytes: Buffer.from(CODE), mimeType: 'text/plain' },
    { name: 'i-notes.md', bytes: Buffer.from(MARKDOWN), mimeType: 'text/markdown' },
    // 你好，世界 in GB18030
    { name: 'j-legacy.txt', bytes: Buffer.from([0xc4, 0xe3, 0xba, 0xc3, 0xa3, 0xac, 0xca, 0xc0, 0xbd, 0xe7]), mimeType: 'text/plain' },
    { name: 'k-bomb.png', bytes: bomb, mimeType: 'image/png', preview: NONE },
    {
      name: 'l-many.zip',
      bytes: zip(Array.from({ length: 100000 }, (_, i) => ({ name: `reel-${i % 40}/frame-${String(i).padStart(6, '0')}.dpx` })).concat([{ name: 'README.txt', data: Buffer.from('hi') }])),
      mimeType: 'application/zip',
    },
    { name: 'm-zip64.xlsx', bytes: zip64Workbook(), mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' },
  ];
}

// Resident memory of the program's web process, in MiB.
function webProcessRss(rootPid) {
  const table = processes();
  return table.filter((p) => isPageProcess(p) && descendsFrom(table, p.pid, rootPid)).map((p) => rssKiB(p.pid) / 1024);
}

const probe = 'window.__harbellePreviewProbe';

// The display as shown: the web view's own snapshot leaves out composited
// layers (video, canvases, transformed images).
// The window is 1280 x 720, centred on the 1920 x 1080 screen.
async function screenshot(s, name) {
  await s.settle();
  await s.screenshot(name);
  execFileSync('import', ['-window', 'root', '-crop', '1280x720+320+180', '+repage', join(artifacts, `${name}-display.png`)]);
}

test('every kind previews in the dialog; bombs and scripts are refused; previews are generated', { timeout: 420000 }, async () => {
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  const s = await Session.start({ env: tempHome() });
  try {
    await signedInForPreviews(s, session);

    // The page encodes its own H.264 sample: no encoder is needed on the test machine.
    const made = await s.run(`done(await ${probe}.makeTestVideo(4, 640, 360))`);
    assert.equal(typeof made, 'string', JSON.stringify(made));
    const video = Buffer.from(made, 'base64');
    const files = samples(await pngBomb(20000), video);
    for (const f of files) {
      await admin('POST', `/__dev/users/${user.id}/files`, { name: f.name, contentBase64: f.bytes.toString('base64'), mimeType: f.mimeType, preview: f.preview });
    }

    const open = async (name) => {
      const r = await s.run(`done(await ${probe}.open(null, ${JSON.stringify(name)}))`);
      assert.equal(r, files.length, JSON.stringify(r));
      await s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${JSON.stringify(name)}`);
    };
    const settled = `document.querySelector('[data-hb-preview-loading]') === null`;
    const failure = `document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null`;

    // Image, then paging forward by key and back by button.
    await open('a-photo.png');
    await s.waitFor(`(() => { const i = document.querySelector('[data-hb-image-viewer] img'); return i && i.complete && i.naturalWidth === 480 })()`, 15000);
    assert.match(await s.eval(`document.querySelector('[data-hb-preview-counter]').textContent.trim()`), new RegExp(`^\\d+ / ${files.length}$`));
    await screenshot(s, 'preview-image');
    await s.eval(`(window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft' })), true)`);
    await s.waitFor(`document.querySelector('[data-hb-preview-name]').textContent.trim() !== 'a-photo.png'`);
    await s.eval(`(document.querySelector('[data-hb-preview-next]').click(), true)`);
    await s.waitFor(`document.querySelector('[data-hb-preview-name]').textContent.trim() === 'a-photo.png'`);

    // Video in the player, audio in a plain element.
    await open('b-clip.mp4');
    await s.waitFor(`(() => { const v = document.querySelector('[data-hb-video-player] video'); return v && v.readyState >= 1 && Math.abs(v.duration - 4) < 0.2 })()`, 20000);
    await s.waitFor(`document.querySelector('[data-hb-video-player] video').currentTime > 0.3`, 10000);
    await s.eval(`(document.querySelector('[data-hb-player-loop]').click(), true)`);
    assert.equal(await s.eval(`document.querySelector('[data-hb-video-player] video').loop`), true);
    await screenshot(s, 'preview-video');
    await open('c-tone.wav');
    await s.waitFor(`document.querySelector('[data-hb-audio]')?.readyState >= 1`, 15000);
    await screenshot(s, 'preview-audio');

    // PDF read by ranges; the Chinese page needs the character map from our own assets.
    await s.eval(`(() => { const f = window.fetch; window.__fetched = []; window.fetch = (u, ...rest) => (window.__fetched.push(String(u)), f(u, ...rest)); return true })()`);
    await open('d-script.pdf');
    // Only the pages near the view have elements; the toolbar counts them all.
    await s.waitFor(`document.querySelector('[data-hb-pdf] canvas[data-page="0"]') !== null && document.querySelector('[data-hb-pdf-zoom]')?.parentElement.textContent.includes('4 pages') && ${settled}`, 20000);
    for (let i = 0; i < 5; i++) await s.eval(`(document.querySelector('[data-hb-pdf-zoom]').previousElementSibling.click(), true)`);
    await s.waitFor(`document.querySelector('[data-hb-pdf-zoom]').textContent.trim() === '65%'`);
    await s.waitFor(`(() => { const c = document.querySelector('[data-hb-pdf] canvas'); return c.width > 0 && [...c.getContext('2d').getImageData(0, 0, c.width, c.height / 4).data].some((v, i) => i % 4 !== 3 && v < 128) })()`, 20000);
    await screenshot(s, 'preview-pdf');
    await s.eval(`(() => { const view = document.querySelector('[data-hb-pdf]'); view.scrollTop = view.scrollHeight; return true })()`);
    await s.waitFor(`(() => { const c = document.querySelector('[data-hb-pdf] canvas[data-page="3"]'); return c !== null && c.width > 0 && [...c.getContext('2d').getImageData(0, 0, c.width, c.height / 3).data].some((v, i) => i % 4 !== 3 && v < 128) })()`, 20000);
    await s.waitFor(`window.__fetched.some((u) => u.endsWith('/assets/pdfjs/cmaps/UniGB-UCS2-H.bcmap'))`, 10000);
    assert.equal(await s.eval(failure), null);
    await screenshot(s, 'preview-pdf-chinese-page');
    // Zoomed in past the view's width, a page can be scrolled to both of its edges.
    const zoomIn = `document.querySelector('[data-hb-pdf-zoom]').nextElementSibling`;
    const wide = `document.querySelector('[data-hb-pdf] canvas').getBoundingClientRect().width > document.querySelector('[data-hb-pdf]').clientWidth + 100`;
    for (let i = 0; i < 15 && !(await s.eval(wide)); i++) await s.eval(`(${zoomIn}.click(), true)`);
    assert.equal(await s.eval(wide), true, await s.eval(`document.querySelector('[data-hb-pdf-zoom]').textContent`));
    const reach = await s.eval(`(() => {
      const view = document.querySelector('[data-hb-pdf]');
      const page = view.querySelector('canvas');
      const left = () => view.getBoundingClientRect().left;
      view.scrollLeft = 0;
      const before = page.getBoundingClientRect().left - left();
      view.scrollLeft = view.scrollWidth;
      const after = left() + view.clientWidth - page.getBoundingClientRect().right;
      return { before, after };
    })()`);
    assert.ok(reach.before >= 0 && reach.after >= 0, `page edges out of reach: ${JSON.stringify(reach)}`);
    // Back at the top left, the first page renders at the new scale.
    await s.eval(`(() => { const view = document.querySelector('[data-hb-pdf]'); view.scrollLeft = 0; view.scrollTop = 0; return true })()`);
    await s.waitFor(`(() => { const c = document.querySelector('[data-hb-pdf] canvas'); return c.width > c.getBoundingClientRect().width * 0.9 && [...c.getContext('2d').getImageData(0, 0, c.width, c.height / 4).data].some((v, i) => i % 4 !== 3 && v < 128) })()`, 20000);
    await screenshot(s, 'preview-pdf-zoomed');

    // Word document and spreadsheets.
    const frameHas = (text) => `document.querySelector('[data-hb-preview-frame]')?.getAttribute('srcdoc')?.includes(${JSON.stringify(text)}) === true`;
    await open('e-report.docx');
    await s.waitFor(`${frameHas('Production report')} && ${settled}`, 20000);
    assert.ok(await s.eval(frameHas('第十二天：全部完成。')));
    await screenshot(s, 'preview-docx');
    await open('f-shots.xlsx');
    const cellAt = (r, c) => `document.querySelector('[data-hb-sheet] [data-hb-cell][data-r="${r}"][data-c="${c}"]')`;
    await s.waitFor(`${cellAt(0, 0)}?.textContent.trim() === 'Scene'`, 20000);
    await screenshot(s, 'preview-xlsx');
    // Only the rows in view are made: the last one (merged over the four columns) comes with scrolling.
    await s.eval(`(() => { const grid = document.querySelector('[data-hb-sheet-grid]'); grid.scrollTop = grid.scrollHeight; return true; })()`);
    await s.waitFor(`${cellAt(42, 0)}?.textContent.trim() === 'Total: 40 shots'`, 20000);
    assert.equal(
      await s.eval(`parseFloat(${cellAt(42, 0)}.style.width) === [...document.querySelectorAll('[data-hb-sheet] [data-hb-column]')].slice(0, 4).reduce((sum, label) => sum + parseFloat(label.style.width), 0)`),
      true,
    );
    await open('g-list.csv');
    await s.waitFor(`${cellAt(0, 0)}?.textContent.trim() === 'name'`, 15000);
    await screenshot(s, 'preview-csv');

    // Text: code highlighted, GB18030 decoded, Markdown without its script.
    await open('h-main.ts');
    await s.waitFor(`${frameHas('<span class="hljs-keyword">export</span>')}`, 15000);
    await screenshot(s, 'preview-code');
    await open('j-legacy.txt');
    await s.waitFor(frameHas('你好，世界'), 15000);
    await open('i-notes.md');
    await s.waitFor(`${frameHas('<h1>Shooting notes</h1>')}`, 15000);
    const doc = await s.eval(`document.querySelector('[data-hb-preview-frame]').getAttribute('srcdoc')`);
    assert.doesNotMatch(doc.split('</head>')[1], /<script|onerror|<form|<input/i);
    assert.match(doc, /<a href="https:\/\/example.com\/docs">link to the service<\/a>/);
    assert.match(doc, /<base target="_blank">/);
    assert.equal(await s.eval(`document.querySelector('[data-hb-preview-frame]').getAttribute('sandbox')`), 'allow-popups allow-popups-to-escape-sandbox');
    // Load the frame once more and look when it has loaded: no script of the note ran.
    const scriptRan = await s.run(`const f = document.querySelector('[data-hb-preview-frame]');
      return await new Promise((resolve) => {
        f.addEventListener('load', () => resolve(window.__markdownScriptRan !== undefined), { once: true });
        f.srcdoc = f.getAttribute('srcdoc');
      });`);
    assert.equal(scriptRan, false);
    await screenshot(s, 'preview-markdown');

    // A 48 KB PNG of 20000 x 20000 pixels: refused from its header, nothing decoded.
    // Decoding it would take over 3 GB in the web process.
    const driverPid = s.driver.pid;
    const before = Math.max(...webProcessRss(driverPid));
    await open('k-bomb.png');
    await s.waitFor(`${failure} === 'too-large'`, 15000);
    // Two painted frames after the refusal: a picture in the page would be decoded by now.
    await s.run(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;`);
    const after = Math.max(...webProcessRss(driverPid));
    assert.ok(after - before < 100, `web process RSS ${before} -> ${after} MiB`);
    await screenshot(s, 'preview-bomb-refused');

    // The workbook whose ZIP64 field declares 1 GiB: refused as unsupported
    // before the reader sees it; the page grows little and keeps answering.
    const rssBefore = Math.max(...webProcessRss(driverPid));
    let rssPeak = rssBefore;
    const sampler = setInterval(() => {
      try { rssPeak = Math.max(rssPeak, ...webProcessRss(driverPid)); } catch { /* a process ended meanwhile */ }
    }, 20);
    try {
      await open('m-zip64.xlsx');
      await s.waitFor(`${failure} === 'unsupported'`, 20000);
      assert.equal(await s.run(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 'answering';`), 'answering');
    } finally {
      clearInterval(sampler);
    }
    rssPeak = Math.max(rssPeak, ...webProcessRss(driverPid));
    assert.ok(rssPeak - rssBefore < 200, `web process RSS ${rssBefore} -> peak ${rssPeak} MiB`);

    // 100,000 entries: the root lists the 40 reels and the readme, rows stay few.
    await open('l-many.zip');
    await s.waitFor(`document.querySelectorAll('[data-hb-archive-row]').length > 0`, 30000);
    assert.equal(await s.eval(`document.querySelector('[data-hb-archive-summary]').textContent.trim()`), '100001 files · 2 B uncompressed');
    assert.ok((await s.eval(`document.querySelectorAll('[data-hb-archive-row]').length`)) <= 41);
    assert.match(await s.eval(`document.querySelector('[data-hb-archive-row]').textContent`), /reel-0\s*2500 items/);
    await s.eval(`(document.querySelector('[data-hb-archive-row]').click(), true)`);
    await s.waitFor(`document.querySelector('[data-hb-archive-row]')?.textContent.includes('frame-000000.dpx')`);
    assert.ok((await s.eval(`document.querySelectorAll('[data-hb-archive-row]').length`)) < 100);
    await screenshot(s, 'preview-archive');
    await s.eval(`(document.querySelector('[data-hb-preview-close]').click(), true)`);
    await s.waitFor(`document.querySelector('[data-hb-preview-dialog]') === null`);

    // Generation from a downloaded copy: image thumbnail and preview; video poster, strip and clip.
    const image = await s.run(`done(await ${probe}.regenerate(null, 'a-photo.png'))`);
    assert.equal(image.answer, 'done', JSON.stringify(image));
    assert.equal(image.preview.status, 'ready', JSON.stringify(image));
    assert.deepEqual([image.preview.list.width, image.preview.list.height, image.preview.preview.width, image.preview.preview.height], [96, 96, 400, 250]);
    const clip = await s.run(`done(await ${probe}.regenerate(null, 'b-clip.mp4'))`);
    assert.equal(clip.preview?.status, 'ready', JSON.stringify(clip));
    const v = clip.preview.video;
    assert.deepEqual([v.poster.width, v.poster.height, v.clip.width, v.clip.height, v.clip.durationMs], [640, 360, 480, 270, 4000]);
    assert.equal(v.sprite.columns, 8);
    const played = await s.run(`done(await new Promise((ok) => {
      const el = document.createElement('video');
      el.muted = true;
      el.onloadedmetadata = () => ok({ duration: el.duration, width: el.videoWidth });
      el.onerror = () => ok('error');
      el.src = ${JSON.stringify(v.clip.url)};
    }))`);
    assert.equal(played.width, 480, JSON.stringify(played));
    assert.ok(Math.abs(played.duration - 4) < 0.1, JSON.stringify(played));
    const bombAnswer = await s.run(`done(await ${probe}.regenerate(null, 'k-bomb.png').catch((e) => ({ error: e.message })))`);
    assert.match(bombAnswer.error ?? '', /源图无法解码生成预览/);
    assert.ok(Math.max(...webProcessRss(driverPid)) - before < 300);
    // With the new records the player gets its poster and scrub strip.
    await open('b-clip.mp4');
    await s.waitFor(`document.querySelector('[data-hb-video-player] video')?.getAttribute('poster')?.startsWith('https://')`, 10000);
    // Pointing at 60% of the time range shows the strip's cell of that moment:
    // a picture from the sprite, centred on the pointer, standing above the
    // time range inside the video box.
    await s.waitFor(`document.querySelector('[data-hb-video-player] video').duration > 0`, 10000);
    const spriteSize = await s.run(`done(await new Promise((ok) => {
      const img = new Image();
      img.onload = () => ok(img.naturalWidth + 'x' + img.naturalHeight);
      img.onerror = () => ok('error');
      img.src = ${JSON.stringify(v.sprite.url)};
    }))`);
    assert.equal(spriteSize, '1280x90');
    const scrubAt60 = async () => {
      await s.eval(`(document.querySelector('[data-hb-player-range]').dispatchEvent(new PointerEvent('pointerleave')), true)`);
      await s.waitFor(`document.querySelector('[data-hb-scrub-thumb]') === null`, 5000);
      const x = await s.eval(`(() => {
        const range = document.querySelector('[data-hb-player-range]');
        const box = range.getBoundingClientRect();
        const x = box.left + box.width * 0.6;
        range.dispatchEvent(new PointerEvent('pointermove', { clientX: x, clientY: box.top + 2, bubbles: true }));
        return x;
      })()`);
      await s.waitFor(`document.querySelector('[data-hb-scrub-thumb]') !== null`, 5000);
      const thumb = await s.eval(`(() => {
        const t = document.querySelector('[data-hb-scrub-thumb]');
        const cell = t.firstElementChild;
        const picture = cell.getBoundingClientRect();
        const range = document.querySelector('[data-hb-player-range]').getBoundingClientRect();
        const video = document.querySelector('[data-hb-video-player] video').getBoundingClientRect();
        return {
          label: t.textContent.trim(),
          position: cell.style.backgroundPosition,
          image: cell.style.backgroundImage,
          size: [picture.width, picture.height],
          centreOffset: Math.abs(picture.left + picture.width / 2 - ${x}),
          aboveRange: range.top - t.getBoundingClientRect().bottom,
          belowVideoTop: picture.top - video.top,
        };
      })()`);
      assert.ok(thumb, 'no scrub thumbnail');
      assert.deepEqual([thumb.label, thumb.position, thumb.size], ['0:02', '-640px 0px', [160, 90]], JSON.stringify(thumb));
      assert.ok(thumb.image.includes(v.sprite.url), thumb.image);
      assert.ok(thumb.centreOffset < 1, JSON.stringify(thumb));
      assert.ok(thumb.aboveRange > 0 && thumb.belowVideoTop >= 0, JSON.stringify(thumb));
    };
    // 8 frames over 4 s at 0.25, 0.75, ... s: 2.4 s falls on the fifth (2.25 s).
    await scrubAt60();
    // A narrow player letterboxes the video above and below: the thumbnail
    // still stands on the video box, not on the player's bottom edge.
    await s.eval(`(document.querySelector('[data-hb-video-player]').style.width = '480px', true)`);
    await s.waitFor(`(() => {
      const player = document.querySelector('[data-hb-video-player]').getBoundingClientRect();
      const video = document.querySelector('[data-hb-video-player] video').getBoundingClientRect();
      return video.width === 480 && player.bottom - video.bottom > 100;
    })()`, 5000);
    await scrubAt60();
    await screenshot(s, 'preview-video-with-poster');
  } finally {
    await s.stop();
  }
});
