import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../../config/i18n'
import HbPreviewDialog from './HbPreviewDialog.vue'
import type { PreviewNode } from './context'

const file = (id: string, name: string, size = '10', mimeType: string | null = null): PreviewNode => ({ id, name, size, mimeType, type: 'FILE' })

function host(items: PreviewNode[], resolveUrl = vi.fn(async (node: PreviewNode) => `https://s/${node.id}`)) {
  const shown = ref<PreviewNode | null>(null)
  const list = ref(items)
  const reader = { readRemote: vi.fn(() => new Promise<never>(() => {})), readRemoteRange: vi.fn(() => new Promise<never>(() => {})) }
  const Host = defineComponent(() => () =>
    h(HbPreviewDialog, {
      items: list.value,
      resolveUrl,
      reader,
      canDownload: true,
      modelValue: shown.value,
      'onUpdate:modelValue': (value: PreviewNode | null) => (shown.value = value),
    }),
  )
  const wrapper = mount(Host, { global: { plugins: [createAppI18n('en')] }, attachTo: document.body })
  return { wrapper, shown, list, resolveUrl, reader }
}

const q = (selector: string) => document.querySelector<HTMLElement>(selector)
const shownName = () => q('[data-hb-preview-name]')?.textContent?.trim() ?? null

beforeEach(() => {
  document.body.innerHTML = ''
  resetI18nForTests()
})
afterEach(() => {
  document.body.innerHTML = ''
})

describe('HbPreviewDialog', () => {
  it.each([
    ['an unsupported kind', file('x', 'tool.exe'), 'unsupported', 'Sorry, this file can’t be previewed. Please download it and open it locally.'],
    ['Markdown above 2 MiB', file('x', 'readme.md', '2097153'), 'too-large', 'This file is too large to preview online. Please download it to view.'],
  ])('refuses %s before asking for an address', async (_label, node, kind, text) => {
    const { shown, resolveUrl } = host([node])
    shown.value = node
    await flushPromises()
    expect(q('[data-hb-preview-failure]')?.dataset.kind).toBe(kind)
    expect(q('[data-hb-preview-failure]')?.textContent).toContain(text)
    expect(resolveUrl).not.toHaveBeenCalled()
  })

  it('shows "unsupported" when the address cannot be had', async () => {
    const node = file('a', 'a.txt')
    const { shown } = host([node], vi.fn(async () => Promise.reject(new Error('403'))))
    shown.value = node
    await flushPromises()
    expect(q('[data-hb-preview-failure]')?.dataset.kind).toBe('unsupported')
  })

  it('pages cyclically through the files only, and ignores arrows typed into fields', async () => {
    const items = [file('a', 'a.exe'), { id: 'f', name: 'folder', type: 'FOLDER' }, file('b', 'b.exe'), file('c', 'c.exe')]
    const { shown } = host(items)
    shown.value = items[3]
    await flushPromises()
    expect(q('[data-hb-preview-counter]')?.textContent?.trim()).toBe('3 / 3')
    q('[data-hb-preview-next]')!.click()
    await flushPromises()
    expect(shownName()).toBe('a.exe')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft' }))
    await flushPromises()
    expect(shownName()).toBe('c.exe')
    const input = document.body.appendChild(document.createElement('input'))
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true }))
    await flushPromises()
    expect(shownName()).toBe('c.exe')
  })

  it('has no counter or paging with one file', async () => {
    const node = file('a', 'a.exe')
    const { shown } = host([node])
    shown.value = node
    await flushPromises()
    expect(q('[data-hb-preview-counter]')).toBeNull()
    expect(q('[data-hb-preview-next]')).toBeNull()
  })

  it.each<[string, (answer: { ok: (url: string) => void; fail: (error: Error) => void }) => void]>([
    ['address', (answer) => answer.ok('https://s/a')],
    ['failed address', (answer) => answer.fail(new Error('403'))],
  ])('drops a late %s of a file no longer shown', async (_label, late) => {
    const answer = new Map<string, { ok: (url: string) => void; fail: (error: Error) => void }>()
    const resolveUrl = vi.fn((node: PreviewNode) => new Promise<string>((ok, fail) => answer.set(node.id, { ok, fail })))
    const items = [file('a', 'a.txt'), file('b', 'b.txt')]
    const { shown, reader } = host(items, resolveUrl)
    shown.value = items[0]
    await flushPromises()
    shown.value = items[1]
    await flushPromises()
    answer.get('b')!.ok('https://s/b')
    await vi.waitFor(() => expect(JSON.stringify(reader.readRemote.mock.calls)).toContain('https://s/b'))
    // The first file's address answers last: the dialog stays on the second, still loading it.
    late(answer.get('a')!)
    await flushPromises()
    await nextTick()
    await flushPromises()
    expect(shownName()).toBe('b.txt')
    expect(JSON.stringify(reader.readRemote.mock.calls)).not.toContain('https://s/a')
    expect(q('[data-hb-preview-failure]')).toBeNull()
    expect(q('[data-hb-preview-loading]')).not.toBeNull()
  })

  it('shows the file now at the old place when the shown one leaves the list, and closes when none is left', async () => {
    const items = [file('a', 'a.exe'), file('b', 'b.exe'), file('c', 'c.exe')]
    const { shown, list } = host(items)
    shown.value = items[1]
    await flushPromises()
    list.value = [items[0], items[2]]
    await flushPromises()
    expect(shown.value?.id).toBe('c')
    list.value = []
    await flushPromises()
    await nextTick()
    expect(shown.value).toBeNull()
  })

  it('Escape first leaves the filled window, then closes', async () => {
    const node = file('a', 'a.exe')
    const { shown } = host([node])
    shown.value = node
    await flushPromises()
    q('[data-hb-preview-fill]')!.click()
    await flushPromises()
    expect(q('[data-hb-preview-dialog]')!.className).toContain('rounded-none')
    const escape = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    escape()
    await flushPromises()
    expect(shown.value?.id).toBe('a')
    expect(q('[data-hb-preview-dialog]')!.className).toContain('rounded-2xl')
    escape()
    await flushPromises()
    expect(shown.value).toBeNull()
  })
})
