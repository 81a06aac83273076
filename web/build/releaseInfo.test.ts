import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { currentCommit, releaseInfo } from './releaseInfo'

describe('release-info.json', () => {
  it('lists its keys in order', () => {
    const info = releaseInfo('cn', 'zh-CN', 'a'.repeat(40), new Date(Date.UTC(2026, 11, 14, 11, 0, 0, 5)))
    expect(JSON.stringify(info)).toBe(
      `{"app":"desktop","edition":"cn","defaultLocale":"zh-CN","commit":"${'a'.repeat(40)}","builtAt":"2026-12-14T11:00:00.005Z"}`,
    )
  })

  it('takes the revision from git, or 40 zeros outside a repository', () => {
    expect(currentCommit(process.cwd())).toMatch(/^[0-9a-f]{40}$/)
    const outside = mkdtempSync(join(tmpdir(), 'hb-no-git-'))
    expect(currentCommit(outside)).toBe('0'.repeat(40))
  })
})
