import type { Api } from '../api/api'
import type { FileNode } from './fileNode'

interface MoveFailure {
  name: string
  error: unknown
}

export interface MoveResult {
  total: number
  moved: number
  failures: MoveFailure[]
  movedNames: string[]
}

/** A level of the move dialog: the root (id null) or a folder. */
export interface MoveLevel {
  id: string | null
  name: string
}

type MoveApi = Pick<Api['files'], 'move' | 'moveMany'>

/** Moves nodes into a folder (null: the root); request failures propagate. */
export async function moveNodes(
  api: { files: MoveApi },
  nodes: readonly Pick<FileNode, 'id' | 'name'>[],
  destinationId: string | null,
): Promise<MoveResult> {
  if (nodes.length === 1) {
    const moved = await api.files.move(nodes[0].id, destinationId)
    return { total: 1, moved: 1, failures: [], movedNames: [String(moved.name ?? nodes[0].name)] }
  }
  const answer = await api.files.moveMany(
    nodes.map((node) => node.id),
    destinationId,
  )
  const items = Array.isArray(answer.items) ? answer.items : []
  const nameOf = (id: string): string => nodes.find((node) => node.id === id)?.name ?? id
  return {
    total: items.length,
    moved: Number(answer.moved) || 0,
    failures: items.filter((item) => !item.ok).map((item) => ({ name: nameOf(item.id), error: item.error })),
    movedNames: items.filter((item) => item.ok).map((item) => String(item.node?.name ?? nameOf(item.id))),
  }
}
