// The work the page process does on its own threads: how much processor
// time they take until they are quiet (a preview's work after its dialog
// closed, say).
import { readdirSync } from 'node:fs';
import { processStat } from './procfs.mjs';

// Threads that draw the window or play its media, whatever a preview does: the
// main thread, the compositor, the software GL rasterisers and GStreamer's
// queues. Software GL keeps them busy for as long as anything moves on screen.
const DRAWING = /^(llvmpipe|.*Compositor|.*queue|.*src|gst|ReceiveQueue)/i;

// The page process's threads other than those that draw, and the processor
// time each has taken, in clock ticks.
function threadTicks(pid) {
  const ticks = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    if (tid === String(pid)) continue;
    try {
      const { name, cpuTicks } = processStat(`${pid}/task/${tid}`);
      if (!DRAWING.test(name)) ticks.set(tid, cpuTicks);
    } catch {
      // ended meanwhile
    }
  }
  return ticks;
}

// Processor time (clock ticks) those threads take from now until they are all
// quiet: no thread takes a tick between two looks a tenth of a second apart.
// A preview's workers (pdf.js's, the markup worker) are among them.
export async function ticksUntilQuiet(pid, most = 120000) {
  const start = threadTicks(pid);
  let last = start;
  const end = Date.now() + most;
  for (;;) {
    await new Promise((r) => setTimeout(r, 100));
    const now = threadTicks(pid);
    const busy = [...now].some(([tid, ticks]) => ticks > (last.get(tid) ?? 0));
    last = now;
    if (!busy || Date.now() > end) break;
  }
  let spent = 0;
  for (const [tid, ticks] of last) spent += ticks - (start.get(tid) ?? 0);
  return spent;
}
