import { readdirSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  createAppI18n,
  hasMessage,
  messages,
  readCookieLocale,
  readStoredLocale,
  resetI18nForTests,
  storeLocale,
  translate,
} from './i18n'
import { formatBytes, formatDateTime, usagePercent } from './format'

function clearCookies(): void {
  for (const part of document.cookie.split(';')) {
    const name = part.split('=')[0].trim()
    if (name) document.cookie = `${name}=;path=/;max-age=0`
  }
}

type Tree = { [key: string]: string | Tree }
const flatten = (tree: Tree, prefix = ''): [string, string][] =>
  Object.entries(tree).flatMap(([k, v]) => (typeof v === 'string' ? [[prefix + k, v]] : flatten(v, `${prefix}${k}.`)))

beforeEach(() => {
  localStorage.clear()
  clearCookies()
  resetI18nForTests()
})
afterEach(() => {
  localStorage.clear()
  clearCookies()
})

describe('catalogue', () => {
  const zh = flatten(messages['zh-CN'])
  const en = flatten(messages.en)

  it('holds the same keys in the same order in both languages', () => {
    expect(en.map(([k]) => k)).toEqual(zh.map(([k]) => k))
    expect(zh.length).toBeGreaterThan(400)
  })

  it('uses the same placeholders in both languages and no special characters', () => {
    const names = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
    const enTexts = new Map(en)
    for (const [key, text] of zh) {
      expect(names(enTexts.get(key)!), key).toEqual(names(text))
      for (const t of [text, enTexts.get(key)!]) {
        expect(t, key).not.toMatch(/[|@]/)
        expect(t.replace(/\{\w+\}/g, ''), key).not.toMatch(/[{}]/)
      }
    }
  })

  // Texts of the file list, its dialogs and the preview that are easy to confuse
  // (the two copy-link labels) or to shorten by mistake.
  it.each([
    ['files.protectedDir', '系统保护目录：不可改名、移动或删除，可分享', 'System-protected folder: cannot be renamed, moved or deleted; sharing is allowed'],
    ['files.toast.folderGone', '当前文件夹已被删除或移动，已返回「我的文件」', 'The current folder was deleted or moved. Returned to My files.'],
    ['files.dialog.move.root', '我的文件', 'My files'],
    ['files.dialog.move.forbidden', '不能移动到自身或其子目录', 'Cannot move into itself or its own subfolder'],
    ['files.dialog.move.here', '已在此目录，无需移动', 'Already in this folder'],
    ['files.dialog.delete.desc', '确定删除「{name}」？可在回收站还原。', 'Delete “{name}”? You can restore it from the recycle bin.'],
    ['files.copyDirectLink', '复制链接', 'Copy link'],
    ['files.a11y.more', '更多操作 {name}', 'More actions for {name}'],
    ['preview.copyLink', '复制文件直链', 'Copy direct file link'],
    ['preview.unsupported', '抱歉！此文件无法预览，请您尝试下载到本地打开', 'Sorry, this file can’t be previewed. Please download it and open it locally.'],
    ['preview.tooLarge', '文件较大，暂不支持在线预览，请您下载到本地查看', 'This file is too large to preview online. Please download it to view.'],
    ['preview.expand', '铺满窗口', 'Fill window'],
    ['preview.restore', '还原大小', 'Restore size'],
    ['preview.sheetTruncated', '仅显示前 {rows} 行、{cols} 列，完整内容请下载查看', 'Showing the first {rows} rows and {cols} columns. Download to see everything.'],
    ['preview.archiveSummary', '共 {count} 个文件 · 解压后 {size}', '{count} files · {size} uncompressed'],
    ['preview.emptyArchive', '此文件夹为空', 'This folder is empty'],
    ['preview.player.play', '播放 / 暂停', 'Play / pause'],
    ['preview.player.mute', '静音 / 取消静音', 'Mute / unmute'],
    ['preview.player.rate', '播放速度', 'Playback speed'],
    ['preview.player.loop', '循环播放', 'Loop playback'],
  ])('holds the product text of %s', (key, zhText, enText) => {
    expect(new Map(zh).get(key)).toBe(zhText)
    expect(new Map(en).get(key)).toBe(enText)
  })
})

