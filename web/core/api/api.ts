import type { ApiClient } from './client'
import type { TokenPair } from './tokens'

const enc = encodeURIComponent

export interface SessionAnswer extends TokenPair {
  user: Record<string, unknown>
}

export interface FilesListOptions {
  q?: string
  match?: string
  category?: string
  cursor?: string
  sort?: string
  order?: string
  foldersFirst?: boolean
}

export interface OrganizationQuota {
  name: string
  frozen: boolean
  poolQuotaBytes: string
  poolUsedBytes: string
  poolOverBytes: string
  myPoolBytes: string
}

export interface QuotaRecord {
  quotaBytes: string
  usedBytes: string
  reservedBytes: string
  freeBytes: string
  personalOverBytes: string
  organization: OrganizationQuota | null
  [key: string]: unknown
}

export interface ConnectivityTargets {
  targets: { id: string; rttUrl: string; downloadUrl: string; uploadUrl: string }[]
  presignExpiresIn: number
}

export interface Page<T> {
  items: T[]
  total: number
  nextCursor?: string | null
}

type Json = Record<string, unknown>

/** The query of `files.list`, in the service's order, form-encoded. */
export function filesListQuery(
  parentId: string | null | undefined,
  skip = 0,
  take = 100,
  options: FilesListOptions = {},
): string {
  const q = new URLSearchParams()
  q.set('skip', String(skip))
  q.set('take', String(take))
  if (parentId !== undefined && parentId !== null) q.set('parentId', parentId)
  const search = options.q?.trim()
  if (search) q.set('q', search)
  if (options.match !== undefined) q.set('match', options.match)
  if (options.category !== undefined) q.set('category', options.category)
  if (options.cursor !== undefined) q.set('cursor', options.cursor)
  if (options.sort !== undefined) q.set('sort', options.sort)
  if (options.order !== undefined) q.set('order', options.order)
  if (options.foldersFirst) q.set('foldersFirst', 'true')
  return q.toString()
}

function toBigInt(value: unknown): bigint {
  if (typeof value === 'bigint') return value
  if (typeof value === 'number' && Number.isInteger(value)) return BigInt(value)
  if (typeof value === 'string' && /^\s*-?\d+\s*$/.test(value)) return BigInt(value.trim())
  throw new Error(`usage answer has no valid freeBytes: ${String(value)}`)
}

/** Completes a usage answer into the quota record; byte counts stay decimal texts. */
export function completeUsage(answer: Json): QuotaRecord {
  if (!('freeBytes' in answer) || answer.freeBytes === undefined || answer.freeBytes === null) {
    throw new Error('usage answer has no freeBytes')
  }
  const free = toBigInt(answer.freeBytes)
  const personalOverBytes =
    answer.personalOverBytes !== undefined && answer.personalOverBytes !== null
      ? String(answer.personalOverBytes)
      : free < 0n
        ? (-free).toString()
        : '0'
  return {
    ...answer,
    quotaBytes: String(answer.quotaBytes ?? '0'),
    usedBytes: String(answer.usedBytes ?? '0'),
    reservedBytes: String(answer.reservedBytes ?? '0'),
    freeBytes: free.toString(),
    personalOverBytes,
    organization: (answer.organization as OrganizationQuota | null | undefined) ?? null,
  }
}

/**
 * Every service operation the front end calls, grouped by area. With a
 * signal, every request carries it (`RequestOptions.signal`).
 */
