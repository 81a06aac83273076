// Drops a local file or folder onto the program's window the way a file
// manager does: a small GTK window offers it as text/uri-list and the real
// pointer (xdotool) carries it over. The files page shows its drop overlay
// while the drag is over the window.
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A small window at the screen's corner that drags one path (text/uri-list).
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

// Drags `path` from the drag source onto the window and drops it there;
// `hovering` runs while the drag is over the window.
export async function dropOntoWindow(s, env, path, hovering = async () => {}) {
  const script = join(env.HOME, 'drag_source.py');
  writeFileSync(script, dragSource);
  const source = spawn('/usr/bin/python3', [script, path], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', GSETTINGS_BACKEND: 'memory', ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  try {
    await new Promise((resolve, reject) => {
      source.stdout.on('data', (d) => String(d).includes('ready') && resolve());
      source.on('exit', () => reject(new Error('drag source ended')));
    });
    xdotool('mousemove', '100', '100');
    xdotool('mousedown', '1');
    for (let i = 1; i <= 12; i++) {
      xdotool('mousemove', String(100 + i * 70), String(100 + i * 38));
      await sleep(60);
    }
    await s.waitFor(`document.querySelector('[data-hb-drop-overlay]') !== null`);
    for (let i = 1; i <= 3; i++) {
      xdotool('mousemove', String(940 + i * 10), '556');
      await sleep(60);
    }
    await hovering();
    xdotool('mouseup', '1');
    await s.waitFor(`document.querySelector('[data-hb-drop-overlay]') === null`);
  } finally {
    source.kill();
  }
}

