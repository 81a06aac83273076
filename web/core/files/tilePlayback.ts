// At most one tile clip plays in the whole page: starting one pauses the one before.
let current: (() => void) | null = null

/** Takes the page's one playing slot; `pause` runs when another clip takes it. */
export function claimPlayback(pause: () => void): () => void {
  if (current !== null && current !== pause) current()
  current = pause
  return () => {
    if (current === pause) current = null
  }
}
