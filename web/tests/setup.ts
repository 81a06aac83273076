// Vitest set-up: happy-dom runs no real animations, so the animation library
// jumps to each animation's end state.
import { MotionGlobalConfig } from 'motion-utils'
import { vi } from 'vitest'

MotionGlobalConfig.skipAnimations = true

// On a busy machine lazy chunks and large fixtures take seconds to load: a
// condition without a time of its own gets as long as a slow test before it
// counts as never met.
const waitFor = vi.waitFor
vi.waitFor = ((callback, options) =>
  waitFor(callback, typeof options === 'number' ? options : { timeout: 15_000, ...options })) as typeof vi.waitFor
