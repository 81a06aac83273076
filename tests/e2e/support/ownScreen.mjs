// A private X screen for a test file that moves the real pointer, presses keys
// in native dialogs or reads the clipboard: tests running beside it on the
// shared screen stay apart. Sets DISPLAY for the program and its helpers.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { after } from 'node:test';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function useOwnScreen() {
  for (let n = 150 + Math.floor(Math.random() * 300); ; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    for (const end = Date.now() + 5000; !existsSync(`/tmp/.X11-unix/X${n}`) && Date.now() < end; ) await sleep(50);
    if (xvfb.exitCode === null) {
      process.env.DISPLAY = `:${n}`;
      after(() => xvfb.kill());
      return;
    }
  }
}
