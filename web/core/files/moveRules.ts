import type { FileNode } from './fileNode'

type Placed = Pick<FileNode, 'type' | 'path'>

/** Whether `folder` is `target` itself or lies below it (by path). */
function isInsideOrSelf(folder: Pick<FileNode, 'id' | 'path'>, target: Pick<FileNode, 'id' | 'path'>): boolean {
  return folder.id === target.id || folder.path.startsWith(`${target.path}/`)
}

/** A folder no moved folder may go into: one of them, or one below one of them. */
export function isForbiddenDestination(folder: Pick<FileNode, 'id' | 'path'>, targets: readonly (Placed & Pick<FileNode, 'id'>)[]): boolean {
  return targets.some((target) => target.type === 'FOLDER' && isInsideOrSelf(folder, target))
}

/** Every target already sits in the destination: nothing to move. */
export function isPointlessMove(targets: readonly Pick<FileNode, 'parentId'>[], destinationId: string | null): boolean {
  return targets.length > 0 && targets.every((target) => (target.parentId ?? null) === destinationId)
}
