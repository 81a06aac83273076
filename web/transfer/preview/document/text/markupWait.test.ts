import { afterEach, describe, expect, it, vi } from 'vitest'
import { PreviewBudget } from '../../budget'
import { textDocument } from './renderText'
import type { MarkupJob } from './textMarkup'

// The worker is bounded by what it does, not by the clock: however long a
// busy machine makes it take, the page waits for its answer.
describe('waiting for the markup worker', () => {
  afterEach(() => vi.useRealTimers())

  // The worker answers (or gives up) after `ms`; the page's timers run on to it.
  async function shownAfter(text: string, ms: number, answer: () => string) {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const run = (_job: MarkupJob, signal: AbortSignal) =>
      new Promise<string>((resolve, reject) => {
        setTimeout(() => {
          try {
            resolve(answer())
          } catch (error) {
            reject(error)
          }
        }, ms)
        signal.addEventListener('abort', () => reject(signal.reason))
      })
    const doc = textDocument({ kind: 'markdown', text }, { budget: new PreviewBudget(), run })
    await vi.advanceTimersByTimeAsync(ms)
    return { doc: await doc }
  }

  const long = '# Notes\n\n' + 'A line of release notes.\n'.repeat(42_000)
  it.each([
    ['a short note, after 4 s,', '# Notes\n', 4_000],
    ['a 1 MB note, after 7 s,', long, 7_000],
    ['a 1 MB note on a machine slowed tenfold, after 60 s,', long, 60_000],
  ])('%s shows rendered when the worker answers late', async (_label, text, ms) => {
    const { doc } = await shownAfter(text, ms, () => '<h1>Notes</h1>')
    expect(doc).toMatchObject({ plain: false })
    expect(doc.html).toContain('<h1>Notes</h1>')
  })
})