export function createApi(client: ApiClient, signal?: AbortSignal) {
  const r: ApiClient['request'] = signal ? (path, options = {}) => client.request(path, { ...options, signal }) : client.request
  return {
    system: {
      health: () => r<Json>('/health', { skipRefresh: true }),
    },
    connectivity: {
      targets: () => r<ConnectivityTargets>('/connectivity/targets'),
    },
    auth: {
      exchangeOidcTicket: (ticket: string) =>
        r<SessionAnswer>('/auth/oidc/ticket', { method: 'POST', body: { ticket }, skipRefresh: true }),
      me: () => r<Json>('/auth/me'),
      /** Revokes the refresh token; `accessToken`, when given, is the bearer sent with it. */
      logout: (refreshToken: string, accessToken?: string) =>
        r<unknown>('/auth/logout', {
          method: 'POST',
          body: { refreshToken },
          skipRefresh: true,
          ...(accessToken === undefined ? {} : { accessToken }),
        }),
    },
    files: {
      list: (parentId?: string | null, skip = 0, take = 100, options: FilesListOptions = {}) =>
        r<Page<Json>>(`/files?${filesListQuery(parentId, skip, take, options)}`),
      presignPreview: (id: string, assets: unknown) =>
        r<{ uploads: unknown }>(`/files/${enc(id)}/preview/presign`, { method: 'POST', body: { assets } }),
      updatePreview: (id: string, preview: unknown) =>
        r<unknown>(`/files/${enc(id)}/preview`, { method: 'PATCH', body: { preview } }),
      claimPreviewLease: (id: string, group: string) =>
        r<{ acquired: boolean; token: string }>(`/files/${enc(id)}/preview/lease`, {
          method: 'POST',
          body: { group },
        }),
      releasePreviewLease: (id: string, group: string, token: string) =>
        r<unknown>(`/files/${enc(id)}/preview/lease`, { method: 'DELETE', body: { group, token } }),
      usage: async () => completeUsage(await r<Json>('/files/usage')),
      trash: (skip = 0, take = 100) => r<Page<Json>>(`/files/trash?skip=${skip}&take=${take}`),
      purgeTrash: (id: string) => r<{ affected: number; freedBytes: string }>(`/files/trash/${enc(id)}`, { method: 'DELETE' }),
      purgeTrashBatch: (nodeIds: string[]) =>
        r<{ affected: number; freedBytes: string }>('/files/trash/purge', { method: 'POST', body: { nodeIds } }),
      purgeTrashAll: () =>
        r<{ affected: number; freedBytes: string }>('/files/trash/purge', { method: 'POST', body: { all: true } }),
      createFolder: (name: string, parentId: string | null) =>
        r<Json>('/files/folders', {
          method: 'POST',
          body: parentId === null || parentId === undefined ? { name } : { name, parentId },
        }),
      rename: (id: string, name: string) => r<Json>(`/files/${enc(id)}`, { method: 'PATCH', body: { name } }),
      move: (id: string, parentId: string | null) =>
        r<Json>(`/files/${enc(id)}/move`, { method: 'POST', body: { parentId } }),
      moveMany: (ids: string[], parentId: string | null) =>
        r<{ items: { id: string; ok: boolean; node?: Json; error?: unknown }[]; moved: number }>('/files/move', {
          method: 'POST',
          body: { ids, parentId },
        }),
      remove: (id: string) => r<unknown>(`/files/${enc(id)}`, { method: 'DELETE' }),
      restore: (id: string) => r<unknown>(`/files/${enc(id)}/restore`, { method: 'POST' }),
      accessUrl: (id: string) => r<{ url: string; expiresIn: number }>(`/files/${enc(id)}/access-url`),
      downloadUrl: (id: string) => r<{ url: string }>(`/files/${enc(id)}/download-url`),
    },
    shares: {
      current: (nodeIds: string[]) => r<{ items: Json[] }>('/shares/current', { method: 'POST', body: { nodeIds } }),
      activeForNode: (id: string) => r<{ items: Json[] }>(`/shares/node/${enc(id)}/active`),
      create: (body: Json) => r<Json>('/shares', { method: 'POST', body }),
      list: (status?: string | null, skip = 0, take = 50) => {
        const q = new URLSearchParams({ skip: String(skip), take: String(take) })
        if (status !== undefined && status !== null) q.set('status', status)
        return r<{ items: Json[]; total: number; counts: Json }>(`/shares?${q.toString()}`)
      },
      get: (id: string) => r<Json>(`/shares/${enc(id)}`),
      copyCredentials: (id: string) => r<{ password: string }>(`/shares/${enc(id)}/copy`),
      revoke: (id: string) => r<unknown>(`/shares/${enc(id)}`, { method: 'DELETE' }),
    },
    uploads: {
      init: (body: Json) => r<Json>('/uploads/init', { method: 'POST', body }),
      listParts: (id: string) => r<Json>(`/uploads/${enc(id)}/parts`),
      presign: (id: string, partNumbers: number[]) =>
        r<Json>(`/uploads/${enc(id)}/parts`, { method: 'POST', body: { partNumbers } }),
      complete: (id: string, parts: unknown) =>
        r<Json>(`/uploads/${enc(id)}/complete`, { method: 'POST', body: { parts } }),
      abort: (id: string) => r<unknown>(`/uploads/${enc(id)}`, { method: 'DELETE' }),
    },
  }
}

export type Api = ReturnType<typeof createApi>
