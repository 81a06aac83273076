import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createAppI18n, resetI18nForTests } from '../../../config/i18n'
import { PreviewBudget } from '../budget'
import type { ViewerContext } from '../context'
import ArchiveViewer from './ArchiveViewer.vue'

// Central directory headers and the end record: all the viewer reads.
function directoryOnlyZip(names: string[]): Uint8Array {
  const enc = new TextEncoder()
  const headers = names.map((name) => {
    const bytes = enc.encode(name)
    const out = new Uint8Array(46 + bytes.length)
    const d = new DataView(out.buffer)
    d.setUint32(0, 0x02014b50, true)
    d.setUint16(8, 0x800, true)
    d.setUint16(28, bytes.length, true)
    out.set(bytes, 46)
    return out
  })
  const size = headers.reduce((n, h) => n + h.length, 0)
  const zip = new Uint8Array(size + 22)
  let at = 0
  for (const h of headers) {
    zip.set(h, at)
    at += h.length
  }
  const end = new DataView(zip.buffer, size)
  end.setUint32(0, 0x06054b50, true)
  end.setUint16(10, names.length, true)
  end.setUint32(12, size, true)
  return zip
}

beforeEach(() => resetI18nForTests())

describe('ArchiveViewer', () => {
  it('shows each row with the file icon of its name', async () => {
    const zip = directoryOnlyZip(['Takes/', 'Takes/a.mov', 'poster.png', 'notes.txt', 'more.zip'])
    const context: ViewerContext = {
      node: { id: 'z', name: 'set.zip', size: String(zip.length) },
      spec: { kind: 'archive', maxBytes: null },
      budget: new PreviewBudget(),
      url: 'https://s/z',
      read: vi.fn(),
      readRange: vi.fn(async (start: number, end: number) => zip.slice(start, end + 1)),
    }
    const wrapper = mount(ArchiveViewer, { props: { context }, global: { plugins: [createAppI18n('en')] } })
    await flushPromises()
    expect(wrapper.emitted('ready')).toHaveLength(1)
    const rows = wrapper.findAll('[data-hb-archive-row]').map((row) => [row.find('[title]').text(), row.find('[data-hb-file-icon]').attributes('data-hb-file-icon')])
    expect(rows).toEqual([
      ['Takes', 'folder'],
      ['more.zip', 'archive'],
      ['notes.txt', 'file'],
      ['poster.png', 'image'],
    ])
    wrapper.unmount()
  })
})
