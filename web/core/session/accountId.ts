/**
 * The id of the account a user record stands for: a non-empty text or a
 * finite number (as text); null for a record that names no account, which
 * is never taken as a signed-in account.
 */
export function accountIdOf(user: Record<string, unknown> | null | undefined): string | null {
  const id = user?.id
  if (typeof id === 'string') return id !== '' ? id : null
  return typeof id === 'number' && Number.isFinite(id) ? String(id) : null
}
