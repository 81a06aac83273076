export type PagerEntry = { kind: 'page'; page: number } | { kind: 'gap'; key: string }

/**
 * The buttons of the page pager: 1, the last page and the pages around the
 * current one; a single missing page between two of them is shown as a button,
 * a longer run as one gap.
 */
export function pagerEntries(page: number, last: number): PagerEntry[] {
  if (last <= 1) return []
  const wanted = [...new Set([1, last, page - 1, page, page + 1])].filter((p) => p >= 1 && p <= last).sort((a, b) => a - b)
  const out: PagerEntry[] = []
  wanted.forEach((p, index) => {
    const before = wanted[index - 1]
    if (before !== undefined) {
      if (p - before === 2) out.push({ kind: 'page', page: before + 1 })
      else if (p - before > 2) out.push({ kind: 'gap', key: `gap-${before}` })
    }
    out.push({ kind: 'page', page: p })
  })
  return out
}
