import { describe, expect, it, vi } from 'vitest'
import { completeUsage, createApi, filesListQuery } from './api'
import type { ApiClient, RequestOptions } from './client'

function recorder() {
  const calls: [string, RequestOptions | undefined][] = []
  const client: ApiClient = {
    baseUrl: 'https://x/v1',
    tokens: { read: () => null, write: () => {} },
    refresh: async () => 'invalid',
    request: vi.fn(async (path: string, options?: RequestOptions) => {
      calls.push([path, options])
      return { freeBytes: '5' } as never
    }),
  }
  return { api: createApi(client), calls }
}

describe('files.list query', () => {
  it('keeps the service order and leaves out a blank search', () => {
    expect(filesListQuery('p1', 0, 100, { q: '  ' })).toBe('skip=0&take=100&parentId=p1')
    expect(
      filesListQuery('p1', 50, 25, {
        foldersFirst: true,
        order: 'desc',
        sort: 'name',
        cursor: 'c',
        category: 'video',
        match: 'prefix',
        q: '  a b ',
      }),
    ).toBe('skip=50&take=25&parentId=p1&q=a+b&match=prefix&category=video&cursor=c&sort=name&order=desc&foldersFirst=true')
    expect(filesListQuery(null)).toBe('skip=0&take=100')
    expect(filesListQuery(undefined, 0, 100, { foldersFirst: false })).toBe('skip=0&take=100')
  })

  it('is what files.list sends', async () => {
    const { api, calls } = recorder()
    await api.files.list('p1', 0, 100, { q: '  ' })
    expect(calls[0][0]).toBe('/files?skip=0&take=100&parentId=p1')
  })
})

describe('operations', () => {
  it('uses the right paths, bodies and refresh rule', async () => {
    const { api, calls } = recorder()
    await api.system.health()
    await api.auth.logout('r')
    await api.auth.exchangeOidcTicket('t')
    await api.files.restore('a/b')
    await api.files.createFolder('n', null)
    await api.files.createFolder('n', 'p')
    await api.files.releasePreviewLease('id', 'cloud', 'tok')
    await api.files.trash()
    await api.files.purgeTrashAll()
    await api.shares.list('ACTIVE')
    await api.shares.list()
    await api.uploads.presign('u 1', [1, 2])
    expect(calls).toEqual([
      ['/health', { skipRefresh: true }],
      ['/auth/logout', { method: 'POST', body: { refreshToken: 'r' }, skipRefresh: true }],
      ['/auth/oidc/ticket', { method: 'POST', body: { ticket: 't' }, skipRefresh: true }],
      ['/files/a%2Fb/restore', { method: 'POST' }],
      ['/files/folders', { method: 'POST', body: { name: 'n' } }],
      ['/files/folders', { method: 'POST', body: { name: 'n', parentId: 'p' } }],
      ['/files/id/preview/lease', { method: 'DELETE', body: { group: 'cloud', token: 'tok' } }],
      ['/files/trash?skip=0&take=100', undefined],
      ['/files/trash/purge', { method: 'POST', body: { all: true } }],
      ['/shares?skip=0&take=50&status=ACTIVE', undefined],
      ['/shares?skip=0&take=50', undefined],
      ['/uploads/u%201/parts', { method: 'POST', body: { partNumbers: [1, 2] } }],
    ])
  })
})

describe('usage completion', () => {
  it('derives the personal overage from a negative free count', () => {
    expect(completeUsage({ freeBytes: '-1024' }).personalOverBytes).toBe('1024')
    expect(completeUsage({ freeBytes: '5' }).personalOverBytes).toBe('0')
    expect(completeUsage({ freeBytes: '5', personalOverBytes: '7' }).personalOverBytes).toBe('7')
  })

  it('keeps counts beyond the exact range of a double', () => {
    const usage = completeUsage({
      quotaBytes: '18446744073709551616',
      usedBytes: '18446744073709551617',
      reservedBytes: '0',
      freeBytes: '-18446744073709551617',
    })
    expect(usage.freeBytes).toBe('-18446744073709551617')
    expect(usage.personalOverBytes).toBe('18446744073709551617')
    expect(usage.organization).toBeNull()
  })

  it('keeps the organization and fails without freeBytes', () => {
    const org = { name: 'o', frozen: false, poolQuotaBytes: '1', poolUsedBytes: '0', poolOverBytes: '0', myPoolBytes: '0' }
    expect(completeUsage({ freeBytes: 0, organization: org }).organization).toEqual(org)
    expect(() => completeUsage({ usedBytes: '1' })).toThrow()
  })

  it('is applied by files.usage', async () => {
    const { api } = recorder()
    await expect(api.files.usage()).resolves.toMatchObject({ freeBytes: '5', personalOverBytes: '0', organization: null })
  })
})
