// A private session bus with a status-notifier tray host and a notification
// service on it, as the program meets them on a desktop. Helpers speak JSON
// lines on stdout; the tray host reports the item that registers (id, title,
// tooltip, icon sizes, menu entries) and clicks, activates or middle-clicks it
// on request.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const trayHost = `
import sys, json, dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
W = 'org.kde.StatusNotifierWatcher'
menu = None
item = None

def out(obj):
    print(json.dumps(obj, ensure_ascii=False), flush=True)

def report(name, path, tries=150):
    # The item may register before its menu is on the bus: ask again shortly.
    global menu, item
    try:
        item = bus.get_object(name, path)
        props = item.GetAll('org.kde.StatusNotifierItem', dbus_interface=dbus.PROPERTIES_IFACE)
        menu = bus.get_object(name, props['Menu'])
        _, (_, _, children) = menu.GetLayout(0, -1, [], dbus_interface='com.canonical.dbusmenu')
        entries = [{'id': int(c[0]), 'label': str(c[1].get('label', '')), 'icon': len(c[1].get('icon-data', b''))} for c in children]
        if not entries:
            raise RuntimeError('menu without entries')
        out({'item': str(props['Id']), 'title': str(props.get('Title', '')), 'tooltip': str(props['ToolTip'][2]),
             'icons': [int(w) for (w, h, data) in props['IconPixmap'] if len(data) == w * h * 4], 'entries': entries})
    except Exception as error:
        if tries > 0:
            GLib.timeout_add(200, report, name, path, tries - 1)
        else:
            out({'error': str(error)})
    return False

class Watcher(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, '/StatusNotifierWatcher')
        self.items = []
    @dbus.service.method(W, in_signature='s', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        name, path = (sender, service) if service.startswith('/') else (service, '/StatusNotifierItem')
        self.items.append(name + path)
        self.StatusNotifierItemRegistered(name + path)
        GLib.idle_add(report, name, path)
    @dbus.service.method(W, in_signature='s')
    def RegisterStatusNotifierHost(self, service):
        pass
    @dbus.service.signal(W, signature='s')
    def StatusNotifierItemRegistered(self, item):
        pass
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        return {'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s'),
                'IsStatusNotifierHostRegistered': True, 'ProtocolVersion': dbus.Int32(0)}

def on_command(source, condition):
    line = sys.stdin.readline().split()
    if not line:
        loop.quit()
        return False
    if line[0] == 'click':
        menu.Event(dbus.Int32(int(line[1])), 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface='com.canonical.dbusmenu', ignore_reply=True)
    elif line[0] in ('activate', 'secondary'):
        # Says when the item answered, that is once it handled the call.
        method = item.Activate if line[0] == 'activate' else item.SecondaryActivate
        method(dbus.Int32(0), dbus.Int32(0), dbus_interface='org.kde.StatusNotifierItem',
               reply_handler=lambda *a, cmd=line[0]: out({'answered': cmd}),
               error_handler=lambda e, cmd=line[0]: out({'answered': cmd, 'error': str(e)}))
    return True

watcher = Watcher()
name = dbus.service.BusName(W, bus)
GLib.io_add_watch(sys.stdin, GLib.IO_IN, on_command)
out({'ready': True})
loop = GLib.MainLoop()
loop.run()
`;

const notificationService = `
import json, dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
N = 'org.freedesktop.Notifications'
class Service(dbus.service.Object):
    @dbus.service.method(N, out_signature='ssss')
    def GetServerInformation(self):
        return ('test-notifications', 'harbelle-tests', '1.0', '1.2')
    @dbus.service.method(N, out_signature='as')
    def GetCapabilities(self):
        return ['body']
    @dbus.service.method(N, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        print(json.dumps({'app': str(app), 'summary': str(summary), 'body': str(body)}, ensure_ascii=False), flush=True)
        return 1
    @dbus.service.method(N, in_signature='u')
    def CloseNotification(self, id):
        pass
service = Service(bus, '/org/freedesktop/Notifications')
name = dbus.service.BusName(N, bus)
print(json.dumps({'ready': True}), flush=True)
GLib.MainLoop().run()
`;

function lines(stream, onLine) {
  let buffer = '';
  stream.on('data', (d) => {
    buffer += d;
    let i;
    while ((i = buffer.indexOf('\n')) >= 0) {
      onLine(buffer.slice(0, i));
      buffer = buffer.slice(i + 1);
    }
  });
}

// A session bus of the test's own that starts no services, so nothing outlives the test.
export async function privateBus(env) {
  const config = join(env.HOME, 'bus.conf');
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${env.HOME}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>`);
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address'], { stdio: ['ignore', 'pipe', 'ignore'] });
  bus.address = await new Promise((resolve) => lines(bus.stdout, resolve));
  return bus;
}

// Runs a Python helper on the bus; its stdout lines are JSON messages.
function busHelper(env, address, name, source) {
  const script = join(env.HOME, name);
  writeFileSync(script, source);
  const child = spawn('/usr/bin/python3', [script], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['pipe', 'pipe', 'inherit'] });
  const messages = [];
  const waiters = [];
  lines(child.stdout, (line) => { messages.push(JSON.parse(line)); waiters.splice(0).forEach((w) => w()); });
  child.messages = messages;
  child.next = async (pred, ms = 30000) => {
    const end = Date.now() + ms;
    for (;;) {
      const found = messages.find(pred);
      if (found) return found;
      if (Date.now() > end) throw new Error(`${name} was silent`);
      await new Promise((resolve) => { waiters.push(resolve); setTimeout(resolve, 200); });
    }
  };
  return child;
}

// The tray host alone, on the bus at `address` (it may start after the program).
export function startTrayHost(env, address) {
  return busHelper(env, address, 'tray_host.py', trayHost);
}

export function startNotificationService(env, address) {
  return busHelper(env, address, 'notifications.py', notificationService);
}

// Starts the bus with both helpers; `env` gains DBUS_SESSION_BUS_ADDRESS. stop() ends them all.
export async function desktopBus(env) {
  const bus = await privateBus(env);
  const tray = startTrayHost(env, bus.address);
  const notifications = startNotificationService(env, bus.address);
  await tray.next((m) => m.ready);
  await notifications.next((m) => m.ready);
  env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  return {
    tray,
    notifications,
    // Clicks the tray menu entry whose label contains `text`.
    async clickTray(text) {
      const item = await tray.next((m) => m.item);
      const entry = item.entries.find((e) => e.label.includes(text));
      tray.stdin.write(`click ${entry.id}\n`);
    },
    stop() {
      for (const child of [notifications, tray, bus]) child.kill();
    },
  };
}
