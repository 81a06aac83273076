import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive, shallowRef } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import { createAppI18n, resetI18nForTests } from '../../config/i18n'
import HomePage from '../pages/HomePage.vue'
import { SESSION_KEY } from '../session/session'
import HbVideoBackdrop from './HbVideoBackdrop.vue'

beforeEach(() => {
  localStorage.clear()
  resetI18nForTests()
})
afterEach(() => {
  document.body.innerHTML = ''
})

function setVisibility(state: 'visible' | 'hidden'): void {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state })
  document.dispatchEvent(new Event('visibilitychange'))
}

describe('HbVideoBackdrop', () => {
  it('pauses while the document is hidden, plays when visible, and keeps the poster when the video fails', async () => {
    const play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
    const pause = vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
    setVisibility('visible')
    const wrapper = mount(HbVideoBackdrop, { props: { src: '/assets/hero.mp4', poster: '/assets/hero-poster.jpg' }, attachTo: document.body })
    await flushPromises()
    const video = wrapper.get('video')
    expect(video.attributes()).toMatchObject({ preload: 'metadata', tabindex: '-1' })
    expect((video.element as HTMLVideoElement).muted).toBe(true)
    expect(video.attributes('data-playing')).toBe('false')
    expect(play).toHaveBeenCalled()
    await video.trigger('playing')
    expect(video.attributes('data-playing')).toBe('true')

    setVisibility('hidden')
    await flushPromises()
    expect(pause).toHaveBeenCalledTimes(1)
    play.mockClear()
    setVisibility('visible')
    await flushPromises()
    expect(play).toHaveBeenCalledTimes(1)

    await video.trigger('error')
    expect(wrapper.find('video').exists()).toBe(false)
    expect(wrapper.get('[data-hb-poster]').attributes('src')).toBe('/assets/hero-poster.jpg')
    wrapper.unmount()
  })

  it('a refused play leaves the video transparent over the poster', async () => {
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockRejectedValue(new Error('NotAllowedError'))
    setVisibility('visible')
    const wrapper = mount(HbVideoBackdrop, { props: { src: '/v.mp4' } })
    await flushPromises()
    await wrapper.get('video').trigger('playing')
    setVisibility('hidden')
    await flushPromises()
    setVisibility('visible')
    await flushPromises()
    expect(wrapper.get('video').attributes('data-playing')).toBe('false')
  })
})

describe('HomePage', () => {
  it('enters through requireLogin to /files, and switches every text with the locale', async () => {
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/', component: HomePage },
        { path: '/files', component: { template: '<p />' } },
      ],
    })
    let pending: (() => void) | null = null
    const session = {
      isLoggedIn: shallowRef(false),
      authPrompt: reactive({ open: false }),
      requireLogin: vi.fn(async (action: () => void) => {
        pending = action
      }),
    }
    await router.push('/')
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const wrapper = mount(HomePage, {
      global: { plugins: [createAppI18n('zh-CN'), router], provide: { [SESSION_KEY as symbol]: session } },
    })
    // The update gate holds the button while an automatic check may still run.
    expect(wrapper.get('[data-hb-enter]').attributes('disabled')).toBeDefined()
    vi.advanceTimersByTime(5000)
    await flushPromises()
    vi.useRealTimers()
    expect(wrapper.get('[data-hb-enter]').attributes('disabled')).toBeUndefined()
    expect(wrapper.get('[data-hb-enter]').text()).toContain('进入我的文件')
    expect(wrapper.findAll('[data-hb-feature]').map((c) => c.attributes('data-hb-feature'))).toEqual([
      'quality',
      'playback',
      'speed',
      'review',
    ])
    expect(wrapper.get('[data-hb-feature="review"]').text()).toContain('即将上线')
    await wrapper.get('[data-hb-enter]').trigger('click')
    expect(session.requireLogin).toHaveBeenCalledTimes(1)
    expect(router.currentRoute.value.path).toBe('/')
    pending!()
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/files')

    await wrapper.get('[data-locale="en"]').trigger('click')
    expect(wrapper.get('[data-hb-enter]').text()).toContain('Open my files')
    expect(wrapper.get('[data-hb-feature="review"]').text()).toContain('Coming soon')
  })
})
