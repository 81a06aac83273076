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

// happy-dom's Node.prototype.nodeName answers '' for an element (its element
// classes answer for themselves); a browser's gives the element's name. The
// sanitiser reads names through that getter when it cleans a tree in place.
const nodeName = typeof Node === 'undefined' ? undefined : Object.getOwnPropertyDescriptor(Node.prototype, 'nodeName')
if (nodeName?.get && nodeName.get.call(document.createElement('div')) === '') {
  const ownGetter = nodeName.get
  Object.defineProperty(Node.prototype, 'nodeName', {
    ...nodeName,
    get(this: Node) {
      for (let proto = Object.getPrototypeOf(this); proto && proto !== Node.prototype; proto = Object.getPrototypeOf(proto)) {
        const own = Object.getOwnPropertyDescriptor(proto, 'nodeName')
        if (own?.get) return own.get.call(this)
      }
      return ownGetter.call(this)
    },
  })
}
