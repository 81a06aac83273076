function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('Aborted', 'AbortError')
}

interface Waiter {
  grant(): void
  gone: boolean
}

/** A first-in first-out limit of `size` holders; a waiter whose signal aborts leaves the line. */
export function createSlotLimiter(size: number) {
  let held = 0
  // The line is read from `head`; a waiter that leaves is only marked, so that
  // cancelling thousands of waiting files never searches the line.
  let line: Array<Waiter | undefined> = []
  let head = 0
  let waiting = 0

  function serve(): void {
    while (held < size && head < line.length) {
      const waiter = line[head]
      line[head] = undefined
      head += 1
      if (!waiter || waiter.gone) continue
      held += 1
      waiting -= 1
      waiter.grant()
    }
    if (head === line.length) {
      line = []
      head = 0
    } else if (head > 1024 && head * 2 > line.length) {
      line = line.slice(head)
      head = 0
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
      const waiter: Waiter = {
        gone: false,
        grant() {
          signal?.removeEventListener('abort', onAbort)
          resolve(release)
        },
      }
      const onAbort = (): void => {
        waiter.gone = true
        waiting -= 1
        reject(abortReason(signal!))
      }
      signal?.addEventListener('abort', onAbort, { once: true })
      line.push(waiter)
      waiting += 1
      serve()
    })
  }

  return {
    acquire,
    get held() {
      return held
    },
    get waiting() {
      return waiting
    },
  }
}
