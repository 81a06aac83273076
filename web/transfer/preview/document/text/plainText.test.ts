import { describe, expect, it } from 'vitest'
import { PreviewBudget } from '../../budget'
import { ROWS_PER_TASK, textDocument } from './renderText'

// The plain document of a text, built with a pause that records the rows
// charged between two lets go of the page's thread.
async function plainOf(text: string) {
  const budget = new PreviewBudget()
  const tasks: number[] = []
  let before = 0
  const pause = async () => {
    tasks.push(budget.total.textRow - before)
    before = budget.total.textRow
  }
  const doc = await textDocument({ kind: 'source', text, language: '' }, { budget, pause })
  tasks.push(budget.total.textRow - before)
  return { html: doc.html, budget, tasks }
}

describe('plain text of many rows', () => {
  // Building a row costs the page the same whatever its length: a text of
  // short lines is charged by its rows, and built a task's worth at a time.
  it.each([
    ['a million one-letter lines', 'a\n'.repeat(1_000_000), 1_000_001],
    ['the same bytes in lines of 199 letters', ('a'.repeat(199) + '\n').repeat(10_000), 10_001],
    ['a line of 2 MB, wrapped', 'ab'.repeat(1_000_000), 10_000],
    ['lines of Hebrew and Latin', 'אa\n'.repeat(200_000), 200_001],
  ])('%s: every row charged, no task building more than its share', async (_label, text, rows) => {
    const { budget, tasks } = await plainOf(text)
    expect(budget.total.textRow).toBe(rows)
    expect(Math.max(...tasks)).toBeLessThanOrEqual(ROWS_PER_TASK)
    expect(tasks.length).toBeGreaterThanOrEqual(Math.ceil(rows / ROWS_PER_TASK))
  })

  it('counts a run of empty lines by its blocks, not its lines', async () => {
    const { budget, tasks } = await plainOf('\n'.repeat(2_000_000))
    expect(budget.total.textRow).toBeGreaterThanOrEqual(2_000_000 / 500)
    expect(budget.total.textRow).toBeLessThanOrEqual(2_000_000 / 500 + 1)
    expect(tasks).toHaveLength(1)
  })
})
