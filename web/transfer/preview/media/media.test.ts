import { describe, expect, it } from 'vitest'
import { pictureRect, scrubThumb, thumbPlacement, videoBox, wheelZoom } from './scrub'
import { bufferedEnd } from './playerRange'
import { videoInputs } from './previewRecord'

const strip = (timesMs: number[], columns = timesMs.length) => ({ url: 'u', width: 160 * columns, height: 90, columns, rows: 1, timesMs })

describe('scrub thumbnail', () => {
  it.each([
    ['42% of a 10 s video', strip([500, 1500, 2500, 3500, 4500, 5500, 6500, 7500, 8500, 9500]), 0.42, 10, '-480px 0px', '0:04'],
    ['before the first kept frame', strip([2300, 3300, 4300, 5300, 6300, 7300, 8300]), 0.1, 10, '0px 0px', '0:01'],
    ['past the end', strip([500, 1500]), 1.7, 100, '-160px 0px', '1:40'],
  ])('%s', (_label, sprite, fraction, duration, position, label) => {
    expect(scrubThumb(sprite, fraction, duration)).toMatchObject({ backgroundPosition: position, label, width: 160, height: 90 })
  })

  it('shows nothing without a duration or frames', () => {
    expect(scrubThumb(strip([500]), 0.5, Number.NaN)).toBeNull()
    expect(scrubThumb(strip([]), 0.5, 10)).toBeNull()
  })
})

describe('scrub thumbnail placement', () => {
  // A 1000 x 600 player showing 2.39:1 footage: a 1000 x 418 picture with 91 px bars above and below.
  const player = { left: 100, top: 50, width: 1000, height: 600 }
  const ratio = 2.39

  it.each([
    ['a video box sized to the picture', { left: 100, top: 141, width: 1000, height: 418 }],
    ['a video element filling the player', player],
  ])('stands 52 px above the picture in %s', (_label, element) => {
    const picture = pictureRect(element, ratio)
    expect(picture.top + picture.height).toBeCloseTo(559, 0)
    expect(picture.left + picture.width / 2).toBeCloseTo(600, 6)
    // 91 px of bar below the picture, then 52 px: 143 px above the player's bottom edge.
    expect(thumbPlacement(player, element, ratio, 600)).toEqual({ left: 500, bottom: 143 })
  })

  it('takes the buffered stretch that holds the current time', () => {
    const ranges = { length: 2, start: (i: number) => [0, 6][i], end: (i: number) => [4, 9][i] }
    expect([bufferedEnd(ranges, 2), bufferedEnd(ranges, 7), bufferedEnd(ranges, 5), bufferedEnd(null, 1)]).toEqual([4, 9, 0, 0])
  })
})

describe('viewer geometry', () => {
  it('fits a portrait video into a landscape container', () => {
    expect(videoBox(1000, 600, 1080 / 1920)).toEqual({ width: 338, height: 600 })
  })

  it('keeps wheel zoom between 0.2 and 8', () => {
    let scale = 1
    for (let i = 0; i < 14; i++) scale = wheelZoom(scale, -1)
    expect(scale).toBeCloseTo(7.08, 2)
    expect(wheelZoom(scale, -1)).toBe(8)
    for (let i = 0; i < 40; i++) scale = wheelZoom(scale, 1)
    expect(scale).toBe(0.2)
  })

  it('takes the size from the clip, else the poster', () => {
    const inputs = videoInputs({ v: 1, video: { poster: { url: 'p', width: 640, height: 360 }, clip: { url: 'c', width: 480, height: 270 } } })
    expect(inputs).toEqual({ poster: 'p', width: 480, height: 270, sprite: null })
    expect(videoInputs(null)).toEqual({ poster: null, width: 0, height: 0, sprite: null })
  })
})
