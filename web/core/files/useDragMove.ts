import { onBeforeUnmount, onMounted, readonly, ref, shallowRef, type Ref } from 'vue'
import type { FileNode } from './fileNode'
import { canStartDrag, draggedNodes, nodesToMove } from './dragRules'

const DRAG = { threshold: 6, edgeZone: 48, edgeStep: 12, labelOffset: 12 } as const

export interface DragLabel {
  name: string
  type: FileNode['type']
  mimeType: string | null
  count: number
  x: number
  y: number
}

interface DragOptions {
  rows: Readonly<Ref<readonly FileNode[]>>
  searching: () => boolean
  selection: () => readonly FileNode[]
  /** The drag became active: hover cards and tile playback stop. */
  onStart: () => void
  onDrop: (nodes: FileNode[], target: FileNode) => void
}

interface DragState {
  pointerId: number
  startX: number
  startY: number
  x: number
  y: number
  node: FileNode
  carried: FileNode[]
  element: HTMLElement
  scroller: HTMLElement | null
  active: boolean
  edge: -1 | 0 | 1
  frame: number | null
  body: { userSelect: string; cursor: string }
}

/** The nearest ancestor that scrolls vertically and has something to scroll. */
function scrollingAncestor(element: HTMLElement): HTMLElement | null {
  for (let at = element.parentElement; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY
    if ((overflow === 'auto' || overflow === 'scroll') && at.scrollHeight > at.clientHeight) return at
  }
  return null
}

