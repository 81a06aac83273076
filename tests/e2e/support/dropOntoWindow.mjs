// Drags a local file or folder onto the program's window the way a file
// manager does: a small GTK window offers it as text/uri-list and the real
// pointer (xdotool) carries it over. Every step waits for what it causes (the
// source's drag beginning, the page's drag events), never for a time: on a busy
// machine the source or the program may take a while to see the pointer.
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from './wait.mjs';

// A small window at the screen's corner that drags one path (text/uri-list)
// and says when it is mapped, when the drag began and when it ended.
export const dragSource = `
import sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Gdk, GLib
uri = GLib.filename_to_uri(sys.argv[1], None)
win = Gtk.Window(title='drag-source')
win.set_decorated(False)
win.move(0, 0)
win.set_default_size(200, 200)
box = Gtk.EventBox()
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new('text/uri-list', 0, 0)], Gdk.DragAction.COPY)
box.connect('drag-data-get', lambda w, ctx, data, info, t: data.set_uris([uri]))
box.connect('drag-begin', lambda *a: print('begin', flush=True))
box.connect('drag-end', lambda *a: print('end', flush=True))
box.add(Gtk.Label(label='drag me'))
win.add(box)
win.connect('map-event', lambda *a: (print('ready', flush=True), False)[1])
win.show_all()
Gtk.main()
`;

export function xdotool(...args) {
  const r = spawnSync('xdotool', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${r.stderr}`);
}

// The drag source for `path`, mapped; `env` is the program's session environment.
export async function startDragSource(env, path) {
  const script = join(env.HOME, 'drag_source.py');
  writeFileSync(script, dragSource);
  const child = spawn('/usr/bin/python3', [script, path], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', GSETTINGS_BACKEND: 'memory', ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const said = new Set();
  child.stdout.on('data', (d) => String(d).split('\n').filter(Boolean).forEach((line) => said.add(line.trim())));
  let ended = false;
  child.on('exit', () => { ended = true; });
  const heard = (line) => until(() => {
    if (ended) throw new Error(`the drag source ended before "${line}"`);
    return said.has(line);
  }, { what: `the drag source's "${line}"` });
  await heard('ready');

  // Moves the pointer to (x, y) and nudges it there by a pixel until `condition`
  // holds: a drag target only learns of the pointer from its motions.
  async function moveUntil(x, y, condition, what) {
    let n = 0;
    await until(async () => {
      xdotool('mousemove', String(x + (n++ % 2)), String(y));
      return condition();
    }, { what, every: 100 });
  }

  return {
    // Presses the button on the source and moves away until the drag began.
    async grab() {
      xdotool('mousemove', '100', '100');
      xdotool('mousedown', '1');
      let step = 0;
      await until(() => {
        step = Math.min(step + 1, 9);
        xdotool('mousemove', String(100 + step * 10), String(100 + step * 5));
        return said.has('begin');
      }, { what: 'the drag to begin', every: 100 });
    },
    moveUntil,
    // Lets go and waits until the source's drag is over.
    async release() {
      xdotool('mouseup', '1');
      await heard('end');
    },
    stop: () => child.kill(),
  };
}

// Drags `path` from the drag source onto the window and drops it there;
// `hovering` runs while the drag is over the window.
export async function dropOntoWindow(s, env, path, hovering = async () => {}) {
  const source = await startDragSource(env, path);
  try {
    await source.grab();
    await source.moveUntil(950, 556, () => s.eval(`document.querySelector('[data-hb-drop-overlay]') !== null`), 'the drop overlay');
    await hovering();
    await source.release();
    await s.waitFor(`document.querySelector('[data-hb-drop-overlay]') === null`);
  } finally {
    source.stop();
  }
}
