// One generation at a time in the page: decoders, bitmaps and the encoder are heavy.
let tail: Promise<unknown> = Promise.resolve()

export function inChain<T>(job: () => Promise<T>): Promise<T> {
  const run = tail.then(job, job)
  tail = run.catch(() => undefined)
  return run
}
