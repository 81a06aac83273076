import { describe, expect, it, vi } from 'vitest'
import { ApiError } from '../../../core/api/errors'
import { imageAssets, imageSizes } from './imageAssets'
import { avif, avifAfterDecoy } from '../tests/testImages'
import { withPreviewLease } from './lease'
import { publishAssets } from './publish'
import { generateImagePreview, regeneratePreview } from './generatePreview'
import { generateAfterUpload } from '../afterUpload'
import { clipSize, clipSpan } from './videoAssets'
import { sampleTimes } from './videoFrames'
import type { GenerationContext } from './types'

describe('asset geometry', () => {
  it.each([
    [4000, 3000, { width: 128, height: 96, x: -16, y: 0 }, { width: 400, height: 300 }],
    [300, 200, { width: 144, height: 96, x: -24, y: 0 }, { width: 300, height: 200 }],
    [50, 20, { width: 240, height: 96, x: -72, y: 0 }, { width: 50, height: 20 }],
  ])('image %i x %i', (w, h, list, preview) => {
    expect(imageSizes(w, h)).toEqual({ list, preview })
  })

  it.each([
    [1920, 1080, 480, 270],
    [1080, 1920, 152, 270],
    [300, 200, 300, 200],
  ])('clip of a %i x %i video is %i x %i', (w, h, cw, ch) => {
    expect(clipSize(w, h)).toEqual({ width: cw, height: ch })
  })

  it('takes the middle 6 s of a long video and spreads samples', () => {
    expect(clipSpan(100)).toEqual({ start: 47, length: 6, frames: 90 })
    expect(sampleTimes(1, 8)).toEqual([0.25, 0.75])
    expect(sampleTimes(0.3, 8)).toEqual([])
    expect(sampleTimes(100, 10).length).toBe(10)
  })
})

describe('the source image is sized before anything decodes it', () => {
  // Every decode the generation asks for.
  function countDecodes() {
    const decoded: number[] = []
    vi.stubGlobal('createImageBitmap', async () => {
      decoded.push(1)
      throw new Error('not decodable here')
    })
    return decoded
  }

  it.each([
    ['an AVIF whose real 10240 x 10000 ispe follows a 70 KiB box with a 1 x 1 one', avifAfterDecoy(10240, 10000), false],
    ['a small AVIF', avif(640, 480), true],
  ])('%s', async (_label, data, decodes) => {
    const decoded = countDecodes()
    try {
      expect(await imageAssets(new Blob([data as BlobPart]))).toBeNull()
      expect(decoded.length > 0).toBe(decodes)
    } finally {
      vi.unstubAllGlobals()
    }
  })
})

function fakeApi(overrides: Partial<GenerationContext['api']['files']> = {}) {
  const calls: string[] = []
  const files = {
    claimPreviewLease: vi.fn(async () => (calls.push('claim'), { acquired: true, token: 't1' })),
    releasePreviewLease: vi.fn(async () => void calls.push('release')),
    presignPreview: vi.fn(async (_id: string, assets: unknown) => ({
      uploads: (assets as { slot: string }[]).map((a) => ({ slot: a.slot, url: `https://s/${a.slot}`, key: `k/${a.slot}` })),
    })),
    updatePreview: vi.fn(async (_id: string, record: unknown) => void calls.push('record:' + JSON.stringify(record))),
    accessUrl: vi.fn(async () => ({ url: 'https://s/file' })),
    ...overrides,
  }
  const put = vi.fn(async () => {})
  return { context: { api: { files }, put } as GenerationContext, files, put, calls }
}

const node = { id: 'n1', name: 'a.png', mimeType: 'image/png', size: '100' }
const asset = (type = 'image/webp') => ({ blob: new Blob(['x'], { type }), contentType: type, width: 1, height: 1 })

describe('lease', () => {
  it('skips the work when refused and runs it unleased when the claim fails', async () => {
    const refused = fakeApi({ claimPreviewLease: vi.fn(async () => ({ acquired: false, token: '' })) })
    const work = vi.fn(async () => 'done')
    expect(await withPreviewLease(refused.context, node, work)).toBeUndefined()
    expect(work).not.toHaveBeenCalled()

    const broken = fakeApi({ claimPreviewLease: vi.fn(async () => Promise.reject(new Error('offline'))) })
    await withPreviewLease(broken.context, node, work)
    expect(work).toHaveBeenCalledWith({ held: false })
    expect(broken.files.releasePreviewLease).not.toHaveBeenCalled()
  })
})

