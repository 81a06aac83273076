// A private X screen for tests that move the real pointer, press keys in
// native dialogs, need the keyboard focus or read the clipboard: tests running
// beside them on the shared screen stay apart.
import { spawn, spawnSync } from 'node:child_process';
import { after, afterEach, beforeEach } from 'node:test';
import { until } from './wait.mjs';

// Starts a screen and answers {display, stop} once it takes clients. Xvfb
// picks a free display itself and names it when it is ready; it never resets
// (a reset when the last program leaves can stop it answering new ones). With
// `windowManager` a real one manages the screen, for tests that need
// iconify, the taskbar state or the active window of a desktop.
export async function startScreen({ windowManager = false } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended (${code}) before it took clients`)));
  });
  const display = `:${number}`;
  const children = [xvfb];
  const stop = () => { for (const c of children.reverse()) c.kill(); };
  if (windowManager) {
    children.push(spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' }));
    await until(() => /window id/.test(spawnSync('xprop', ['-display', display, '-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout),
      { what: `a window manager on ${display}` }).catch((e) => { stop(); throw e; });
  }
  return { display, stop };
}

// The whole test file runs on a screen of its own: sets DISPLAY for the
// program and its helpers.
export async function useOwnScreen(options) {
  const screen = await startScreen(options);
  process.env.DISPLAY = screen.display;
  after(() => screen.stop());
  return screen;
}

// Every test of the file on a fresh screen of its own: the pointer's place,
// the keyboard focus and the windows one test leaves never reach the next.
export function useOwnScreenForEachTest(options) {
  let screen;
  beforeEach(async () => {
    screen = await startScreen(options);
    process.env.DISPLAY = screen.display;
  });
  afterEach(() => screen?.stop());
}
