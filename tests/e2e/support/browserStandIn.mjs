// Makes the devservice's browser stand-in the default browser of a test home:
// an https handler in the home's own XDG folders records each address and
// hands it to the stand-in, which walks the provider's pages. With
// `walk: false` it only records, as a user who has not finished yet.
import { mkdirSync, writeFileSync, readFileSync, existsSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { repoRoot } from './driver.mjs';

export const standIn = join(repoRoot, 'devservice', 'bin', 'browser-standin.mjs');

export function withBrowserStandIn(env, { walk = true } = {}) {
  const opened = join(env.HOME, 'opened.txt');
  const script = join(env.HOME, 'browser.sh');
  const run = walk ? `exec '${process.execPath}' '${standIn}' --detach "$1"\n` : '';
  writeFileSync(script, `#!/bin/sh\necho "$1" >> '${opened}'\n${run}`);
  chmodSync(script, 0o755);
  const apps = join(env.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(join(apps, 'browser-standin.desktop'),
    `[Desktop Entry]\nType=Application\nName=Browser stand-in\nExec=${script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n`);
  writeFileSync(join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=browser-standin.desktop\nx-scheme-handler/http=browser-standin.desktop\n');
  env.BROWSER_STANDIN_LOG = join(env.HOME, 'standin.log');
  const addresses = () => (existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : []);
  return {
    opened: addresses,
    // Waits (up to `ms`) for the first address to arrive; answers all of them.
    async waitOpened(ms = 10000) {
      for (const end = Date.now() + ms; addresses().length === 0 && Date.now() < end; ) await new Promise((r) => setTimeout(r, 100));
      return addresses();
    },
  };
}
