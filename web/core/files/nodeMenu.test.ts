import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { h } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../../config/i18n'
import HbNodeMenu from './HbNodeMenu.vue'
import type { FileNode } from './fileNode'

beforeEach(() => resetI18nForTests())
afterEach(() => {
  document.body.innerHTML = ''
})

const file: FileNode = { id: 'f', name: 'a.txt', type: 'FILE', mimeType: 'text/plain', size: '1', parentId: null, path: '/a.txt', updatedAt: '', createdAt: '' }

function mountMenu(item: FileNode, hide: string[] = []) {
  return mount(HbNodeMenu, {
    props: { item, hide },
    slots: { default: () => h('button', { type: 'button', 'data-trigger': '' }, 'more') },
    global: { plugins: [createAppI18n('en')] },
    attachTo: document.body,
  })
}

describe('HbNodeMenu', () => {
  it('renders no trigger when no entry is left', () => {
    expect(mountMenu({ ...file, protectedRole: 'APP_DATA' }, ['share', 'copyLink']).find('[data-trigger]').exists()).toBe(false)
    expect(mountMenu(file).find('[data-trigger]').exists()).toBe(true)
  })

  it.each([
    ['a press', new PointerEvent('pointerdown', { bubbles: true, button: 0 })],
    ['Enter', new KeyboardEvent('keydown', { bubbles: true, key: 'Enter' })],
  ])('opens on %s of its trigger and emits the chosen entry with the node', async (_label, event) => {
    const wrapper = mountMenu(file, ['share'])
    document.querySelector('[data-trigger]')?.dispatchEvent(event)
    await flushPromises()
    const entries = [...document.querySelectorAll('[data-hb-menu-entry]')].map((e) => e.getAttribute('data-hb-menu-entry'))
    expect(entries).toEqual(['copyLink', 'rename', 'move', 'delete'])
    ;(document.querySelector('[data-hb-menu-entry="move"]') as HTMLElement).click()
    await flushPromises()
    expect(wrapper.emitted('move')).toEqual([[file]])
  })
})
