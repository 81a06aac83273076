// The quota bars' figures, on byte counts given as decimal texts (they may
// exceed what a double holds exactly).
import { usagePercent } from '../../config/format'
import type { OrganizationQuota } from '../api/api'

export type BarColour = 'danger' | 'amber' | 'gradient'
type PoolState = 'frozen' | 'debt' | 'full' | null

export interface QuotaInput {
  used: string
  reserved: string
  quota: string
  over: string
  organization: OrganizationQuota | null
}

interface QuotaView {
  noOwnQuota: boolean
  percent: number
  overBytes: bigint | null
  notice: { key: 'quota.frozenRestrict' | 'quota.toPool'; tone: 'danger' | 'muted' } | null
  colour: BarColour
  reservedBytes: bigint | null
  pool: {
    percent: number
    state: PoolState
    colour: BarColour
    message: { key: string; tone: 'amber' | 'danger' } | null
    mineBytes: bigint | null
  } | null
}

/** A byte count from its decimal text; anything else counts as 0. */
export function bytes(value: unknown): bigint {
  if (typeof value === 'bigint') return value
  if (typeof value === 'number' && Number.isInteger(value)) return BigInt(value)
  if (typeof value === 'string' && /^-?\d+$/.test(value.trim())) return BigInt(value.trim())
  return 0n
}

// usagePercent works on numbers; scale both sides down together so a ratio of
// huge counts stays exact enough for a bar.
function percentOf(part: bigint, whole: bigint): number {
  let p = part
  let w = whole
  while (w > 2n ** 52n || p > 2n ** 52n) {
    p /= 1024n
    w /= 1024n
  }
  return usagePercent(Number(p), Number(w))
}

export function quotaView(input: QuotaInput): QuotaView {
  const used = bytes(input.used)
  const reserved = bytes(input.reserved)
  const quota = bytes(input.quota)
  const over = bytes(input.over)
  const org = input.organization
  const committed = used + reserved
  const noOwnQuota = org !== null && quota === 0n
  const percent = quota <= 0n ? (committed > 0n ? 100 : 0) : percentOf(committed, quota)
  const overBytes = over > 0n ? over : null

  let notice: QuotaView['notice'] = null
  if (org?.frozen) notice = { key: 'quota.frozenRestrict', tone: 'danger' }
  else if (org && quota > 0n && committed >= quota) notice = { key: 'quota.toPool', tone: 'muted' }

  let colour: BarColour
  if (overBytes !== null) colour = 'danger'
  else if (org) colour = 'gradient'
  else if (percent >= 90) colour = 'danger'
  else if (percent >= 75) colour = 'amber'
  else colour = 'gradient'

  let pool: QuotaView['pool'] = null
  if (org) {
    const poolQuota = bytes(org.poolQuotaBytes)
    const poolUsed = bytes(org.poolUsedBytes)
    const state: PoolState = org.frozen
      ? 'frozen'
      : bytes(org.poolOverBytes) > 0n
        ? 'debt'
        : poolUsed >= poolQuota
          ? 'full'
          : null
    const mine = bytes(org.myPoolBytes)
    pool = {
      percent: poolQuota <= 0n ? 100 : percentOf(poolUsed, poolQuota),
      state,
      colour: state === 'frozen' || state === 'debt' ? 'danger' : state === 'full' ? 'amber' : 'gradient',
      message:
        state === null
          ? null
          : {
              key: state === 'frozen' ? 'quota.poolFrozen' : state === 'debt' ? 'quota.poolDebt' : 'quota.poolFull',
              tone: state === 'full' ? 'amber' : 'danger',
            },
      mineBytes: mine > 0n ? mine : null,
    }
  }

  return { noOwnQuota, percent, overBytes, notice, colour, reservedBytes: reserved > 0n ? reserved : null, pool }
}
