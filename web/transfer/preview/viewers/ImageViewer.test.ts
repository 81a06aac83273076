import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { PreviewBudget } from '../budget'
import type { ViewerContext } from '../context'
import { previewKindFor } from '../kinds'
import { bytes, gif, jpegAfterLongApp1, nestedUseSvg, png } from '../tests/testImages'
import ImageViewer from './ImageViewer.vue'

const PREVIEW_URL = 'https://files/n1-preview.webp'

function context(name: string, data: Uint8Array, preview?: Uint8Array): ViewerContext {
  return {
    node: { id: 'n1', name, size: String(data.length), preview: preview && { preview: { url: PREVIEW_URL, width: 400, height: 400 } } },
    spec: previewKindFor(name),
    budget: new PreviewBudget(),
    url: 'https://files/n1',
    read: async () => data,
    readRange: async (start, end) => data.slice(start, end + 1),
    readAddress: async (url, maxBytes) => {
      if (url !== PREVIEW_URL || !preview) throw new Error('no such address')
      if (preview.length > maxBytes) throw new Error('PREVIEW_TOO_LARGE')
      return preview
    },
  }
}

const asData = (type: string, data: Uint8Array) => `data:${type};base64,${Buffer.from(data).toString('base64')}`
const smallPreview = png(400, 400)

describe('ImageViewer decodes only images whose pixel count it has read and allows', () => {
  it.each([
    ['a JPEG whose frame header follows a 65,535-byte APP1', 'big.jpg', jpegAfterLongApp1(20000, 20000), undefined, 'too-large'],
    ['a GIF with a 1 x 1 screen and a 20000 x 20000 frame', 'big.gif', gif(1, 1, [[0, 0, 20000, 20000]]), undefined, 'too-large'],
    ['bytes whose size cannot be read', 'odd.png', bytes('not an image at all'), undefined, 'unsupported'],
    ['an oversized image with a stored preview', 'big.jpg', jpegAfterLongApp1(20000, 20000), smallPreview, asData('image/png', smallPreview)],
    ['an oversized image whose stored preview is 20000 x 20000', 'big.jpg', jpegAfterLongApp1(20000, 20000), png(20000, 20000), 'too-large'],
    ['an unreadable image whose stored preview is no picture', 'odd.png', bytes('not an image'), bytes('<html>'), 'unsupported'],
    ['an oversized image whose stored preview is past the byte limit', 'big.jpg', jpegAfterLongApp1(20000, 20000), bytes(png(64, 64), new Uint8Array(5 << 20)), 'too-large'],
    ['a small PNG', 'small.png', png(640, 480), undefined, 'https://files/n1'],
    ['an SVG drawing an 8000 x 50000 data PNG', 'art.svg', bytes(`<svg xmlns="http://www.w3.org/2000/svg"><image href="${asData('image/png', png(8000, 50000))}"/></svg>`), undefined, 'too-large'],
    ['an SVG', 'logo.svg', bytes('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"/>'), undefined, 'https://files/n1'],
  ])('%s', async (_label, name, data, preview, expected) => {
    const wrapper = mount(ImageViewer, { props: { context: context(name, data, preview) } })
    await flushPromises()
    const img = wrapper.find('img')
    if (expected.includes(':')) {
      expect(img.attributes('src')).toBe(expected)
      expect(wrapper.emitted('fail')).toBeUndefined()
    } else {
      expect(img.exists()).toBe(false)
      expect(wrapper.emitted('fail')).toEqual([[expected]])
    }
  })
})

describe('ImageViewer charges the elements an SVG builds to the preview budget', () => {
  // The plot: svg, text and image, and its title's 9 characters drawn (81 / 80, rounded up).
  it.each([
    ['a plot titled "data: sin" drawing a small data PNG', `<svg xmlns="http://www.w3.org/2000/svg"><text>data: sin</text><image href="${asData('image/png', png(64, 48))}"/></svg>`, 'https://files/n1', 3 + 2],
    ['two levels of ten nested <use>', nestedUseSvg(2, 10), 'https://files/n1', 467],
    ['five levels of ten nested <use>', nestedUseSvg(5, 10), 'too-large', 0],
  ])('%s', async (_label, text, expected, elements) => {
    const viewer = context('art.svg', bytes(text))
    const wrapper = mount(ImageViewer, { props: { context: viewer } })
    await flushPromises()
    if (expected.includes(':')) expect(wrapper.find('img').attributes('src')).toBe(expected)
    else expect(wrapper.emitted('fail')).toEqual([[expected]])
    expect(viewer.budget.total.element).toBe(elements)
  })
})
