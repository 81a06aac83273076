export type NameRuleCode = 'required' | 'length' | 'characters' | 'dot' | 'trailing' | 'reserved'

// eslint-disable-next-line no-control-regex
const FORBIDDEN = /[/\\:*?"<>|\u0000-\u001f]/
const RESERVED = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$/i

/** The name rule for new folders, renames and uploaded names; null when valid. */
export function validateNodeName(name: string): NameRuleCode | null {
  if (name.trim() === '') return 'required'
  if (name.length > 255) return 'length'
  if (FORBIDDEN.test(name)) return 'characters'
  if (name === '.' || name === '..') return 'dot'
  if (name.endsWith('.') || name.endsWith(' ')) return 'trailing'
  if (RESERVED.test(name)) return 'reserved'
  return null
}

export const nameRuleMessageKey = (code: NameRuleCode): string => `files.validation.${code}`
