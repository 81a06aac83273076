import { describe, expect, it } from 'vitest'
import { decodeText } from './decodeText'
import { failureKindOf, isTooLarge, previewKindFor } from './kinds'

describe('previewKindFor', () => {
  it.each([
    ['report.PDF', 'application/octet-stream', { kind: 'pdf', maxBytes: null }],
    ['notes', 'text/plain', { kind: 'text', maxBytes: 2097152 }],
    ['Dockerfile', null, { kind: 'text', maxBytes: 2097152, language: 'dockerfile' }],
    ['.env', null, { kind: 'unsupported', maxBytes: null }],
    ['photo.heic', 'image/heic', { kind: 'unsupported', maxBytes: null }],
    ['scan', 'IMAGE/TIFF', { kind: 'unsupported', maxBytes: null }],
    ['clip.avi', 'video/x-msvideo', { kind: 'video', maxBytes: null }],
    ['song.FLAC', '', { kind: 'audio', maxBytes: null }],
    ['a.docx', null, { kind: 'docx', maxBytes: 20971520 }],
    ['data.tsv', null, { kind: 'sheet', maxBytes: 20971520 }],
    ['book', 'application/vnd.ms-excel', { kind: 'sheet', maxBytes: 20971520 }],
    // Templates, as Word's are.
    ['budget.xltx', null, { kind: 'sheet', maxBytes: 20971520 }],
    ['budget.XLTM', null, { kind: 'sheet', maxBytes: 20971520 }],
    ['budget', 'application/vnd.openxmlformats-officedocument.spreadsheetml.template', { kind: 'sheet', maxBytes: 20971520 }],
    ['budget', 'application/vnd.ms-excel.template.macroEnabled.12', { kind: 'sheet', maxBytes: 20971520 }],
    ['letter', 'application/vnd.openxmlformats-officedocument.wordprocessingml.template', { kind: 'docx', maxBytes: 20971520 }],
    ['x.zip', null, { kind: 'archive', maxBytes: null }],
    ['x', 'application/x-zip-compressed', { kind: 'archive', maxBytes: null }],
    ['README.md', null, { kind: 'markdown', maxBytes: 2097152 }],
    ['notes', 'text/markdown', { kind: 'markdown', maxBytes: 2097152 }],
    ['main.tsx', null, { kind: 'text', maxBytes: 2097152, language: 'typescript' }],
    ['run.bat', null, { kind: 'text', maxBytes: 2097152, language: 'dos' }],
    ['app.log', null, { kind: 'text', maxBytes: 2097152, language: '' }],
    ['config', 'application/json', { kind: 'text', maxBytes: 2097152 }],
    ['build.exe', 'application/octet-stream', { kind: 'unsupported', maxBytes: null }],
    // The extension decides before the MIME type.
    ['icon.svg', 'text/plain', { kind: 'image', maxBytes: null }],
  ])('%s (%s)', (name, mime, expected) => {
    expect(previewKindFor(name, mime)).toEqual(expected)
  })

  it.each([
    ['readme.md', '2097153', true],
    ['readme.md', '2097152', false],
    ['data.csv', '21000000', true],
    ['movie.mp4', '3000000000', false],
  ])('%s of %s bytes too large: %s', (name, size, expected) => {
    expect(isTooLarge(previewKindFor(name, null), size)).toBe(expected)
  })

  it.each([
    ['PREVIEW_TOO_LARGE', 'too-large'],
    [new Error('read: PREVIEW_TOO_LARGE (limit)'), 'too-large'],
    ['网络请求失败', 'unsupported'],
    [{ message: 'PREVIEW_TOO_LARGE' }, 'unsupported'],
  ])('failure kind of %s', (error, kind) => {
    expect(failureKindOf(error)).toBe(kind)
  })
})

describe('decodeText', () => {
  it.each([
    ['UTF-8', [0xe4, 0xbd, 0xa0, 0xe5, 0xa5, 0xbd], '你好'],
    ['GB18030', [0xc4, 0xe3, 0xba, 0xc3], '你好'],
    ['UTF-8 with its mark', [0xef, 0xbb, 0xbf, 0x61], 'a'],
    ['UTF-16 LE with its mark', [0xff, 0xfe, 0x60, 0x4f, 0x7d, 0x59, 0x09, 0x00, 0x61, 0x00], '你好\ta'],
    ['UTF-16 BE with its mark', [0xfe, 0xff, 0x4f, 0x60, 0x59, 0x7d, 0x00, 0x09, 0x00, 0x61], '你好\ta'],
    ['UTF-16 LE, only its mark', [0xff, 0xfe], ''],
    ['neither UTF-8 nor GB18030: Windows-1252', [0x63, 0x61, 0x66, 0xe9, 0x20, 0x30], 'café 0'],
    ['nothing', [], ''],
  ])('%s', (_label, bytes, text) => {
    expect(decodeText(new Uint8Array(bytes))).toBe(text)
  })
})
