import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { mount } from '@vue/test-utils'
import type { FileNode } from './fileNode'
import { useDragMove } from './useDragMove'

function node(id: string, extra: Partial<FileNode> = {}): FileNode {
  return { id, name: id, type: 'FILE', mimeType: null, size: '1', parentId: 'here', path: `/here/${id}`, updatedAt: '', createdAt: '', ...extra }
}

// Every drag instance goes away with its test, so none filters the next test's clicks.
const mounted: { unmount(): void }[] = []

afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
  vi.restoreAllMocks()
  vi.useRealTimers()
  document.body.innerHTML = ''
  document.body.removeAttribute('style')
})

// Rows as the view draws them: each carries its id for drops; the pointer
// "is over" whichever row `under` names.
function setup(options: { searching?: boolean; selection?: FileNode[] } = {}) {
  const rows = ref<FileNode[]>([node('f1'), node('f2'), node('dir', { type: 'FOLDER' }), node('sys', { type: 'FOLDER', protectedRole: 'app' })])
  const onDrop = vi.fn()
  const onStart = vi.fn()
  let drag!: ReturnType<typeof useDragMove>
  const wrapper = mount(
    defineComponent({
      setup() {
        drag = useDragMove({ rows, searching: () => options.searching ?? false, selection: () => options.selection ?? [], onStart, onDrop })
        return () => h('div', rows.value.map((row) => h('div', { 'data-hb-drop-row': row.id, id: `row-${row.id}` })))
      },
    }),
    { attachTo: document.body },
  )
  mounted.push(wrapper)
  let under: string | null = null
  vi.spyOn(document, 'elementFromPoint').mockImplementation(() => (under ? document.getElementById(`row-${under}`) : null))
  const pointer = (type: string, x: number, y: number, extra: PointerEventInit = {}) =>
    window.dispatchEvent(new PointerEvent(type, { pointerId: 1, clientX: x, clientY: y, button: 0, ...extra }))
  function press(id: string, extra: PointerEventInit = {}) {
    const element = document.getElementById(`row-${id}`) as HTMLElement
    const event = new PointerEvent('pointerdown', { pointerId: 1, clientX: 100, clientY: 300, button: 0, pointerType: 'mouse', ...extra })
    Object.defineProperty(event, 'currentTarget', { value: element })
    Object.defineProperty(event, 'target', { value: element })
    drag.press(event, rows.value.find((row) => row.id === id) as FileNode)
  }
  const over = (id: string | null) => (under = id)
  const clickSwallowed = () => {
    const click = new MouseEvent('click', { bubbles: true, cancelable: true })
    document.getElementById('row-f1')?.dispatchEvent(click)
    return click.defaultPrevented
  }
  return { drag, onDrop, onStart, press, pointer, over, clickSwallowed }
}

