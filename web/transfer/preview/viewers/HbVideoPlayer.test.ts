import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../../../config/i18n'
import HbVideoPlayer from './HbVideoPlayer.vue'

const rect = (left: number, top: number, width: number, height: number) =>
  ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) }) as DOMRect

// The media element's state as the platform would report it.
function setMedia(video: HTMLVideoElement, state: Record<string, unknown>): void {
  for (const [key, value] of Object.entries(state)) Object.defineProperty(video, key, { value, configurable: true })
}

async function loadedPlayer() {
  const sprite = { url: 'https://s/sprite.webp', width: 1600, height: 90, columns: 10, rows: 1, timesMs: [500, 1500, 2500, 3500, 4500, 5500, 6500, 7500, 8500, 9500] }
  const wrapper = mount(HbVideoPlayer, {
    props: { src: 'https://s/v.mp4', videoWidth: 2390, videoHeight: 1000, sprite },
    global: { plugins: [createAppI18n('en')] },
    attachTo: document.body,
  })
  const video = wrapper.find('video').element
  setMedia(video, { duration: 10, videoWidth: 2390, videoHeight: 1000, paused: true, readyState: 1, currentTime: 0, play: vi.fn(async () => {}) })
  await wrapper.find('video').trigger('loadedmetadata')
  return { wrapper, video }
}

beforeEach(() => {
  resetI18nForTests()
  document.body.innerHTML = ''
})

describe('HbVideoPlayer', () => {
  it('stands the scrub thumbnail on the picture of 2.39:1 footage, not on the player edge', async () => {
    const { wrapper, video } = await loadedPlayer()
    // A 1000 x 600 player; the picture is 418 px high with 91 px bars above and below.
    vi.spyOn(wrapper.element, 'getBoundingClientRect').mockReturnValue(rect(0, 0, 1000, 600))
    vi.spyOn(video, 'getBoundingClientRect').mockReturnValue(rect(0, 91, 1000, 418))
    vi.spyOn(wrapper.find('[data-hb-player-range]').element, 'getBoundingClientRect').mockReturnValue(rect(200, 480, 500, 12))
    wrapper.find('[data-hb-player-range]').element.dispatchEvent(new PointerEvent('pointermove', { clientX: 410 }))
    await flushPromises()
    const thumb = wrapper.find<HTMLElement>('[data-hb-scrub-thumb]').element
    // 42% of 10 s: the fourth cell.
    expect(thumb.textContent?.trim()).toBe('0:04')
    expect((thumb.firstElementChild as HTMLElement).style.backgroundPosition).toBe('-480px 0px')
    expect([thumb.style.left, thumb.style.bottom]).toEqual(['410px', '143px'])
    wrapper.unmount()
  })

  it('shows the loading indicator while waiting after the first load, and the buffered part of the time range', async () => {
    const { wrapper, video } = await loadedPlayer()
    const indicator = () => wrapper.find('[data-hb-player-loading]').attributes('data-active')
    expect(indicator()).toBe('false')
    setMedia(video, { paused: false, readyState: 2, currentTime: 7, buffered: { length: 2, start: (i: number) => [0, 6][i], end: (i: number) => [4, 9][i] } })
    await wrapper.find('video').trigger('waiting')
    await wrapper.find('video').trigger('progress')
    await wrapper.find('video').trigger('timeupdate')
    expect(indicator()).toBe('true')
    // Played to 70 %, buffered to 90 %.
    const track = wrapper.find<HTMLInputElement>('[data-hb-player-range]').element.style
    expect(track.backgroundSize).toBe('70% 100%, 90% 100%')
    expect(track.backgroundImage).toMatch(/^linear-gradient\(.*, linear-gradient\(/)
    setMedia(video, { readyState: 4 })
    await wrapper.find('video').trigger('playing')
    expect(indicator()).toBe('false')
    wrapper.unmount()
  })
})
