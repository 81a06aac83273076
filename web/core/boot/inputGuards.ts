const TEXT_INPUT_TYPES = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number'])

/** Editable text fields keep the native context menu. */
export function isEditableTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== 'string') return false
  const element = target as HTMLElement
  if (element.isContentEditable) return true
  const tag = element.tagName.toLowerCase()
  if (tag === 'textarea') {
    const area = element as HTMLTextAreaElement
    return !area.readOnly && !area.disabled
  }
  if (tag === 'input') {
    const input = element as HTMLInputElement
    return TEXT_INPUT_TYPES.has((input.getAttribute('type') ?? 'text').toLowerCase()) && !input.readOnly && !input.disabled
  }
  return false
}

export interface ShortcutKeys {
  key: string
  ctrlKey?: boolean
  metaKey?: boolean
  shiftKey?: boolean
}

const ALWAYS_BLOCKED = new Set(['f5', 'f12', 'f3', 'f7'])
const MOD_BLOCKED = new Set(['r', 'p', 'f', 'g', 's', 'u', 'n', 'd', 'h', 'j', 'o', '=', '+', '-', '_', '0'])
const MOD_SHIFT_BLOCKED = new Set(['i', 'j', 'c'])

/** Browser shortcuts that have no place in a desktop program (reload, find, print, zoom, dev tools, ...). */
export function isBlockedShortcut(event: ShortcutKeys): boolean {
  const key = (event.key ?? '').toLowerCase()
  if (ALWAYS_BLOCKED.has(key)) return true
  const mod = event.ctrlKey === true || event.metaKey === true
  if (!mod) return false
  if (event.shiftKey && MOD_SHIFT_BLOCKED.has(key)) return true
  return MOD_BLOCKED.has(key)
}

export function installInputGuards(target: Window = window): void {
  target.addEventListener(
    'contextmenu',
    (event) => {
      if (!isEditableTarget(event.target)) event.preventDefault()
    },
    { capture: true },
  )
  target.addEventListener(
    'keydown',
    (event) => {
      if (isBlockedShortcut(event)) event.preventDefault()
    },
    { capture: true },
  )
  target.addEventListener(
    'wheel',
    (event) => {
      if (event.ctrlKey) event.preventDefault()
    },
    { capture: true, passive: false },
  )
}
