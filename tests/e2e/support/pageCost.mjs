// What the page costs while a preview works: its process's memory (now and
// at its peak), and how long its thread is held at once.
import { readFileSync, writeFileSync } from 'node:fs';
import { processes, descendsFrom, isPageProcess } from './procfs.mjs';

// The page process of the program below `rootPid` (the session's driver).
export function pagePid(rootPid) {
  const table = processes();
  return table.find((p) => isPageProcess(p) && descendsFrom(table, p.pid, rootPid)).pid;
}

// Resident memory now and at its peak since the peak was last reset, in MiB.
export function pageMemory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status)[1]);
  return { rss: kib('VmRSS') / 1024, peak: kib('VmHWM') / 1024 };
}

// The peak starts again from now.
export function resetPeak(pid) {
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

// Starts (or restarts) the page's own watch on its thread: `window.__gap` is
// the longest time, from now on, that a 50 ms timer in the page came late.
export const watchGaps = `(() => {
  clearInterval(window.__gapTimer);
  window.__gap = 0;
  let last = performance.now();
  window.__gapTimer = setInterval(() => {
    const now = performance.now();
    window.__gap = Math.max(window.__gap, now - last - 50);
    last = now;
  }, 50);
  return true;
})()`;
