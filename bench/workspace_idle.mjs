// The link-quality monitor's cost in an idle signed-in workspace: loopback
// bytes sent and received (the probes plus the page's little background
// traffic), the probe requests the service saw, and the CPU time of the page's
// web process, over an idle spell, also scaled to ten minutes.
// Usage: with the development service and an X display set up as
// scripts/test.sh does for the end-to-end tests (inside a private network
// namespace), run: node bench/workspace_idle.mjs. BENCH_IDLE_S sets the spell
// (default 600 s). BENCH_COMPARE=1 adds a second spell of the same length with
// the connection bar taken off the page (the monitor keeps running), to show
// what the bar's own repaints cost.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Session, tempHome, artifacts } from '../tests/e2e/support/driver.mjs';
import { admin } from '../tests/e2e/support/devservice.mjs';
import { processes, isPageProcess } from '../tests/e2e/support/procfs.mjs';
import { openWithStoredSession } from '../tests/e2e/support/storedSession.mjs';

const idleS = Number(process.env.BENCH_IDLE_S || 600);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function loopbackBytes() {
  const line = readFileSync('/proc/net/dev', 'utf8').split('\n').find((l) => l.trim().startsWith('lo:'));
  const fields = line.split(':')[1].trim().split(/\s+/).map(Number);
  return { received: fields[0], sent: fields[8] };
}

// CPU seconds of the program's web processes (the page) and of the program itself.
function cpuSeconds(driverPid) {
  const all = processes();
  const program = all.find((p) => p.ppid === driverPid && p.name === 'harbelle');
  if (!program) throw new Error('program process not found');
  const web = all.filter((p) => p.ppid === program.pid && isPageProcess(p));
  const ticks = 100;
  return { page: web.reduce((n, p) => n + p.cpuTicks, 0) / ticks, program: program.cpuTicks / ticks };
}

const { session } = await admin('POST', '/__dev/users', { seed: false, nickname: 'Bench' });
const s = await Session.start({ env: tempHome() });
let result;
try {
  await s.waitFor(`document.querySelector('[data-hb-home]') !== null`, 20000);
  await openWithStoredSession(s, session);
  await s.waitFor(`document.querySelector('[data-hb-connection-bar]')?.dataset.fileLevel === 'good'`, 90000);
  await sleep(2000);

  const { last } = await admin('GET', '/__dev/log?since=999999999');
  const net0 = loopbackBytes();
  const cpu0 = cpuSeconds(s.driver.pid);
  await sleep(idleS * 1000);
  const net1 = loopbackBytes();
  const cpu1 = cpuSeconds(s.driver.pid);
  const { items } = await admin('GET', `/__dev/log?since=${last}`);
  const probes = {};
  for (const e of items) {
    const kind = e.path.startsWith('/objects/__probe__') || e.path.endsWith('__connectivity_probe__') ? `${e.method} ${e.path}` : 'other';
    probes[kind] = (probes[kind] ?? 0) + 1;
  }
  const scale = 600 / idleS;
  const sent = net1.sent - net0.sent;
  const received = net1.received - net0.received;
  let withoutBar;
  if (process.env.BENCH_COMPARE === 'blur') {
    // The bar kept, its backdrop blur off.
    await s.eval(`(document.querySelector('[data-hb-connection-bar]').style.cssText += ';backdrop-filter:none;-webkit-backdrop-filter:none', true)`);
    const c0 = cpuSeconds(s.driver.pid);
    await sleep(idleS * 1000);
    const c1 = cpuSeconds(s.driver.pid);
    withoutBar = { blurOff: true, pageCpuSeconds: +(c1.page - c0.page).toFixed(2) };
  }
  if (process.env.BENCH_COMPARE === '1') {
    await s.eval(`(document.querySelector('[data-hb-connection-bar]').remove(), true)`);
    const c0 = cpuSeconds(s.driver.pid);
    await sleep(idleS * 1000);
    const c1 = cpuSeconds(s.driver.pid);
    withoutBar = { pageCpuSeconds: +(c1.page - c0.page).toFixed(2) };
  }
  result = {
    idleSeconds: idleS,
    withoutBar,
    // On the private loopback both ends count each byte: halves are the program's share.
    loopbackBytes: { sent, received },
    requests: probes,
    cpuSeconds: { page: +(cpu1.page - cpu0.page).toFixed(2), program: +(cpu1.program - cpu0.program).toFixed(2) },
    perTenMinutes: {
      loopbackMiB: +(((sent + received) / 2 / 1048576) * scale).toFixed(2),
      pageCpuSeconds: +((cpu1.page - cpu0.page) * scale).toFixed(2),
    },
  };
} finally {
  await s.stop();
}
mkdirSync(artifacts, { recursive: true });
writeFileSync(join(artifacts, 'bench-workspace-idle.json'), JSON.stringify(result, null, 2));
console.log(JSON.stringify(result, null, 2));
