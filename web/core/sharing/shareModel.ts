import { isApiError } from '../api/errors'
import { reportError } from '../telemetry/reporter'

export const shareStatuses = ['PENDING', 'ACTIVE', 'EXPIRED', 'REVOKED', 'BLOCKED', 'SOURCE_MISSING'] as const
type ShareStatus = (typeof shareStatuses)[number]

/** A file or folder as the files operations answer it; the fields the share pages read. */
export interface SharedNode {
  id: string
  name: string
  type: 'FILE' | 'FOLDER' | string
  mimeType?: string | null
  size?: string | number | null
  preview?: unknown
  [key: string]: unknown
}

export interface ShareRecord {
  id: string
  token: string
  nodeId: string
  rootType: 'FILE' | 'FOLDER' | string
  rootName: string
  path: string
  file?: SharedNode | null
  status: ShareStatus | string
  hasPassword: boolean
  password?: string | null
  allowDownload: boolean
  startsAt?: string | null
  expiresAt?: string | null
  createdAt?: string | null
  revokedAt?: string | null
  blockedAt?: string | null
  blockedReason?: string | null
  viewCount?: number
  downloadCount?: number
}

export type ShareStatusCounts = Partial<Record<ShareStatus | 'ALL', number>>

export function isLiveShareStatus(status: string): boolean {
  return status === 'ACTIVE' || status === 'PENDING'
}

/** Badge colours of the statuses. */
const shareStatusClasses: Record<ShareStatus, string> = {
  PENDING: 'bg-hb-cyan/15 text-hb-cyan',
  ACTIVE: 'bg-hb-success/15 text-hb-success',
  EXPIRED: 'bg-hb-surface-strong text-hb-muted',
  REVOKED: 'bg-hb-surface-strong text-hb-muted',
  BLOCKED: 'bg-hb-danger/15 text-hb-danger',
  SOURCE_MISSING: 'bg-hb-danger/15 text-hb-danger',
}

export function shareStatusClass(status: string): string {
  return shareStatusClasses[status as ShareStatus] ?? shareStatusClasses.EXPIRED
}

/** The web app address of a share: "/shares/<token>" on the web app origin. */
export function buildShareLink(origin: string, token: string): string {
  return new URL(`/shares/${encodeURIComponent(token)}`, origin).toString()
}

export const simpleShareCodes = ['515151', '909090', '242424', '535353', '818181', '373737', '959595', '484848'] as const

function randomUint32(): number {
  return crypto.getRandomValues(new Uint32Array(1))[0]
}

export function randomShareCode(): string {
  const values = crypto.getRandomValues(new Uint32Array(6))
  return Array.from(values, (v) => String(v % 10)).join('')
}

/** Another of the simple codes than the one shown. */
export function pickSimpleShareCode(current: string): string {
  const candidates = simpleShareCodes.filter((code) => code !== current)
  if (candidates.length === 0) return simpleShareCodes[0]
  return candidates[randomUint32() % candidates.length]
}

/** Service errors are already counted by the service; anything else goes to telemetry. */
export function reportShareError(error: unknown): void {
  if (isApiError(error)) return
  reportError(error instanceof Error ? error : new Error(String(error)), { source: 'feature:shares' })
}