describe('drag move', () => {
  it('treats a 4 px wiggle as a click', () => {
    const t = setup()
    t.press('f1')
    t.pointer('pointermove', 103, 303)
    t.pointer('pointerup', 103, 303)
    expect([t.drag.active.value, t.onStart.mock.calls.length, t.onDrop.mock.calls.length, t.clickSwallowed()]).toEqual([false, 0, 0, false])
  })

  it('drops a file onto a folder, shows the label and the target, and swallows the release click', () => {
    vi.useFakeTimers()
    const t = setup()
    t.press('f1')
    t.over('dir')
    t.pointer('pointermove', 110, 300)
    expect(t.drag.active.value).toBe(true)
    expect(t.drag.dropTargetId.value).toBe('dir')
    expect(t.drag.label.value).toMatchObject({ name: 'f1', count: 1, x: 122, y: 312 })
    expect([document.body.style.cursor, document.body.style.userSelect]).toEqual(['grabbing', 'none'])
    t.pointer('pointerup', 110, 300)
    expect(t.onDrop).toHaveBeenCalledWith([expect.objectContaining({ id: 'f1' })], expect.objectContaining({ id: 'dir' }))
    expect([t.drag.label.value, t.drag.dropTargetId.value, document.body.style.cursor]).toEqual([null, null, ''])
    expect(t.clickSwallowed()).toBe(true)
    expect(t.clickSwallowed()).toBe(false)
  })

  it.each([
    ['a file', 'f2'],
    ['nothing', null],
  ])('shows no target over %s and moves nothing there', (_label, target) => {
    const t = setup()
    t.press('f1')
    t.over(target)
    t.pointer('pointermove', 120, 300)
    expect(t.drag.dropTargetId.value).toBe(null)
    t.pointer('pointerup', 120, 300)
    expect(t.onDrop).not.toHaveBeenCalled()
  })

  it.each([
    ['while searching', 'f1', { searching: true }, {}],
    ['on a protected folder', 'sys', {}, {}],
    ['with a touch pointer', 'f1', {}, { pointerType: 'touch' }],
    ['with the secondary button', 'f1', {}, { button: 2 }],
  ])('starts no drag %s', (_label, id, options, press) => {
    const t = setup(options)
    t.press(id, press)
    t.over('dir')
    t.pointer('pointermove', 150, 300)
    expect(t.drag.active.value).toBe(false)
  })

  it('ends on Escape and swallows clicks until the button is released', () => {
    vi.useFakeTimers()
    const t = setup({ selection: [node('f1'), node('f2')] })
    t.press('f1')
    t.over('dir')
    t.pointer('pointermove', 120, 300)
    expect(t.drag.label.value?.count).toBe(2)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(t.drag.active.value).toBe(false)
    t.pointer('pointerup', 120, 300)
    expect(t.clickSwallowed()).toBe(true)
    vi.runAllTimers()
    expect(t.clickSwallowed()).toBe(false)
    expect(t.onDrop).not.toHaveBeenCalled()
  })

  it('counts on the label only the nodes the drop moves, leaving out a selected target', () => {
    const t = setup({ selection: [node('f1'), node('f2'), node('dir', { type: 'FOLDER' })] })
    t.press('f1')
    t.pointer('pointermove', 120, 300)
    expect(t.drag.label.value?.count).toBe(3)
    t.over('dir')
    t.pointer('pointermove', 125, 300)
    expect([t.drag.dropTargetId.value, t.drag.label.value?.count]).toEqual(['dir', 2])
    t.pointer('pointerup', 125, 300)
    expect(t.onDrop.mock.calls[0][0].map((n: FileNode) => n.id)).toEqual(['f1', 'f2'])
  })

  it.each([
    ['the window loses focus', () => void window.dispatchEvent(new Event('blur'))],
    ['the next press arrives first', (t: ReturnType<typeof setup>) => t.press('f2')],
  ])('resets a drag whose release never arrives: %s', (_label, lose) => {
    vi.useFakeTimers()
    const t = setup()
    t.press('f1')
    t.over('dir')
    t.pointer('pointermove', 120, 300)
    expect(t.drag.active.value).toBe(true)
    lose(t)
    expect([t.drag.active.value, t.drag.label.value, t.drag.dropTargetId.value]).toEqual([false, null, null])
    expect([document.body.style.cursor, document.body.style.userSelect]).toEqual(['', ''])
    t.pointer('pointerup', 120, 300)
    vi.runAllTimers()
    expect(t.onDrop).not.toHaveBeenCalled()
    expect(t.clickSwallowed()).toBe(false)
  })

  it('scrolls the window 12 px a frame while the pointer stays within 48 px of its edge', () => {
    vi.useFakeTimers()
    const scrollBy = vi.spyOn(window, 'scrollBy').mockImplementation(() => {})
    const t = setup()
    t.press('f1')
    t.pointer('pointermove', 100, window.innerHeight - 20)
    vi.advanceTimersByTime(50)
    expect(scrollBy.mock.calls.length).toBeGreaterThan(0)
    expect(scrollBy.mock.calls.every(([x, y]) => x === 0 && y === 12)).toBe(true)
    scrollBy.mockClear()
    t.pointer('pointermove', 100, 20)
    vi.advanceTimersByTime(50)
    expect(scrollBy.mock.calls.length).toBeGreaterThan(0)
    expect(scrollBy.mock.calls.every(([x, y]) => x === 0 && y === -12)).toBe(true)
    scrollBy.mockClear()
    t.pointer('pointermove', 100, window.innerHeight / 2)
    vi.advanceTimersByTime(50)
    expect(scrollBy).not.toHaveBeenCalled()
    t.pointer('pointerup', 100, window.innerHeight / 2)
  })
})
