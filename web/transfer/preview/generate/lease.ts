import type { GenerationContext, GenerationNode } from './types'

const LEASE_GROUP = 'cloud'

export interface LeaseState {
  /** True while this client holds an acquired lease (only then may it write a "none" record). */
  held: boolean
}

/**
 * Runs the work under the file's preview lease. A refused lease skips the work
 * (answers undefined); a failed claim runs it without a lease.
 */
export async function withPreviewLease<T>(
  context: GenerationContext,
  node: GenerationNode,
  work: (lease: LeaseState) => Promise<T>,
): Promise<T | undefined> {
  let token: string | null = null
  try {
    const claim = await context.api.files.claimPreviewLease(node.id, LEASE_GROUP)
    if (!claim.acquired) return undefined
    token = claim.token
  } catch {
    token = null
  }
  try {
    return await work({ held: token !== null })
  } finally {
    if (token !== null) await context.api.files.releasePreviewLease(node.id, LEASE_GROUP, token).catch(() => {})
  }
}
