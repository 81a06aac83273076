import { pickSimpleShareCode, randomShareCode } from './shareModel'

export type PasswordMode = 'none' | 'simple' | 'random'

export interface ShareForm {
  passwordMode: PasswordMode
  password: string
  startsMode: 'now' | 'scheduled'
  /** Local date-time text of a date-time input ("2026-12-14T09:30"). */
  startsAt: string
  expiresMode: 'never' | 'scheduled'
  expiresAt: string
  allowDownload: boolean
}

interface ShareCreateBody {
  nodeId: string
  password: string | null
  startsAt?: string
  expiresAt: string | null
  allowDownload: boolean
}

export function freshShareForm(): ShareForm {
  return {
    passwordMode: 'random',
    password: randomShareCode(),
    startsMode: 'now',
    startsAt: '',
    expiresMode: 'never',
    expiresAt: '',
    allowDownload: true,
  }
}

function codeFor(mode: PasswordMode, current: string): string {
  if (mode === 'simple') return pickSimpleShareCode(current)
  if (mode === 'random') return randomShareCode()
  return ''
}

/** A change of mode brings a password of that mode; choosing the same mode again changes nothing. */
export function changePasswordMode(form: ShareForm, mode: PasswordMode): void {
  if (form.passwordMode === mode) return
  form.passwordMode = mode
  form.password = codeFor(mode, form.password)
}

export function regeneratePassword(form: ShareForm): void {
  if (form.passwordMode === 'none') return
  form.password = codeFor(form.passwordMode, form.password)
}

/** What typing leaves in the password field: its digits, at most six. */
export function typedPassword(text: string): string {
  return text.replace(/\D/g, '').slice(0, 6)
}

export function isPasswordValid(form: ShareForm): boolean {
  return form.passwordMode === 'none' || /^\d{6}$/.test(form.password)
}

export function isShareFormComplete(form: ShareForm): boolean {
  if (!isPasswordValid(form)) return false
  if (form.startsMode === 'scheduled' && form.startsAt.trim() === '') return false
  if (form.expiresMode === 'scheduled' && form.expiresAt.trim() === '') return false
  return true
}

/** The UTC ISO text of a local date-time, or null when it is no time. */
function localDateTimeToIso(text: string): string | null {
  const date = new Date(text)
  return Number.isNaN(date.getTime()) ? null : date.toISOString()
}

type ShareRequest = { ok: true; body: ShareCreateBody } | { ok: false; messageKey: string }

/** The body of a share creation, or the message key of why the form cannot be sent. */
export function shareRequest(form: ShareForm, nodeId: string): ShareRequest {
  if (!isShareFormComplete(form)) {
    return { ok: false, messageKey: isPasswordValid(form) ? 'shares.validation.invalid' : 'shares.validation.passwordInvalid' }
  }
  const startsAt = form.startsMode === 'scheduled' ? localDateTimeToIso(form.startsAt) : undefined
  const expiresAt = form.expiresMode === 'scheduled' ? localDateTimeToIso(form.expiresAt) : null
  // A typed text the date input let through but that is no time is an incomplete form.
  if (startsAt === null || (form.expiresMode === 'scheduled' && expiresAt === null)) {
    return { ok: false, messageKey: 'shares.validation.invalid' }
  }
  if (startsAt !== undefined && expiresAt !== null && Date.parse(expiresAt) <= Date.parse(startsAt)) {
    return { ok: false, messageKey: 'shares.validation.timeOrder' }
  }
  const body: ShareCreateBody = {
    nodeId,
    password: form.passwordMode === 'none' ? null : form.password,
    expiresAt,
    allowDownload: form.allowDownload,
  }
  if (startsAt !== undefined) body.startsAt = startsAt
  return { ok: true, body }
}
