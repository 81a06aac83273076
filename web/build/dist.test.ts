// @vitest-environment node
// Builds the front end into a temporary folder and checks what the program
// embeds: the page policy admits no inline script, assets live under /assets/.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { build } from 'vite'
import { ENTRY_BUDGET_BYTES, entryBudgetPlugin, entrySize } from './entryBudget'

let outDir: string

function files(dir: string, prefix = '/'): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? files(join(dir, entry.name), `${prefix}${entry.name}/`) : [`${prefix}${entry.name}`],
  )
}

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'hb-dist-'))
  // The test runner sets NODE_ENV=test, which would bundle Vue's development
  // build; the release build runs with production.
  const nodeEnv = process.env.NODE_ENV
  process.env.NODE_ENV = 'production'
  await build({
    configFile: fileURLToPath(new URL('../vite.config.ts', import.meta.url)),
    mode: 'production',
    logLevel: 'silent',
    build: { outDir, emptyOutDir: true },
  }).finally(() => {
    process.env.NODE_ENV = nodeEnv
  })
}, 600_000) // a release build; slow while the other test files run beside it

afterAll(() => rmSync(outDir, { recursive: true, force: true }))

describe('built front end', () => {
  it('holds the page, the boot logo, the build information and assets under /assets/', () => {
    const all = files(outDir)
    expect(all).toEqual(expect.arrayContaining(['/index.html', '/boot-logo.svg', '/release-info.json']))
    for (const file of all.filter((f) => !['/index.html', '/boot-logo.svg', '/release-info.json'].includes(f))) {
      expect(file.startsWith('/assets/')).toBe(true)
    }
  })

  it('has no inline script and references its assets with cross-origin mode', () => {
    const html = readFileSync(join(outDir, 'index.html'), 'utf8')
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)]
    expect(scripts).toHaveLength(1)
    const [, attributes, body] = scripts[0]
    expect(body.trim()).toBe('')
    expect(attributes).toMatch(/type="module"/)
    expect(attributes).toMatch(/\bcrossorigin\b/)
    expect(attributes).toMatch(/src="\/assets\/[^"]+\.js"/)
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/[^"]+\.css">/)
    expect(html).not.toMatch(/modulepreload/)
    expect(html).not.toMatch(/\son[a-z]+=/i) // no inline event handlers
    // order in the head: the inline style block, the module script, the style sheet
    expect(html.indexOf('<style>')).toBeLessThan(html.indexOf('<script'))
    expect(html.indexOf('<script')).toBeLessThan(html.indexOf('<link rel="stylesheet"'))
    expect(html).toContain('<div id="boot" role="status" aria-label="正在启动">')
  })

  it('writes release-info.json with its keys in order', () => {
    const info = JSON.parse(readFileSync(join(outDir, 'release-info.json'), 'utf8'))
    expect(Object.keys(info)).toEqual(['app', 'edition', 'defaultLocale', 'commit', 'builtAt'])
    expect(info).toMatchObject({ app: 'desktop', edition: 'cn', defaultLocale: 'zh-CN' })
    expect(info.commit).toMatch(/^[0-9a-f]{40}$/)
    expect(new Date(info.builtAt).toISOString()).toBe(info.builtAt)
  })

  it('evaluates no code from text at run time', () => {
    for (const file of files(outDir).filter((f) => f.endsWith('.js'))) {
      const code = readFileSync(join(outDir, file), 'utf8')
      expect(code).not.toMatch(/\bnew Function\(|\beval\(/)
    }
  })

  it('keeps the entry chunk within its gzip budget and leaves what the first paint does not need out of it', () => {
    const html = readFileSync(join(outDir, 'index.html'), 'utf8')
    const entry = html.match(/<script type="module" crossorigin src="(\/assets\/[^"]+\.js)">/)![1]
    const code = readFileSync(join(outDir, entry), 'utf8')
    expect(entrySize(entry, code).gzipBytes).toBeLessThanOrEqual(ENTRY_BUDGET_BYTES)
    // The socket library (its transport errors), the developer-only probe.
    for (const text of ['xhr poll error', 'websocket error', '__harbelleKitProbe']) expect(code).not.toContain(text)
    const lazy = files(outDir).filter((f) => f.endsWith('.js') && f !== entry)
    expect(lazy.some((f) => readFileSync(join(outDir, f), 'utf8').includes('xhr poll error'))).toBe(true)
    expect(lazy.some((f) => readFileSync(join(outDir, f), 'utf8').includes('__harbelleKitProbe'))).toBe(false)
  })
})

describe('entry budget', () => {
  it('fails the build for an entry chunk over the budget and lets a lazy chunk of any size pass', () => {
    const plugin = entryBudgetPlugin(1000)
    const generate = plugin.generateBundle as (this: unknown, options: unknown, bundle: unknown) => void
    const context = {
      error: (message: string) => {
        throw new Error(message)
      },
    }
    // Random text barely compresses: 4000 hexadecimal digits are about 2 kB gzipped.
    const noise = Array.from({ length: 2000 }, () => Math.floor(Math.random() * 256).toString(16).padStart(2, '0')).join('')
    const chunk = (fileName: string, isEntry: boolean) => ({ type: 'chunk', fileName, isEntry, code: noise })
    expect(() => generate.call(context, {}, { a: chunk('assets/lazy.js', false), b: { type: 'asset', fileName: 'x.css' } })).not.toThrow()
    expect(() => generate.call(context, {}, { a: chunk('assets/index.js', true) })).toThrow(
      /entry chunk assets\/index\.js is \d+\.\d\d kB gzip, over its budget of 1\.00 kB/,
    )
    expect(() => generate.call(context, {}, { a: { ...chunk('assets/index.js', true), code: 'x'.repeat(100_000) } })).not.toThrow()
  })
})
