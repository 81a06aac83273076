import { computed, ref, shallowRef, type Ref } from 'vue'
import type { FileNode } from './fileNode'

/** Batch mode and the selection of the files page (kept across pages, in insertion order). */
export function useFilesSelection(rows: Readonly<Ref<readonly FileNode[]>>) {
  const batch = ref(false)
  const selected = shallowRef(new Map<string, FileNode>())
  const anchor = ref(0)

  const commit = (next: Map<string, FileNode>): void => {
    selected.value = next
  }

  function clear(): void {
    commit(new Map())
  }

  function setBatch(on: boolean): void {
    batch.value = on
    if (!on) clear()
  }

  function toggle(index: number): void {
    const node = rows.value[index]
    if (!node) return
    const next = new Map(selected.value)
    if (next.has(node.id)) next.delete(node.id)
    else next.set(node.id, node)
    commit(next)
    anchor.value = index
  }

  function addRange(index: number): void {
    const from = Math.min(anchor.value, index)
    const to = Math.max(anchor.value, index)
    const next = new Map(selected.value)
    for (let i = from; i <= to; i++) {
      const node = rows.value[i]
      if (node && !next.has(node.id)) next.set(node.id, node)
    }
    commit(next)
  }

  /** A checkbox click: Shift adds the range from the anchor, else the row toggles. */
  function pick(index: number, shiftKey: boolean): void {
    if (shiftKey) addRange(index)
    else toggle(index)
  }

  /** A click on a row's main button in batch mode; answers whether it was taken as a selection. */
  function modifiedClick(index: number, event: Pick<MouseEvent, 'shiftKey' | 'ctrlKey' | 'metaKey'>): boolean {
    if (!batch.value) return false
    if (event.ctrlKey || event.metaKey) {
      toggle(index)
      return true
    }
    if (event.shiftKey) {
      addRange(index)
      return true
    }
    return false
  }

  const allSelected = computed(() => rows.value.length > 0 && rows.value.every((node) => selected.value.has(node.id)))
  const someSelected = computed(() => !allSelected.value && rows.value.some((node) => selected.value.has(node.id)))

  function toggleAll(): void {
    const next = new Map(selected.value)
    if (allSelected.value) for (const node of rows.value) next.delete(node.id)
    else for (const node of rows.value) if (!next.has(node.id)) next.set(node.id, node)
    commit(next)
  }

  return {
    batch,
    selected,
    selectedNodes: computed(() => [...selected.value.values()]),
    isSelected: (id: string): boolean => selected.value.has(id),
    setBatch,
    leave: () => setBatch(false),
    clear,
    pick,
    modifiedClick,
    allSelected,
    someSelected,
    toggleAll,
  }
}
