export const CONSENT_KEY = 'hb-legal-consent'
export const CONSENT_VERSION = '2026-11-04'

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

/** True only when the stored version is the current one: a new version asks again. */
export function hasConsent(): boolean {
  try {
    return storage()?.getItem(CONSENT_KEY) === CONSENT_VERSION
  } catch {
    return false
  }
}

export function storeConsent(): void {
  try {
    storage()?.setItem(CONSENT_KEY, CONSENT_VERSION)
  } catch {
    // storage unavailable: asked again next time
  }
}
