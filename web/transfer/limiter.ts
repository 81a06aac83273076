function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('Aborted', 'AbortError')
}

/** A first-in first-out limit of `size` holders; a waiter whose signal aborts leaves the line. */
export function createSlotLimiter(size: number) {
  let held = 0
  const line: Array<() => void> = []

  function serve(): void {
    while (held < size && line.length > 0) {
      held += 1
      line.shift()!()
    }
  }

  /** Resolves to the release function once a slot is free. */
  function acquire(signal?: AbortSignal): Promise<() => void> {
    if (signal?.aborted) return Promise.reject(abortReason(signal))
    return new Promise((resolve, reject) => {
      let released = false
      const release = (): void => {
        if (released) return
        released = true
        held -= 1
        serve()
      }
      const grant = (): void => {
        signal?.removeEventListener('abort', onAbort)
        resolve(release)
      }
      const onAbort = (): void => {
        const index = line.indexOf(grant)
        if (index < 0) return
        line.splice(index, 1)
        reject(abortReason(signal!))
      }
      signal?.addEventListener('abort', onAbort, { once: true })
      line.push(grant)
      serve()
    })
  }

  return {
    acquire,
    get held() {
      return held
    },
    get waiting() {
      return line.length
    },
  }
}
