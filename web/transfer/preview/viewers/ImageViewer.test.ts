import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import type { ViewerContext } from '../context'
import { previewKindFor } from '../kinds'
import { bytes, gif, jpegAfterLongApp1, png } from '../testImages'
import ImageViewer from './ImageViewer.vue'

function context(name: string, data: Uint8Array, preview?: unknown): ViewerContext {
  return {
    node: { id: 'n1', name, size: String(data.length), preview },
    spec: previewKindFor(name),
    url: 'https://files/n1',
    read: async () => data,
    readRange: async (start, end) => data.slice(start, end + 1),
  }
}

const previewRecord = { preview: { url: 'https://files/n1-preview.webp', width: 400, height: 400 } }

describe('ImageViewer decodes only images whose pixel count it has read and allows', () => {
  it.each([
    ['a JPEG whose frame header follows a 65,535-byte APP1', 'big.jpg', jpegAfterLongApp1(20000, 20000), undefined, 'too-large'],
    ['a GIF with a 1 x 1 screen and a 20000 x 20000 frame', 'big.gif', gif(1, 1, [[0, 0, 20000, 20000]]), undefined, 'too-large'],
    ['bytes whose size cannot be read', 'odd.png', bytes('not an image at all'), undefined, 'unsupported'],
    ['an oversized image with a generated preview', 'big.jpg', jpegAfterLongApp1(20000, 20000), previewRecord, 'https://files/n1-preview.webp'],
    ['a small PNG', 'small.png', png(640, 480), undefined, 'https://files/n1'],
    ['an SVG', 'logo.svg', bytes('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"/>'), undefined, 'https://files/n1'],
  ])('%s', async (_label, name, data, preview, expected) => {
    const wrapper = mount(ImageViewer, { props: { context: context(name, data, preview) } })
    await flushPromises()
    const img = wrapper.find('img')
    if (expected.startsWith('https:')) {
      expect(img.attributes('src')).toBe(expected)
      expect(wrapper.emitted('fail')).toBeUndefined()
    } else {
      expect(img.exists()).toBe(false)
      expect(wrapper.emitted('fail')).toEqual([[expected]])
    }
  })
})
