import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createAppI18n } from '../../config/i18n'
import type { OrganizationQuota } from '../api/api'
import HbQuotaBar from './HbQuotaBar.vue'
import { quotaView, type QuotaInput } from './quota'

const GiB = 1024n ** 3n
const personal = (used: bigint, quota: bigint, extra: Partial<QuotaInput> = {}): QuotaInput => ({
  used: String(used),
  reserved: '0',
  quota: String(quota),
  over: '0',
  organization: null,
  ...extra,
})
const org = (over: Partial<OrganizationQuota> = {}): OrganizationQuota => ({
  name: 'Studio North',
  frozen: false,
  poolQuotaBytes: String(100n * GiB),
  poolUsedBytes: String(10n * GiB),
  poolOverBytes: '0',
  myPoolBytes: '0',
  ...over,
})

describe('quota bar rules', () => {
  // [case, input, expected subset of the view]
  const cases: [string, QuotaInput, Record<string, unknown>][] = [
    ['nothing used', personal(0n, 10n * GiB), { percent: 0, colour: 'gradient', notice: null }],
    ['0 quota, 1 byte committed', personal(1n, 0n), { percent: 100, colour: 'danger', noOwnQuota: false }],
    ['0 quota, nothing committed', personal(0n, 0n), { percent: 0 }],
    ['reserved alone counts as committed', personal(0n, 0n, { reserved: '1' }), { percent: 100, reservedBytes: 1n }],
    ['74.9% stays gradient', personal(749n, 1000n), { colour: 'gradient' }],
    ['80% turns amber', personal(8n * GiB, 10n * GiB), { percent: 80, colour: 'amber' }],
    ['95% turns danger', personal(95n, 100n), { colour: 'danger' }],
    ['over: danger and no notice', personal(11n, 10n, { over: '1', organization: org() }), { overBytes: 1n, colour: 'danger' }],
    ['organisation with no own quota', personal(5n, 0n, { organization: org() }), { noOwnQuota: true, notice: null }],
    ['organisation: own quota used up goes to the pool', personal(10n, 10n, { organization: org() }), { notice: { key: 'quota.toPool', tone: 'muted' }, colour: 'gradient' }],
    ['organisation at 95% keeps the gradient', personal(95n, 100n, { organization: org() }), { colour: 'gradient', notice: null }],
    [
      'frozen organisation',
      personal(1n, 10n, { organization: org({ frozen: true }) }),
      { notice: { key: 'quota.frozenRestrict', tone: 'danger' } },
    ],
    // Beyond 2^53 a double can no longer tell these two apart.
    ['huge counts compared exactly', personal(2n ** 60n + 1n, 2n ** 60n, { organization: org() }), { notice: { key: 'quota.toPool', tone: 'muted' } }],
    ['huge counts one byte short', personal(2n ** 60n - 1n, 2n ** 60n, { organization: org() }), { notice: null }],
  ]
  it.each(cases)('%s', (_name, input, expected) => {
    expect(quotaView(input)).toMatchObject(expected)
  })

  const pools: [string, Partial<OrganizationQuota>, Record<string, unknown>][] = [
    ['healthy pool', {}, { state: null, colour: 'gradient', message: null, percent: 10 }],
    ['frozen pool', { frozen: true, poolOverBytes: '5' }, { state: 'frozen', colour: 'danger', message: { key: 'quota.poolFrozen', tone: 'danger' } }],
    ['pool in debt', { poolOverBytes: '1' }, { state: 'debt', colour: 'danger', message: { key: 'quota.poolDebt', tone: 'danger' } }],
    ['full pool', { poolUsedBytes: String(100n * GiB) }, { state: 'full', colour: 'amber', message: { key: 'quota.poolFull', tone: 'amber' } }],
    ['pool of 0', { poolQuotaBytes: '0', poolUsedBytes: '0' }, { percent: 100, state: 'full' }],
    ['my part shown when positive', { myPoolBytes: '2048' }, { mineBytes: 2048n }],
  ]
  it.each(pools)('%s', (_name, pool, expected) => {
    expect(quotaView(personal(1n, 10n, { organization: org(pool) })).pool).toMatchObject(expected)
  })

  it('shows used (not committed) over quota, the pending line only for reservations, and both cards for an organisation', () => {
    const i18n = createAppI18n('en')
    const frozen = mount(HbQuotaBar, {
      props: { used: String(GiB), reserved: String(512n * 1024n * 1024n), quota: String(10n * GiB), over: '0', organization: org({ frozen: true, myPoolBytes: String(GiB) }) },
      global: { plugins: [i18n] },
    })
    expect(frozen.get('[data-hb-quota-text]').text()).toBe('1.0 GB / 10.0 GB')
    expect(frozen.get('[data-hb-quota-notice]').text()).toBe('Enterprise space frozen; new uploads are restricted')
    expect(frozen.get('[data-hb-quota-pending]').text()).toBe('Reserved for uploads: 512 MB')
    expect(frozen.get('[data-hb-pool-bar]').attributes('data-colour')).toBe('danger')
    expect(frozen.get('[data-hb-pool-text]').text()).toBe('10.0 GB / 100 GB · my share 1.0 GB')
    expect(frozen.get('[data-hb-pool-message]').text()).toBe('Enterprise space is frozen')
    expect(frozen.get('[data-hb-quota-org]').text()).toBe('Studio North')

    const noOwn = mount(HbQuotaBar, {
      props: { used: '0', reserved: '0', quota: '0', over: '0', organization: org() },
      global: { plugins: [i18n] },
    })
    expect(noOwn.find('[data-hb-quota-bar]').exists()).toBe(false)
    expect(noOwn.get('[data-hb-quota-no-own]').text()).toContain('No personal quota')
    expect(noOwn.find('[data-hb-quota-pending]').exists()).toBe(false)

    const alone = mount(HbQuotaBar, {
      props: { used: '11', reserved: '0', quota: '10', over: '1', organization: null },
      global: { plugins: [i18n] },
    })
    expect(alone.get('[data-hb-quota-over]').text()).toBe('Over quota by 1 B')
    expect(alone.find('[data-hb-quota-notice]').exists()).toBe(false)
    expect(alone.find('[data-hb-quota-pool]').exists()).toBe(false)
  })
})
