import { execFileSync } from 'node:child_process'
import type { Plugin } from 'vite'

interface ReleaseInfo {
  app: 'desktop'
  edition: string
  defaultLocale: string
  commit: string
  builtAt: string
}

/** The 40-hex-digit revision the front end is built from, or 40 zeros. */
export function currentCommit(cwd: string): string {
  try {
    const out = execFileSync('git', ['rev-parse', 'HEAD'], {
      cwd,
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    }).trim()
    return /^[0-9a-f]{40}$/.test(out) ? out : '0'.repeat(40)
  } catch {
    return '0'.repeat(40)
  }
}

export function releaseInfo(edition: string, defaultLocale: string, commit: string, now: Date): ReleaseInfo {
  // Keys in this order: app, edition, defaultLocale, commit, builtAt.
  return { app: 'desktop', edition, defaultLocale, commit, builtAt: now.toISOString() }
}

/** Writes release-info.json at the root of the build output. */
export function releaseInfoPlugin(edition: string, defaultLocale: string, cwd: string): Plugin {
  return {
    name: 'harbelle-release-info',
    apply: 'build',
    generateBundle() {
      const info = releaseInfo(edition, defaultLocale, currentCommit(cwd), new Date())
      this.emitFile({
        type: 'asset',
        fileName: 'release-info.json',
        source: `${JSON.stringify(info, null, 2)}\n`,
      })
    },
  }
}
