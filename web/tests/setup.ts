// Vitest set-up: happy-dom runs no real animations, so the animation library
// jumps to each animation's end state.
import { MotionGlobalConfig } from 'motion-utils'

MotionGlobalConfig.skipAnimations = true
