import { nextTick } from 'vue'

/**
 * A selection checkbox only shows the selection. The browser toggles the box
 * on every click, but a click may leave the selection as it was (a Shift
 * range that is already selected), and then no re-render corrects the box;
 * so after each click the box takes the selection's state again.
 */
export async function showSelectionState(box: HTMLInputElement, state: () => { checked: boolean; indeterminate?: boolean }): Promise<void> {
  await nextTick()
  const { checked, indeterminate = false } = state()
  box.checked = checked
  box.indeterminate = indeterminate
}
