import { afterEach, describe, expect, it, vi } from 'vitest'
import { completeUsage, createApi, filesListQuery, type Api } from './api'
import { createApiClient, type ApiClient, type RequestOptions } from './client'
import { createTokenStore } from './tokens'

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

// Every operation through the real client: its method, path and body, and
// whether a 401 answer is refreshed and retried or surfaces at once.
type Row = [name: string, call: (api: Api) => Promise<unknown>, method: string, path: string, body: unknown, refreshed: boolean]
const OPERATIONS: Row[] = [
  ['system.health', (a) => a.system.health(), 'GET', '/health', undefined, false],
  ['connectivity.targets', (a) => a.connectivity.targets(), 'GET', '/connectivity/targets', undefined, true],
  ['auth.exchangeOidcTicket', (a) => a.auth.exchangeOidcTicket('t1'), 'POST', '/auth/oidc/ticket', { ticket: 't1' }, false],
  ['auth.me', (a) => a.auth.me(), 'GET', '/auth/me', undefined, true],
  ['auth.logout', (a) => a.auth.logout('r0'), 'POST', '/auth/logout', { refreshToken: 'r0' }, false],
  ['files.list', (a) => a.files.list('p 1', 0, 100, { q: ' x ' }), 'GET', '/files?skip=0&take=100&parentId=p+1&q=x', undefined, true],
  ['files.presignPreview', (a) => a.files.presignPreview('a/b', ['thumb']), 'POST', '/files/a%2Fb/preview/presign', { assets: ['thumb'] }, true],
  ['files.updatePreview', (a) => a.files.updatePreview('a/b', { v: 1 }), 'PATCH', '/files/a%2Fb/preview', { preview: { v: 1 } }, true],
  ['files.claimPreviewLease', (a) => a.files.claimPreviewLease('a/b', 'cloud'), 'POST', '/files/a%2Fb/preview/lease', { group: 'cloud' }, true],
  ['files.releasePreviewLease', (a) => a.files.releasePreviewLease('a/b', 'cloud', 'k'), 'DELETE', '/files/a%2Fb/preview/lease', { group: 'cloud', token: 'k' }, true],
  ['files.usage', (a) => a.files.usage(), 'GET', '/files/usage', undefined, true],
  ['files.trash', (a) => a.files.trash(), 'GET', '/files/trash?skip=0&take=100', undefined, true],
  ['files.purgeTrash', (a) => a.files.purgeTrash('a/b'), 'DELETE', '/files/trash/a%2Fb', undefined, true],
  ['files.purgeTrashBatch', (a) => a.files.purgeTrashBatch(['a', 'b']), 'POST', '/files/trash/purge', { nodeIds: ['a', 'b'] }, true],
  ['files.purgeTrashAll', (a) => a.files.purgeTrashAll(), 'POST', '/files/trash/purge', { all: true }, true],
  ['files.createFolder', (a) => a.files.createFolder('n', null), 'POST', '/files/folders', { name: 'n' }, true],
  ['files.rename', (a) => a.files.rename('a/b', 'n'), 'PATCH', '/files/a%2Fb', { name: 'n' }, true],
  ['files.move', (a) => a.files.move('a/b', 'p'), 'POST', '/files/a%2Fb/move', { parentId: 'p' }, true],
  ['files.moveMany', (a) => a.files.moveMany(['a'], null), 'POST', '/files/move', { ids: ['a'], parentId: null }, true],
  ['files.remove', (a) => a.files.remove('a/b'), 'DELETE', '/files/a%2Fb', undefined, true],
  ['files.restore', (a) => a.files.restore('a/b'), 'POST', '/files/a%2Fb/restore', undefined, true],
  ['files.accessUrl', (a) => a.files.accessUrl('a/b'), 'GET', '/files/a%2Fb/access-url', undefined, true],
  ['files.downloadUrl', (a) => a.files.downloadUrl('a/b'), 'GET', '/files/a%2Fb/download-url', undefined, true],
  ['shares.current', (a) => a.shares.current(['a']), 'POST', '/shares/current', { nodeIds: ['a'] }, true],
  ['shares.activeForNode', (a) => a.shares.activeForNode('a/b'), 'GET', '/shares/node/a%2Fb/active', undefined, true],
  ['shares.create', (a) => a.shares.create({ nodeId: 'a' }), 'POST', '/shares', { nodeId: 'a' }, true],
  ['shares.list', (a) => a.shares.list('ACTIVE', 50, 25), 'GET', '/shares?skip=50&take=25&status=ACTIVE', undefined, true],
  ['shares.get', (a) => a.shares.get('a/b'), 'GET', '/shares/a%2Fb', undefined, true],
  ['shares.copyCredentials', (a) => a.shares.copyCredentials('a/b'), 'GET', '/shares/a%2Fb/copy', undefined, true],
  ['shares.revoke', (a) => a.shares.revoke('a/b'), 'DELETE', '/shares/a%2Fb', undefined, true],
  ['uploads.init', (a) => a.uploads.init({ name: 'n' }), 'POST', '/uploads/init', { name: 'n' }, true],
  ['uploads.listParts', (a) => a.uploads.listParts('a/b'), 'GET', '/uploads/a%2Fb/parts', undefined, true],
  ['uploads.presign', (a) => a.uploads.presign('a/b', [1, 2]), 'POST', '/uploads/a%2Fb/parts', { partNumbers: [1, 2] }, true],
  ['uploads.complete', (a) => a.uploads.complete('a/b', [{ partNumber: 1, etag: 'e' }]), 'POST', '/uploads/a%2Fb/complete', { parts: [{ partNumber: 1, etag: 'e' }] }, true],
  ['uploads.abort', (a) => a.uploads.abort('a/b'), 'DELETE', '/uploads/a%2Fb', undefined, true],
]

