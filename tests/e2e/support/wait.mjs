import { stepMs } from './driver.mjs';

// Waits on the test's side: polls `check` (sync or async) until it answers
// something truthy and returns that. The deadline only ends a wait for a
// condition that will never come; it is never a pause before an assertion.
export async function until(check, { ms = stepMs, what = String(check), every = 50 } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}