// Every quoted text of the front end's code that names a catalogue entry
// (its first part is a top-level group of the catalogue), with where it is.
// Attribute values of templates (`:used="quota.usedBytes"`) are expressions, not texts.
function keysInCode(groups: Set<string>): [key: string, where: string][] {
  const root = join(dirname(fileURLToPath(import.meta.url)), '..') + '/'
  const sources = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
      const path = join(dir, entry.name)
      if (entry.isDirectory()) return ['node_modules', 'dist', 'dist-dev', 'messages', 'tests', 'build'].includes(entry.name) ? [] : sources(path)
      return /\.(ts|vue)$/.test(entry.name) && !entry.name.endsWith('.test.ts') && !entry.name.endsWith('.d.ts') ? [path] : []
    })
  const found: [string, string][] = []
  for (const file of sources(root)) {
    for (const match of readFileSync(file, 'utf8').matchAll(/(?<!=)(['"])([a-z][A-Za-z0-9]*(?:\.[A-Za-z0-9_-]+)+)\1/g)) {
      if (groups.has(match[2].split('.')[0])) found.push([match[2], file.slice(root.length)])
    }
  }
  return found
}

describe('keys used by the code', () => {
  it('are present in both catalogues', () => {
    const zh = new Set(flatten(messages['zh-CN']).map(([k]) => k))
    const en = new Set(flatten(messages.en).map(([k]) => k))
    const used = keysInCode(new Set(Object.keys(messages['zh-CN'])))
    // The scan sees the code's keys: the title bar's and the sign-in dialog's at least.
    expect(used.map(([k]) => k)).toEqual(expect.arrayContaining(['window.minimize', 'auth.ssoButton', 'common.close']))
    expect(used.filter(([key]) => !zh.has(key) || !en.has(key))).toEqual([])
  })
})

describe('stored locale', () => {
  it('is null when nothing is stored', () => {
    expect(readStoredLocale()).toBeNull()
  })

  it('reads local storage first', () => {
    localStorage.setItem('hb.locale', 'en')
    expect(readStoredLocale()).toBe('en')
  })

  it('falls through an unsupported stored value to the cookie', () => {
    localStorage.setItem('hb.locale', 'fr')
    document.cookie = 'hb_locale=en;path=/'
    expect(readStoredLocale()).toBe('en')
  })

  it('lets the first hb_locale cookie decide', () => {
    expect(readCookieLocale('theme=dark; hb_locale=fr; hb_locale=en')).toBeNull()
    expect(readCookieLocale('a=1;  hb_locale=zh-CN ; b=2')).toBe('zh-CN')
    expect(readCookieLocale('hb_locale=%E4')).toBeNull()
    expect(readCookieLocale('hb_localex=en')).toBeNull()
    expect(readCookieLocale('')).toBeNull()
  })

  it('stores to local storage and the cookie with its attributes', () => {
    let owner: object = document
    while (!Object.prototype.hasOwnProperty.call(owner, 'cookie')) owner = Object.getPrototypeOf(owner)
    const setter = vi.spyOn(owner as Document, 'cookie', 'set')
    storeLocale('en')
    expect(localStorage.getItem('hb.locale')).toBe('en')
    expect(setter).toHaveBeenCalledWith('hb_locale=en;path=/;max-age=31536000;samesite=lax')
    localStorage.clear()
    expect(readStoredLocale()).toBe('en')
  })
})

describe('lookup', () => {
  it('returns the key before the instance exists', () => {
    expect(translate('common.confirm')).toBe('common.confirm')
    expect(hasMessage('common.confirm')).toBe(false)
  })

  it('translates with parameters in the current locale', () => {
    const i18n = createAppI18n('zh-CN')
    expect(translate('common.confirm')).toBe('确定')
    expect(translate('upload.phase.retrying', { attempt: 2, delay: 5 })).toBe('网络波动，第 2 次重试（5 秒后）')
    expect(hasMessage('apiError.NETWORK')).toBe(false)
    expect(translate('no.such.key')).toBe('no.such.key')
    i18n.global.locale.value = 'en'
    expect(translate('apiError.UPLOAD_PART_FAILED', { status: 503 })).toBe('Part upload failed (HTTP 503)')
    expect(translate('auth.legal.bracketOpen')).toBe('')
    expect(translate('quota.noOwn')).toBe('No personal quota\nContact your enterprise owner/org for more space')
  })
})

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1280, '1.3 KB'],
    [102400, '100 KB'],
    [1048575, '1024 KB'],
    [-2048, '-2.0 KB'],
    [1024 ** 5, '1024 TB'],
    [1024 ** 3 * 1.25, '1.3 GB'],
    ['2048', '2.0 KB'],
    ['abc', '—'],
    ['', '0 B'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
  ])('%s gives %s', (value, text) => {
    expect(formatBytes(value)).toBe(text)
  })
})

describe('formatDateTime and usagePercent', () => {
  it('formats dates and refuses non-dates', () => {
    expect(formatDateTime('no date')).toBe('—')
    expect(formatDateTime(undefined)).toBe('—')
    const when = Date.UTC(2026, 0, 2, 3, 4, 5)
    expect(formatDateTime(when, 'en')).toBe(new Date(when).toLocaleString('en'))
    expect(formatDateTime(new Date(when).toISOString())).toBe(new Date(when).toLocaleString('zh-CN'))
  })

  it('bounds the percentage', () => {
    expect(usagePercent(50, 0)).toBe(0)
    expect(usagePercent(150, 100)).toBe(100)
    expect(usagePercent(-5, 100)).toBe(0)
    expect(usagePercent('25', '200')).toBe(12.5)
    expect(usagePercent(1, 3)).toBeCloseTo(33.333, 2)
  })
})
