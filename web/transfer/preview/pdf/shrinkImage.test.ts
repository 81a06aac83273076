import { describe, expect, it } from 'vitest'
import { IMAGE_KIND, shrinkImage } from './shrinkImage'

// A 4 x 4 image in four 2 x 2 quarters of the given levels (grey, RGB, RGBA).
function quarters(kind: number, channels: number, levels: number[][]) {
  const data = new Uint8ClampedArray(16 * channels)
  for (let y = 0; y < 4; y++) for (let x = 0; x < 4; x++) data.set(levels[(y >> 1) * 2 + (x >> 1)], (y * 4 + x) * channels)
  return { width: 4, height: 4, kind, data }
}

describe('shrinkImage', () => {
  it.each([
    ['RGB', quarters(IMAGE_KIND.RGB_24BPP, 3, [[0, 0, 0], [255, 0, 0], [0, 255, 0], [10, 20, 30]]), IMAGE_KIND.RGB_24BPP, [0, 0, 0, 255, 0, 0, 0, 255, 0, 10, 20, 30]],
    ['RGBA', quarters(IMAGE_KIND.RGBA_32BPP, 4, [[0, 0, 0, 0], [255, 255, 255, 255], [1, 2, 3, 4], [9, 9, 9, 9]]), IMAGE_KIND.RGBA_32BPP, [0, 0, 0, 0, 255, 255, 255, 255, 1, 2, 3, 4, 9, 9, 9, 9]],
  ])('averages each area of %s samples into one pixel', (_, image, kind, expected) => {
    const smaller = shrinkImage(image, 4)!
    expect([smaller.width, smaller.height, smaller.kind]).toEqual([2, 2, kind])
    expect(Array.from(smaller.data)).toEqual(expected)
  })

  it.each([
    // A keyed-out colour beside a kept one: only the kept one shows, half covering.
    ['transparent green beside opaque blue', [0, 255, 0, 0], [0, 0, 255, 255], [0, 0, 255, 128]],
    ['half-covering red beside opaque white', [255, 0, 0, 128], [255, 255, 255, 255], [255, 170, 170, 192]],
    ['nothing at all', [0, 255, 0, 0], [0, 0, 255, 0], [0, 0, 0, 0]],
  ])('weighs the colours of RGBA samples by their alpha, as a canvas draws them smaller: %s', (_, left, right, expected) => {
    // 2 x 1, each half one pixel.
    const image = { width: 2, height: 1, kind: IMAGE_KIND.RGBA_32BPP, data: Uint8ClampedArray.from([...left, ...right]) }
    expect(Array.from(shrinkImage(image, 1)!.data)).toEqual(expected)
  })

  it('turns 1-bit grey into RGB levels, a set bit being white', () => {
    // 8 x 2: left half white, right half black; each output pixel takes 4 x 2.
    const image = { width: 8, height: 2, kind: IMAGE_KIND.GRAYSCALE_1BPP, data: new Uint8Array([0b11110000, 0b11000000]) }
    const smaller = shrinkImage(image, 2)!
    expect([smaller.width, smaller.height, smaller.kind]).toEqual([2, 1, IMAGE_KIND.RGB_24BPP])
    // The second row has only two white columns on the left: 6 of 8 white there.
    expect(Array.from(smaller.data)).toEqual([191, 191, 191, 0, 0, 0])
  })

  it.each([10, 13, 17])('reads 1-bit rows of width %i as whole bytes each, so no row is shifted against the last', (width) => {
    // Every row: its left half white, its right half black; rows padded to whole bytes.
    const rowBytes = Math.ceil(width / 8)
    const height = 4 * width
    const data = new Uint8Array(rowBytes * height)
    const white = Math.floor(width / 2)
    for (let y = 0; y < height; y++) for (let x = 0; x < white; x++) data[y * rowBytes + (x >> 3)] |= 128 >> (x & 7)
    const smaller = shrinkImage({ width, height, kind: IMAGE_KIND.GRAYSCALE_1BPP, data }, 2 * 8)!
    expect([smaller.width, smaller.height]).toEqual([2, 8])
    // Every output row the same: a light left column, a black right one.
    const rows = Array.from({ length: 8 }, (_, y) => Array.from(smaller.data.slice(y * 6, y * 6 + 6)))
    for (const row of rows) expect(row).toEqual(rows[0])
    expect(rows[0][0]).toBeGreaterThan(200)
    expect(rows[0].slice(3)).toEqual([0, 0, 0])
  })

  it('keeps its shape and stays within the pixels it may have', () => {
    const image = { width: 2480, height: 3508, kind: IMAGE_KIND.RGB_24BPP, data: new Uint8ClampedArray(2480 * 3508 * 3) }
    const smaller = shrinkImage(image, 800 * 1131)!
    expect(smaller.width * smaller.height).toBeLessThanOrEqual(800 * 1131)
    expect(smaller.width * smaller.height).toBeGreaterThan(0.99 * 800 * 1131)
    expect(smaller.height / smaller.width).toBeCloseTo(3508 / 2480, 2)
    expect(smaller.data.length).toBe(smaller.width * smaller.height * 3)
  })

  it('leaves an image that fits, or of a kind it does not know, as it is', () => {
    expect(shrinkImage({ width: 10, height: 10, kind: IMAGE_KIND.RGB_24BPP, data: new Uint8Array(300) }, 100)).toBeNull()
    expect(shrinkImage({ width: 10, height: 10, kind: 7, data: new Uint8Array(300) }, 4)).toBeNull()
  })
})
