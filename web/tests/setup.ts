// Vitest set-up: happy-dom runs no real animations, so the animation library
// jumps to each animation's end state.
import { MotionGlobalConfig } from 'motion-utils'
import { vi } from 'vitest'

MotionGlobalConfig.skipAnimations = true

// On a busy machine lazy chunks and large fixtures take many seconds to load:
// a condition counts as never met only after two minutes, whatever time a
// test names (the time is a guard against a wait that never ends, not a verdict).
const WAIT_MS = 120_000
const waitFor = vi.waitFor
vi.waitFor = ((callback, options) => {
  const given = typeof options === 'number' ? { timeout: options } : options
  return waitFor(callback, { ...given, timeout: Math.max(WAIT_MS, given?.timeout ?? 0) })
}) as typeof vi.waitFor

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

// Node's DecompressionStream hands zlib's output to its readable side from a
// 'data' listener, and a chunk that arrives just after the reader cancelled
// throws "Controller is already closed" as an uncaught error into whatever
// test runs then (seen on a loaded machine). The engine's stream drops it.
// Tests get a stream built on zlib that drops it too.
{
  const zlib = await import('node:zlib')
  const inflaters = { 'deflate-raw': zlib.createInflateRaw, deflate: zlib.createInflate, gzip: zlib.createGunzip } as const
  class ZlibDecompressionStream extends TransformStream<BufferSource, Uint8Array> {
    constructor(format: CompressionFormat) {
      const make = inflaters[format as keyof typeof inflaters]
      if (!make) throw new TypeError(`unsupported compression format: ${format}`)
      const inflater = make()
      let output: TransformStreamDefaultController<Uint8Array> | undefined
      let failure: Error | undefined
      inflater.on('data', (chunk: Buffer) => {
        try {
          output?.enqueue(new Uint8Array(chunk))
        } catch {
          // Cancelled: nobody reads it any more.
        }
      })
      inflater.on('error', (error: Error) => {
        failure = new TypeError(error.message)
      })
      const done = (resolve: () => void, reject: (error: Error) => void) => (error?: Error | null) =>
        (error ?? failure ? reject(failure ?? new TypeError(String(error))) : resolve())
      super({
        start(controller) {
          output = controller
        },
        transform(chunk) {
          const bytes = ArrayBuffer.isView(chunk) ? new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength) : new Uint8Array(chunk)
          return new Promise((resolve, reject) => inflater.write(bytes, done(resolve, reject)))
        },
        flush() {
          if (failure) return Promise.reject(failure)
          // A stream cut short is reported after the input's end, as the output ends.
          return new Promise((resolve, reject) => {
            inflater.once('error', () => reject(failure))
            inflater.once('end', () => resolve())
            inflater.end()
          })
        },
      })
    }
  }
  globalThis.DecompressionStream = ZlibDecompressionStream as unknown as typeof DecompressionStream
}
