import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../../config/i18n'
import HbFileTile from './HbFileTile.vue'
import HbHoverPreview from './HbHoverPreview.vue'
import type { FileNode } from './fileNode'

beforeEach(() => {
  resetI18nForTests()
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
})
afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

const global = { plugins: [createAppI18n('en')] }
const video = { type: 'FILE', name: 'a.mp4', mimeType: 'video/mp4', src: 'https://x/poster.webp', video: true, clip: 'https://x/clip.mp4' }

describe('HbFileTile', () => {
  it('falls back from the clip to the image to the icon, and a new source tries again', async () => {
    const tile = mount(HbFileTile, { props: { ...video, playing: true }, global })
    expect(tile.find('[data-hb-tile-clip]').exists()).toBe(true)
    await tile.get('video').trigger('error')
    expect([tile.find('[data-hb-tile-image]').exists(), tile.find('[data-hb-play-badge]').exists()]).toEqual([true, true])
    await tile.get('img').trigger('error')
    expect(tile.find('[data-hb-file-icon="video"]').exists()).toBe(true)
    await tile.setProps({ src: 'https://x/other.webp', clip: 'https://x/other.mp4' })
    expect(tile.find('[data-hb-tile-clip]').exists()).toBe(true)
  })

  it('plays one clip in the whole page: a second tile pauses the first', async () => {
    const pause = vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
    const first = mount(HbFileTile, { props: { ...video, playing: true }, global, attachTo: document.body })
    await nextTick()
    const firstVideo = first.get('video').element
    mount(HbFileTile, { props: { ...video, playing: true }, global, attachTo: document.body })
    await nextTick()
    expect(pause.mock.contexts).toContain(firstVideo)
  })
})

describe('HbHoverPreview', () => {
  const node = {
    id: 'v',
    name: 'v.mp4',
    type: 'FILE',
    mimeType: 'video/mp4',
    size: '1',
    parentId: null,
    path: '/v.mp4',
    updatedAt: '',
    createdAt: '',
    preview: { video: { poster: { url: 'https://x/p.webp', width: 640, height: 360 } } },
  } as FileNode

  function setup() {
    const row = document.createElement('div')
    row.getBoundingClientRect = () => ({ left: 0, right: 800, top: 100, bottom: 140, width: 800, height: 40, x: 0, y: 100, toJSON: () => ({}) })
    document.body.append(row)
    const card = mount(HbHoverPreview, { global, attachTo: document.body })
    const enter = (x: number, y: number, target: FileNode = node) => {
      const event = new PointerEvent('pointerenter', { clientX: x, clientY: y })
      Object.defineProperty(event, 'currentTarget', { value: row })
      ;(card.vm as unknown as { schedule: (e: PointerEvent, n: FileNode) => void }).schedule(event, target)
    }
    const move = (x: number, y: number) => window.dispatchEvent(new PointerEvent('pointermove', { clientX: x, clientY: y }))
    const shown = () => document.querySelector('[data-hb-hover-preview]') !== null
    return { card, enter, move, shown }
  }

  it('shows after 250 ms in the zone, hides 120 ms after the pointer leaves it, and clears on scroll', async () => {
    vi.useFakeTimers()
    const { enter, move, shown } = setup()
    enter(50, 120)
    vi.advanceTimersByTime(249)
    await nextTick()
    expect(shown()).toBe(false)
    vi.advanceTimersByTime(1)
    await nextTick()
    expect(shown()).toBe(true)
    move(50, 300)
    vi.advanceTimersByTime(119)
    await nextTick()
    expect(shown()).toBe(true)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(shown()).toBe(false)
    move(60, 120)
    vi.advanceTimersByTime(250)
    await nextTick()
    expect(shown()).toBe(true)
    window.dispatchEvent(new Event('scroll'))
    await flushPromises()
    expect(shown()).toBe(false)
  })

  it('never shows when the pointer left the zone before the delay ended, nor for a node without media', async () => {
    vi.useFakeTimers()
    const { enter, move, shown } = setup()
    enter(50, 120)
    move(50, 400)
    vi.advanceTimersByTime(1000)
    await nextTick()
    expect(shown()).toBe(false)
    enter(50, 120, { ...node, id: 'plain', preview: { v: 1, status: 'none' } })
    vi.advanceTimersByTime(1000)
    await nextTick()
    expect(shown()).toBe(false)
  })
})