describe('publishAssets', () => {
  it('puts every slot and answers its key', async () => {
    const { context, put } = fakeApi()
    const result = await publishAssets(context, node, [{ slot: 'list', asset: asset() }, { slot: 'preview', asset: asset() }])
    expect([...result.keys]).toEqual([['list', 'k/list'], ['preview', 'k/preview']])
    expect(result.missing).toEqual([])
    expect(put).toHaveBeenCalledWith('https://s/list', 'image/webp', expect.any(Blob))
  })

  it.each([
    ['an extra slot', [{ slot: 'list', url: 'u', key: 'k' }, { slot: 'other', url: 'u', key: 'k' }], 'reject'],
    ['a slot without key', [{ slot: 'list', url: 'u' }], ['list']],
    ['a slot left out', [], ['list']],
  ])('%s', async (_label, uploads, expected) => {
    const { context } = fakeApi({ presignPreview: vi.fn(async () => ({ uploads })) })
    const run = publishAssets(context, node, [{ slot: 'list', asset: asset() }])
    if (expected === 'reject') await expect(run).rejects.toThrow('预签名槽位不匹配：other')
    else expect((await run).missing).toEqual(expected)
  })
})

describe('generateImagePreview', () => {
  it('refuses an image above 64 MiB by size without reading it, records none under the lease', async () => {
    const { context, calls } = fakeApi()
    const read = vi.fn(async () => new Blob(['x']))
    await expect(generateImagePreview(context, { ...node, size: String(64 * 1024 * 1024 + 1) }, read)).rejects.toMatchObject({
      name: 'ExpectedPreviewFailure',
    })
    expect(read).not.toHaveBeenCalled()
    expect(calls).toEqual(['claim', 'record:{"v":1,"status":"none"}', 'release'])
  })

  it('claims the lease before reading and writes no record without an acquired lease', async () => {
    const order: string[] = []
    const { context, files } = fakeApi({
      claimPreviewLease: vi.fn(async () => {
        order.push('claim')
        throw new ApiError(503, 'down')
      }),
    })
    const read = vi.fn(async () => (order.push('read'), new Blob([])))
    await expect(generateImagePreview(context, node, read)).rejects.toThrow('未能读取源文件字节')
    expect(order).toEqual(['claim', 'read'])
    expect(files.updatePreview).not.toHaveBeenCalled()
  })

  it('refuses a header that names 20000 x 20000 pixels as expected, before decoding', async () => {
    const { context, calls } = fakeApi()
    const header = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20])
    const bitmap = vi.spyOn(globalThis, 'createImageBitmap' as never)
    await expect(generateImagePreview(context, node, async () => new Blob([header]))).rejects.toThrow('源图无法解码生成预览')
    expect(bitmap).not.toHaveBeenCalled()
    expect(calls).toContain('record:{"v":1,"status":"none"}')
  })

  it.each(['image/HEIC', 'image/svg+xml'])('records none for %s after upload, under the lease, without reading it', async (mimeType) => {
    const { context, calls } = fakeApi()
    const readImage = vi.fn(async () => new Blob(['x']))
    await generateAfterUpload(context, { ...node, mimeType }, { readImage, videoUrl: async () => null })
    expect(calls).toEqual(['claim', 'record:{"v":1,"status":"none"}', 'release'])
    expect(readImage).not.toHaveBeenCalled()
    await expect(generateImagePreview(context, { ...node, mimeType }, readImage)).rejects.toThrow('不支持的图片类型')
  })
})

describe('regeneratePreview', () => {
  it('answers by type, size and a regeneration already running', async () => {
    const { context } = fakeApi()
    let release!: () => void
    const opener = vi.fn(
      () => new Promise<never>((_, reject) => (release = () => reject(new Error('stop')))),
    )
    expect(await regeneratePreview(context, { ...node, mimeType: 'application/pdf' }, opener)).toBe('unsupported')
    expect(await regeneratePreview(context, { ...node, mimeType: 'video/mp4', size: String(2 ** 31 + 1) }, opener)).toBe('too-large')
    const first = regeneratePreview(context, { ...node, mimeType: 'video/mp4' }, opener)
    await vi.waitFor(() => expect(opener).toHaveBeenCalled())
    expect(await regeneratePreview(context, { ...node, mimeType: 'video/mp4' }, opener)).toBe('busy')
    release()
    await expect(first).rejects.toThrow('stop')
  })
})
