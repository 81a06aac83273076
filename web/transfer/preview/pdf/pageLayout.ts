// Where the pages of a document lie in the scrolled view, and which of them
// are near enough to be made. Only those get elements: a long document is
// the pages around the view between two spacers.
import type { PageSize } from './measurePages'

/** Space above the first page, between pages and below the last (CSS px). */
export const PAD_TOP = 24
export const PAGE_GAP = 16
export const PAD_BOTTOM = 80
/** How far beyond the view a page counts as near and is drawn (CSS px). */
export const NEAR_MARGIN = 600
/** Pages kept on each side of those near the view, so a short scroll back finds them drawn. */
export const KEEP_AROUND = 2
/** Most pages that count as near at once, however small they are. */
export const MOST_NEAR = 24
/**
 * Least height of a page not yet measured (PDF points), so a tiny first page
 * does not stand in for all the others; MOST_NEAR bounds how many of them
 * count as near, and none is drawn before it is measured.
 */
export const PLACEHOLDER_MIN_HEIGHT = 72

export interface PageRange {
  first: number
  last: number
}

/** The size an unmeasured page takes until it is measured. */
export function placeholderSize(firstPage: PageSize): PageSize {
  return { width: firstPage.width, height: Math.max(firstPage.height, PLACEHOLDER_MIN_HEIGHT) }
}

export class PageLayout {
  /** tops[i]: top of page i; tops[count]: past the last page and its gap. */
  private tops = new Float64Array(1)
  widest = 0

  constructor(private readonly sizes: readonly PageSize[]) {}

  get count(): number {
    return this.sizes.length
  }

  /** Lays the pages out again at this scale (after sizes or the scale changed). */
  place(scale: number): void {
    const n = this.sizes.length
    const tops = new Float64Array(n + 1)
    let y = PAD_TOP
    let widest = 0
    for (let i = 0; i < n; i++) {
      tops[i] = y
      y += this.sizes[i].height * scale + PAGE_GAP
      widest = Math.max(widest, this.sizes[i].width * scale)
    }
    tops[n] = y
    this.tops = tops
    this.widest = widest
  }

  top(index: number): number {
    return this.tops[index]
  }

  /** Height of the page and the gap below it. */
  stride(index: number): number {
    return this.tops[index + 1] - this.tops[index]
  }

  /** Space taken by pages first..last with their gaps, PAD_TOP excluded. */
  span(first: number, last: number): number {
    return last < first ? 0 : this.tops[last + 1] - this.tops[first]
  }

  /** The page at this height of the content (the nearest one past either end). */
  pageAt(y: number): number {
    let low = 0
    let high = this.count - 1
    while (low < high) {
      const mid = (low + high + 1) >> 1
      if (this.tops[mid] <= y) low = mid
      else high = mid - 1
    }
    return low
  }

  /** Pages within NEAR_MARGIN of the view, at most MOST_NEAR from the first one in view. */
  near(viewTop: number, viewHeight: number): PageRange {
    const inView = this.pageAt(viewTop)
    const first = Math.max(this.pageAt(viewTop - NEAR_MARGIN), inView - KEEP_AROUND)
    const last = Math.min(this.pageAt(viewTop + viewHeight + NEAR_MARGIN), first + MOST_NEAR - 1)
    return { first, last }
  }

  /** The pages that get elements: those near the view and KEEP_AROUND on each side. */
  shown(near: PageRange): PageRange {
    return { first: Math.max(0, near.first - KEEP_AROUND), last: Math.min(this.count - 1, near.last + KEEP_AROUND) }
  }
}
