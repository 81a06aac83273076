// Makes the devservice's browser stand-in the default browser of a test home:
// the program's sign-in opens it, and it walks the provider's pages.
import { mkdirSync, writeFileSync, readFileSync, existsSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { repoRoot } from './driver.mjs';

const standIn = join(repoRoot, 'devservice', 'bin', 'browser-standin.mjs');

export function withBrowserStandIn(env) {
  const opened = join(env.HOME, 'opened.txt');
  const script = join(env.HOME, 'browser.sh');
  writeFileSync(script, `#!/bin/sh\necho "$1" >> '${opened}'\nexec '${process.execPath}' '${standIn}' --detach "$1"\n`);
  chmodSync(script, 0o755);
  const apps = join(env.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(join(apps, 'browser-standin.desktop'),
    `[Desktop Entry]\nType=Application\nName=Browser stand-in\nExec=${script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n`);
  writeFileSync(join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=browser-standin.desktop\nx-scheme-handler/http=browser-standin.desktop\n');
  env.BROWSER_STANDIN_LOG = join(env.HOME, 'standin.log');
  return { opened: () => (existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : []) };
}
