// The upload journal in the back end: one row per upload task that must
// survive an unexpected exit. Callers never wait for it, but the calls of one
// task reach the back end in order: a "done" that overtook its own register
// would leave a pending row behind (uploaded again at the next start), and a
// retry's register overtaken by the earlier "failed" would lose the row.

export type JournalOutcome = 'done' | 'cancelled' | 'failed' | 'dismissed'

interface JournalRow {
  taskId: string
  localPath: string
  parentId: string | null
  clientRequestId: string
  accountId?: string | null
}

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>

interface UploadJournal {
  register(row: JournalRow): void
  settle(taskId: string, outcome: JournalOutcome): void
  /** Resolves once every call sent so far has been answered (for tests and shutdown). */
  idle(): Promise<void>
}

export function createUploadJournal(invoke: Invoke, onError: (error: unknown) => void): UploadJournal {
  const tails = new Map<string, Promise<void>>()

  function enqueue(taskId: string, command: string, args: Record<string, unknown>): void {
    const previous = tails.get(taskId) ?? Promise.resolve()
    const next = previous.then(() => invoke(command, args)).then(
      () => {},
      (error: unknown) => onError(error),
    )
    tails.set(taskId, next)
    void next.then(() => {
      if (tails.get(taskId) === next) tails.delete(taskId)
    })
  }

  return {
    register(row) {
      const args: Record<string, unknown> = {
        taskId: row.taskId,
        localPath: row.localPath,
        parentId: row.parentId,
        clientRequestId: row.clientRequestId,
      }
      if (row.accountId) args.accountId = row.accountId
      enqueue(row.taskId, 'register_upload_task', args)
    },
    settle(taskId, outcome) {
      enqueue(taskId, 'settle_upload_task', { taskId, outcome })
    },
    async idle() {
      while (tails.size > 0) await Promise.all([...tails.values()])
    },
  }
}
