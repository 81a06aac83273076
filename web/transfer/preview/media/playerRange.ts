// How the player's ranges are painted: the played part in the accent
// gradient, the buffered part lighter, the rest of the track faint.

export interface TimeRangesLike {
  readonly length: number
  start(index: number): number
  end(index: number): number
}

/** End of the buffered stretch that holds the time (0 when none does). */
export function bufferedEnd(ranges: TimeRangesLike | null | undefined, time: number): number {
  if (!ranges) return 0
  for (let i = 0; i < ranges.length; i++) {
    if (ranges.start(i) <= time && time <= ranges.end(i)) return ranges.end(i)
  }
  return 0
}

const percent = (fraction: number) => `${Math.round(Math.min(1, Math.max(0, fraction)) * 10000) / 100}%`

/** CSS background of a range track: played and buffered fractions of its length. */
export function rangeBackground(played: number, buffered: number): Record<string, string> {
  return {
    backgroundImage: 'linear-gradient(90deg, #a855f7, #22d3ee), linear-gradient(rgb(255 255 255 / 0.22), rgb(255 255 255 / 0.22))',
    backgroundSize: `${percent(played)} 100%, ${percent(buffered)} 100%`,
    backgroundRepeat: 'no-repeat',
    backgroundColor: 'rgb(255 255 255 / 0.16)',
  }
}
