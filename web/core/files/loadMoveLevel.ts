import type { Api } from '../api/api'
import type { FileNode } from './fileNode'

const MOVE_LEVEL_TAKE = 200
const MOVE_LEVEL_MAX_FOLDERS = 1000

/** The subfolders of one level, in the service's order: whole answers of 200 until 1,000 folders. */
export async function loadMoveLevel(api: { files: Pick<Api['files'], 'list'> }, parentId: string | null): Promise<FileNode[]> {
  const folders: FileNode[] = []
  for (let skip = 0; ; skip += MOVE_LEVEL_TAKE) {
    const answer = await api.files.list(parentId, skip, MOVE_LEVEL_TAKE)
    const items = (Array.isArray(answer.items) ? answer.items : []) as unknown as FileNode[]
    folders.push(...items.filter((node) => node.type === 'FOLDER'))
    if (items.length < MOVE_LEVEL_TAKE || folders.length >= MOVE_LEVEL_MAX_FOLDERS) return folders
  }
}
