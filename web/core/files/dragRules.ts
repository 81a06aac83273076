import { isFolder, isProtected, type FileNode } from './fileNode'
import { isForbiddenDestination } from './moveRules'

type DragNode = Pick<FileNode, 'id' | 'name' | 'type' | 'path' | 'parentId' | 'protectedRole'>

/** Whether a press on this node may start a drag. */
export function canStartDrag(node: Pick<FileNode, 'protectedRole'>, searching: boolean): boolean {
  return !searching && !isProtected(node)
}

/**
 * The nodes a drag carries: the selection when the dragged node is selected
 * among several, else the dragged node. Protected nodes never move, so they
 * are left out before anything is asked of the service.
 */
export function draggedNodes<T extends DragNode>(dragged: T, selection: readonly T[]): T[] {
  const carried = selection.length > 1 && selection.some((node) => node.id === dragged.id) ? selection : [dragged]
  return carried.filter((node) => !isProtected(node))
}

/**
 * The nodes a drop onto `target` moves, or none when the drop is refused: the
 * target must be a folder other than the dragged node's parent, and no moved
 * folder may land in itself or below itself (the move dialog's rule, applied
 * to every node carried, not only the one under the pointer).
 */
export function nodesToMove<T extends DragNode>(dragged: T, carried: readonly T[], target: DragNode | null): T[] {
  if (target === null || !isFolder(target)) return []
  if ((dragged.parentId ?? null) === target.id) return []
  const moving = carried.filter((node) => node.id !== target.id)
  if (moving.length === 0 || isForbiddenDestination(target, moving)) return []
  return moving
}
