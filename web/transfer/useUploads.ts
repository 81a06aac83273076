import { useSession, type Session } from '../core/session/session'
import type { UploadQueue } from './queue'

/** The session's upload queue with its whole surface (submit, tasks, retry, …). */
export function uploadQueueOf(session: Pick<Session, 'uploads'>): UploadQueue {
  return session.uploads as unknown as UploadQueue
}

export function useUploads(): UploadQueue {
  return uploadQueueOf(useSession())
}
