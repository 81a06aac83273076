import type { Edition } from '../config/editions'
import type { SessionAnswer } from '../core/api/api'
import { ApiError } from '../core/api/errors'
import type { ExternalAuth } from '../core/session/session'
import { invoke, isDesktopShell } from '../core/shell'

interface SignInSettings {
  issuer: string
  discoveryUrl: string
  clientId: string
  apiBase: string
  desktopScheme: string
}

/** The desktop sign-in's settings, fixed by the edition. */
export function signInSettings(edition: Edition): SignInSettings {
  const issuer = edition.ssoIssuer.replace(/\/+$/, '')
  return {
    issuer,
    discoveryUrl: issuer + edition.ssoDiscoveryPath,
    clientId: edition.ssoDesktopClientId,
    apiBase: edition.apiBase,
    desktopScheme: edition.desktopScheme,
  }
}

/** The back end's "SSO_" codes become an ApiError the page maps to its catalogue text. */
export function signInFailure(error: unknown): unknown {
  if (typeof error === 'string' && error.startsWith('SSO_')) return new ApiError(0, error, error)
  return error
}

/** The session's sign-in, bound to the back end's sso_login and sso_cancel. */
export function createDesktopAuth(settings: SignInSettings): ExternalAuth {
  return {
    async start(_returnTo?: string | null, reauthorize = false): Promise<SessionAnswer> {
      if (!isDesktopShell()) {
        throw new ApiError(0, 'Desktop SSO requires the native app', 'SSO_DESKTOP_UNAVAILABLE')
      }
      try {
        return await invoke<SessionAnswer>('sso_login', { ...settings, reauthorize })
      } catch (error) {
        throw signInFailure(error)
      }
    },
    async cancel(): Promise<void> {
      if (!isDesktopShell()) return
      await invoke('sso_cancel')
    },
  }
}