/** Moving rows and tiles by dragging them onto folder rows ("data-hb-drop-row"). */
export function useDragMove(options: DragOptions) {
  const dropTargetId = ref<string | null>(null)
  const label = shallowRef<DragLabel | null>(null)
  const active = ref(false)
  let drag: DragState | null = null
  let swallowClicks = false
  let waitingRelease: (() => void) | null = null

  const rowById = (id: string): FileNode | undefined => options.rows.value.find((row) => row.id === id)

  function targetAt(x: number, y: number): FileNode | null {
    const under = document.elementFromPoint(x, y)
    const holder = under instanceof Element ? under.closest<HTMLElement>('[data-hb-drop-row]') : null
    const id = holder?.dataset.hbDropRow
    return id ? (rowById(id) ?? null) : null
  }

  function update(state: DragState): void {
    const { x, y } = state
    const target = targetAt(x, y)
    const moving = nodesToMove(state.node, state.carried, target)
    dropTargetId.value = target && moving.length > 0 ? target.id : null
    label.value = {
      name: state.node.name,
      type: state.node.type,
      mimeType: state.node.mimeType,
      // Over a valid target the label counts what the drop moves (a selected target stays where it is).
      count: moving.length > 0 ? moving.length : state.carried.length,
      x: x + DRAG.labelOffset,
      y: y + DRAG.labelOffset,
    }
    const top = state.scroller ? state.scroller.getBoundingClientRect().top : 0
    const bottom = state.scroller ? state.scroller.getBoundingClientRect().bottom : window.innerHeight
    state.edge = y < top + DRAG.edgeZone ? -1 : y > bottom - DRAG.edgeZone ? 1 : 0
  }

  function frame(): void {
    const state = drag
    if (!state || !state.active) return
    if (state.edge !== 0) {
      const by = state.edge * DRAG.edgeStep
      if (state.scroller) state.scroller.scrollTop += by
      else window.scrollBy(0, by)
      update(state)
    }
    state.frame = requestAnimationFrame(frame)
  }

  function activate(state: DragState): void {
    state.active = true
    active.value = true
    state.scroller = scrollingAncestor(state.element)
    try {
      state.element.setPointerCapture(state.pointerId)
    } catch {
      // the pointer may already be gone; the window listeners still follow it
    }
    window.getSelection()?.removeAllRanges()
    state.body = { userSelect: document.body.style.userSelect, cursor: document.body.style.cursor }
    document.body.style.userSelect = 'none'
    document.body.style.cursor = 'grabbing'
    options.onStart()
    state.frame = requestAnimationFrame(frame)
  }

  function onMove(event: PointerEvent): void {
    const state = drag
    if (!state || event.pointerId !== state.pointerId) return
    state.x = event.clientX
    state.y = event.clientY
    if (!state.active) {
      if (Math.hypot(state.x - state.startX, state.y - state.startY) < DRAG.threshold) return
      activate(state)
    }
    update(state)
  }

  function end(): DragState | null {
    const state = drag
    if (!state) return null
    drag = null
    window.removeEventListener('pointermove', onMove)
    window.removeEventListener('pointerup', onUp)
    window.removeEventListener('pointercancel', onCancel)
    window.removeEventListener('keydown', onKey)
    window.removeEventListener('blur', onReleaseLost)
    if (state.frame !== null) cancelAnimationFrame(state.frame)
    try {
      if (state.element.hasPointerCapture?.(state.pointerId)) state.element.releasePointerCapture(state.pointerId)
    } catch {
      // released already
    }
    dropTargetId.value = null
    label.value = null
    active.value = false
    if (state.active) {
      document.body.style.userSelect = state.body.userSelect
      document.body.style.cursor = state.body.cursor
    }
    return state
  }

  function swallowNextClick(): void {
    swallowClicks = true
    setTimeout(() => {
      swallowClicks = false
    }, 0)
  }

  function onUp(event: PointerEvent): void {
    const state = drag
    if (!state || event.pointerId !== state.pointerId) return
    if (state.active) {
      state.x = event.clientX
      state.y = event.clientY
      update(state)
    }
    const targetId = dropTargetId.value
    end()
    if (!state.active) return
    swallowNextClick()
    const target = targetId ? rowById(targetId) : undefined
    const nodes = target ? nodesToMove(state.node, state.carried, target) : []
    if (target && nodes.length > 0) options.onDrop(nodes, target)
  }

  function onCancel(event: PointerEvent): void {
    if (drag && event.pointerId === drag.pointerId) end()
  }

  // The window lost focus before the release arrived: that release goes to
  // another window and never comes here, so the drag ends without a drop.
  function onReleaseLost(): void {
    end()
  }

  // After Escape the button is still down: its release must not open the row.
  function swallowUntilRelease(pointerId: number): void {
    swallowClicks = true
    const done = (event: Event): void => {
      if (event instanceof PointerEvent && (event.pointerId !== pointerId || (event.type === 'pointerup' && event.button !== 0))) return
      stopWaiting()
      setTimeout(() => {
        swallowClicks = false
      }, 0)
    }
    const stopWaiting = (): void => {
      window.removeEventListener('pointerup', done, true)
      window.removeEventListener('pointercancel', done, true)
      window.removeEventListener('blur', done)
      waitingRelease = null
    }
    waitingRelease?.()
    waitingRelease = stopWaiting
    window.addEventListener('pointerup', done, true)
    window.addEventListener('pointercancel', done, true)
    window.addEventListener('blur', done)
  }

  function onKey(event: KeyboardEvent): void {
    if (event.key !== 'Escape' || !drag) return
    const state = end()
    if (state?.active) swallowUntilRelease(state.pointerId)
  }

  /** A press on a row or tile: a drag may follow once the pointer has moved far enough. */
  function press(event: PointerEvent, node: FileNode): void {
    // A press that never saw its release (let go outside the window) gives way to this one.
    if (drag) end()
    if (event.button !== 0 || event.pointerType === 'touch') return
    if (!canStartDrag(node, options.searching())) return
    const element = event.currentTarget
    if (!(element instanceof HTMLElement)) return
    if (event.target instanceof Element && event.target.closest('[data-hb-nodrag]')) return
    drag = {
      pointerId: event.pointerId,
      startX: event.clientX,
      startY: event.clientY,
      x: event.clientX,
      y: event.clientY,
      node,
      carried: draggedNodes(node, options.selection()),
      element,
      scroller: null,
      active: false,
      edge: 0,
      frame: null,
      body: { userSelect: '', cursor: '' },
    }
    window.addEventListener('pointermove', onMove)
    window.addEventListener('pointerup', onUp)
    window.addEventListener('pointercancel', onCancel)
    window.addEventListener('keydown', onKey)
    window.addEventListener('blur', onReleaseLost)
  }

  function filterClick(event: MouseEvent): void {
    if (!swallowClicks) return
    swallowClicks = false
    event.stopPropagation()
    event.preventDefault()
  }

  onMounted(() => document.addEventListener('click', filterClick, true))
  onBeforeUnmount(() => {
    end()
    waitingRelease?.()
    document.removeEventListener('click', filterClick, true)
  })

  return { press, dropTargetId: readonly(dropTargetId), label, active: readonly(active), end }
}