describe('service operations', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    localStorage.clear()
  })

  it('the table holds every operation of the API', () => {
    const api = createApi(createApiClient('https://x/v1', createTokenStore()))
    const names = Object.entries(api).flatMap(([group, ops]) => Object.keys(ops).map((op) => `${group}.${op}`))
    expect(OPERATIONS.map(([name]) => name).sort()).toEqual(names.sort())
  })

  it.each(OPERATIONS)('%s: %s %s, refreshed on 401: %s', async (_name, call, method, path, body, refreshed) => {
    const base = 'https://api.example/v1'
    const sent: { method: string; path: string; body: unknown; contentType?: string; bearer?: string }[] = []
    vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
      const headers = (init.headers ?? {}) as Record<string, string>
      sent.push({
        method: init.method ?? 'GET',
        path: url.slice(base.length),
        body: init.body === undefined ? undefined : JSON.parse(String(init.body)),
        contentType: headers['Content-Type'],
        bearer: headers.Authorization,
      })
      if (url.endsWith('/auth/refresh')) return Response.json({ accessToken: 'a2', refreshToken: 'r2', expiresIn: 900 })
      // The first call is refused; its retry (with the new token) answers.
      return sent.length === 1 ? Response.json({ message: 'expired' }, { status: 401 }) : Response.json({ freeBytes: '5' })
    })
    const tokens = createTokenStore()
    tokens.write({ accessToken: 'a1', refreshToken: 'r1', expiresIn: 900 })
    const outcome = await call(createApi(createApiClient(base, tokens))).then(
      () => 'answered',
      (error: { status?: number }) => `failed ${error.status}`,
    )
    const first = { method, path, body, contentType: body === undefined ? undefined : 'application/json', bearer: 'Bearer a1' }
    if (refreshed) {
      expect(sent).toEqual([
        first,
        { method: 'POST', path: '/auth/refresh', body: { refreshToken: 'r1' }, contentType: 'application/json', bearer: undefined },
        { ...first, bearer: 'Bearer a2' },
      ])
      expect(outcome).toBe('answered')
    } else {
      expect(sent).toEqual([first])
      expect(outcome).toBe('failed 401')
    }
  })
})
