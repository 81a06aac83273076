// This web view's ReadableStream has no async iterator; pdf.js uses `for await` on streams.
export function installStreamIteration(): void {
  if (typeof ReadableStream === 'undefined') return
  const proto = ReadableStream.prototype as unknown as Record<symbol, unknown>
  if (Symbol.asyncIterator in proto) return
  Object.defineProperty(proto, Symbol.asyncIterator, {
    configurable: true,
    writable: true,
    value: async function* iterate(this: ReadableStream) {
      const reader = this.getReader()
      try {
        for (;;) {
          const { done, value } = await reader.read()
          if (done) return
          yield value
        }
      } finally {
        reader.releaseLock()
      }
    },
  })
}
