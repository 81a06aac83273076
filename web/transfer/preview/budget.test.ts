import { describe, expect, it } from 'vitest'
import { PreviewBudget, UNIT_COSTS } from './budget'

// A cell costs 10 bytes and 2 us here: 1,000 bytes hold 100 cells, a step of
// 120 us 60 of them.
const costs = { ...UNIT_COSTS, cell: { bytes: 10, micros: 2 } }

describe('PreviewBudget at its limits', () => {
  it.each([
    ['the bytes', { bytes: 1000, stepMicros: 1_000_000 }, 100],
    ['one step\'s time', { bytes: 1_000_000, stepMicros: 120 }, 60],
  ])('takes units up to exactly %s it allows, and not one more', (_label, limits, most) => {
    expect(new PreviewBudget(limits, costs).charge('cell', most + 1)).toBe(false)
    const budget = new PreviewBudget(limits, costs)
    expect(budget.charge('cell', most)).toBe(true)
    expect(budget.charged.cell).toBe(most)
  })

  it('counts what is held against the bytes, and takes back what is released', () => {
    const budget = new PreviewBudget({ bytes: 1000, stepMicros: 1_000_000 }, costs)
    expect(budget.charge('cell', 70)).toBe(true)
    expect(budget.charge('cell', 31)).toBe(false)
    expect(budget.charge('cell', 30)).toBe(true)
    expect(budget.charge('cell', 1)).toBe(false)
    budget.release('cell', 1)
    expect(budget.spentBytes).toBe(990)
    expect(budget.charge('cell', 1)).toBe(true)
    expect(() => budget.require('cell', 1)).toThrow('PREVIEW_TOO_LARGE')
  })
})
