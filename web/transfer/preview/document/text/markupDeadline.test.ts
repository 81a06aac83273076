import { afterEach, describe, expect, it, vi } from 'vitest'
import { PreviewBudget } from '../../budget'
import { MARKUP_DEADLINE_MS, textDocument } from './renderText'
import type { MarkupJob } from './textMarkup'

describe('the markup deadline', () => {
  afterEach(() => vi.useRealTimers())

  // The worker answers after `ms`; the page's timers run on to it.
  async function shownAfter(text: string, ms: number) {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const run = (_job: MarkupJob, signal: AbortSignal) =>
      new Promise<string>((resolve, reject) => {
        setTimeout(() => resolve('<h1>Notes</h1>'), ms)
        signal.addEventListener('abort', () => reject(signal.reason))
      })
    const doc = textDocument({ kind: 'markdown', text }, { budget: new PreviewBudget(), run })
    await vi.advanceTimersByTimeAsync(ms)
    return doc
  }

  it('waits longer for a longer note, in proportion to its length', async () => {
    const long = '# Notes\n\n' + 'A line of release notes.\n'.repeat(42_000)
    expect(await shownAfter(long, MARKUP_DEADLINE_MS + 1500)).toMatchObject({ plain: false })
    expect(await shownAfter(long, 2 * MARKUP_DEADLINE_MS + 100)).toMatchObject({ plain: true })
    expect(await shownAfter('# Notes\n', MARKUP_DEADLINE_MS + 100)).toMatchObject({ plain: true })
  })
})
