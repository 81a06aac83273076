import type { FileNode } from './fileNode'

export type NodeMenuKey = 'share' | 'copyLink' | 'rename' | 'move' | 'delete'

const ORDER: NodeMenuKey[] = ['share', 'copyLink', 'rename', 'move', 'delete']

/** The entries a node's menu offers: copy link for files only; protected nodes keep share and copy link. */
export function nodeMenuEntries(node: Pick<FileNode, 'type' | 'protectedRole'>, hide: readonly string[] = []): NodeMenuKey[] {
  return ORDER.filter((key) => {
    if (hide.includes(key)) return false
    if (key === 'copyLink' && node.type !== 'FILE') return false
    if (node.protectedRole && (key === 'rename' || key === 'move' || key === 'delete')) return false
    return true
  })
}
