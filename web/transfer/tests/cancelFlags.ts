// The back end's cancel flags as it keeps them: by whatever key the page
// passes, set by cancel_upload and left set until finish_upload of that key.
// Hashing reads one chunk per HASH_READ_MS and looks at its flag before each
// read, so a flag already set makes hash_file fail before the first read.
import type { CommandHandler } from './fakeShell'

export const HASH_READ_MS = 400
const HASH_READS = 5
const attemptKey = (args: Record<string, unknown>): string => `upload-part:${String(args.taskId)}:${String(args.attemptId)}`

/** The handlers over `flags`, which a test may read: every key the page has not finished. */
export function cancelFlags(flags = new Map<string, boolean>()): Record<string, CommandHandler> {
  const isSet = (key: string): boolean => flags.get(key) === true
  return {
    cancel_upload: (args) => void flags.set(String(args.taskId), true),
    cancel_upload_attempt: (args) => void flags.set(attemptKey(args), true),
    finish_upload_part: (args) => void flags.delete(attemptKey(args)),
    finish_upload: (args) => {
      const prefix = attemptKey({ ...args, attemptId: '' })
      for (const key of [...flags.keys()]) if (key.startsWith(prefix)) flags.delete(key)
      flags.delete(String(args.taskId))
    },
    hash_file: async (args) => {
      for (let read = 0; read < HASH_READS; read += 1) {
        if (isSet(String(args.taskId))) throw '哈希任务失败：上传已取消'
        await new Promise((resolve) => setTimeout(resolve, HASH_READ_MS))
      }
      return 'ab'.repeat(32)
    },
    put_part: (args) => {
      if (isSet(String(args.taskId)) || isSet(attemptKey(args))) throw '上传已取消'
      return `"${String(args.start)}"`
    },
  }
}
