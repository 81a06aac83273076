// The preview's frame as a user reaches it: scripts run in it, keys pressed
// in it with the keyboard focus, and what a copy puts on the screen's clipboard.
import { spawnSync } from 'node:child_process';

// Runs `expression` in the preview's frame (which runs no script of its own).
export async function inFrame(s, expression) {
  const found = await s.request('POST', `/session/${s.id}/element`, { using: 'css selector', value: '[data-hb-preview-frame]' });
  await s.request('POST', `/session/${s.id}/frame`, { id: found });
  try {
    return await s.eval(expression);
  } finally {
    await s.request('POST', `/session/${s.id}/frame`, { id: null });
  }
}

// The text on the screen's clipboard once a copy replaced `before`.
export function clipboardAfter(before) {
  // xclip stays to serve what it set: its output is not waited for.
  spawnSync('xclip', ['-selection', 'clipboard', '-i'], { input: before, stdio: ['pipe', 'ignore', 'ignore'] });
  return async () => {
    let copied = before;
    for (const end = Date.now() + 10000; Date.now() < end && copied === before; await new Promise((r) => setTimeout(r, 100))) {
      copied = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8' }).stdout;
    }
    return copied;
  };
}

// Presses the keys with Ctrl held, in the preview's frame with the keyboard focus.
export async function ctrlKeysInFrame(s, ...chords) {
  await inFrame(s, '(window.focus(), true)');
  const found = await s.request('POST', `/session/${s.id}/element`, { using: 'css selector', value: '[data-hb-preview-frame]' });
  await s.request('POST', `/session/${s.id}/frame`, { id: found });
  try {
    await s.request('POST', `/session/${s.id}/actions`, {
      actions: [{ type: 'key', id: 'keyboard', actions: chords.flatMap((k) => [{ type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: k }, { type: 'keyUp', value: k }, { type: 'keyUp', value: '\uE009' }]) }],
    });
  } finally {
    await s.request('POST', `/session/${s.id}/frame`, { id: null });
  }
}
