import { gzipSync } from 'node:zlib'
import type { Plugin } from 'vite'

/** The most the page's entry chunk may weigh, gzipped: what the first paint has to load. */
export const ENTRY_BUDGET_BYTES = 110_000

interface EntrySize {
  fileName: string
  bytes: number
  gzipBytes: number
}

/** Gzipped as the build's own size report does (zlib's default level). */
export function entrySize(fileName: string, code: string): EntrySize {
  const raw = Buffer.from(code)
  return { fileName, bytes: raw.length, gzipBytes: gzipSync(raw).length }
}

const kB = (bytes: number): string => (bytes / 1000).toFixed(2)

/** The message of an entry chunk over the budget, or null when it fits. */
function overBudget(size: EntrySize, budget: number = ENTRY_BUDGET_BYTES): string | null {
  if (size.gzipBytes <= budget) return null
  return (
    `entry chunk ${size.fileName} is ${kB(size.gzipBytes)} kB gzip, over its budget of ${kB(budget)} kB: ` +
    'load what the first paint does not need with import()'
  )
}

/** Fails the build when an entry chunk passes the budget. */
export function entryBudgetPlugin(budget: number = ENTRY_BUDGET_BYTES): Plugin {
  return {
    name: 'harbelle-entry-budget',
    apply: 'build',
    generateBundle(_options, bundle) {
      for (const output of Object.values(bundle)) {
        if (output.type !== 'chunk' || !output.isEntry) continue
        const message = overBudget(entrySize(output.fileName, output.code), budget)
        if (message) this.error(message)
      }
    },
  }
}
