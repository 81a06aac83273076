// Small on purpose: the close flow imports it without loading the transfer module.

/** The number of uploads of the session's queue still running (0 before the queue exists). */
export function activeUploadCount(session: { uploads: unknown }): number {
  const count = (session.uploads as { activeCount?: { value?: unknown } } | null)?.activeCount?.value
  return typeof count === 'number' ? count : 0
}
