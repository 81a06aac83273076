export interface TrailEntry {
  id: string
  name: string
}

/** The trail after opening `folder`: cut back to it when already shown, else appended. */
export function trailAfterOpening(trail: readonly TrailEntry[], folder: TrailEntry, searching: boolean): TrailEntry[] {
  if (searching) return [folder]
  const index = trail.findIndex((entry) => entry.id === folder.id)
  if (index >= 0) return trail.slice(0, index + 1)
  return [...trail, folder]
}

/** With more than three entries only the first and the last two show; the rest go into a menu. */
export function splitTrail(trail: readonly TrailEntry[]): { first: TrailEntry[]; hidden: TrailEntry[]; last: TrailEntry[] } {
  if (trail.length <= 3) return { first: [...trail], hidden: [], last: [] }
  return { first: [trail[0]], hidden: trail.slice(1, -2), last: trail.slice(-2) }
}
