// The machine's processes as /proc shows them: finding the program a session
// started, its page processes, and whether a process still runs.
import { readFileSync, readdirSync, readlinkSync, realpathSync } from 'node:fs';
import { binary } from './driver.mjs';

// One process's stat line. The name sits in brackets and may itself hold
// spaces or brackets, so the fields are counted from the last ')'.
export function processStat(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return {
    pid: Number(pid), name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')),
    state: rest[0], ppid: Number(rest[1]), cpuTicks: Number(rest[11]) + Number(rest[12]),
  };
}

export function processes() {
  const list = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      list.push(processStat(entry));
    } catch { /* gone meanwhile */ }
  }
  return list;
}

// Whether `pid` sits anywhere below `ancestor` in a table from processes().
export function descendsFrom(table, pid, ancestor) {
  const parents = new Map(table.map((p) => [p.pid, p.ppid]));
  for (let p = parents.get(pid); p; p = parents.get(p)) if (p === ancestor) return true;
  return false;
}

// The kernel cuts process names to 15 characters.
export const isPageProcess = (p) => p.name.startsWith('WebKitWebProces');

// False once the process ended, also while it waits for its parent to reap it.
export function running(pid) {
  try {
    return processStat(pid).state !== 'Z';
  } catch {
    return false;
  }
}

// The harbelle process that WebKitWebDriver started for a session.
export function programPid(session) {
  const program = realpathSync(binary);
  for (const p of processes()) {
    if (p.ppid !== session.driver.pid) continue;
    try {
      if (readlinkSync(`/proc/${p.pid}/exe`) === program) return p.pid;
    } catch { /* gone meanwhile */ }
  }
  return undefined;
}

// Resident memory in KiB; throws for a process that is gone.
export function rssKiB(pid) {
  const found = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  if (!found) throw new Error(`process ${pid} has no resident memory`);
  return Number(found[1]);
}

// Whether process `pid` holds `path` open.
export function holdsOpen(pid, path) {
  try {
    return readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try { return readlinkSync(`/proc/${pid}/fd/${fd}`) === path; } catch { return false; }
    });
  } catch {
    return false;
  }
}
