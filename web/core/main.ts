import { createApp } from 'vue'
import { createDesktopAuth, signInSettings } from '../auth/externalAuth'
import { checkEditionMismatch, currentEdition } from '../config/editions'
import { createAppI18n, readStoredLocale, type AppLocale } from '../config/i18n'
import { createApiClient } from './api/client'
import { createTokenStore } from './api/tokens'
import App from './App.vue'
import { readAppIdentity } from './boot/appIdentity'
import { installExternalLinkHandler } from './boot/externalLinks'
import { installInputGuards } from './boot/inputGuards'
import { createAppRouter } from './router'
import { createSession, SESSION_KEY } from './session/session'
import { appVersion, currentWindow, invoke, isDesktopShell } from './shell'
import { componentErrorHandler, initErrorReporter, platformLabel, reportError, userIdFromToken } from './telemetry/reporter'
import { TRANSFER_KEY } from './transferKey'
import { installKitProbe } from './dev/kitProbe'
import './ui/theme.css'

// The edition is resolved when ../config/editions loads: an invalid entry
// throws there and the boot screen stays.
const inShell = isDesktopShell()

installInputGuards()
installExternalLinkHandler()
if (inShell) {
  invoke('register_desktop_scheme', { scheme: currentEdition.desktopScheme }).catch((error: unknown) =>
    reportError(error, { source: 'feature:desktop-scheme-register' }),
  )
}
const settings = signInSettings(currentEdition)

async function bootstrap(): Promise<void> {
  const client = createApiClient(settings.apiBase, createTokenStore())
  const session = createSession(client, { externalAuth: createDesktopAuth(settings) })

  // The transfer adapter (createDesktopTransfer over session.api) is loaded here
  // once the transfer module exists; pages read it through TRANSFER_KEY.
  const transfer = null

  const { version, deviceId } = await readAppIdentity(inShell, appVersion, () => invoke<string>('device_id'))

  initErrorReporter({
    endpoint: `${settings.apiBase}/telemetry/errors`,
    context: {
      edition: currentEdition.id,
      appVersion: version,
      platform: platformLabel(navigator.userAgent, inShell),
      deviceId,
    },
    getUserId: () => userIdFromToken(),
    getRoute: () => location.pathname,
  })

  const app = createApp(App)
  app.config.errorHandler = componentErrorHandler
  app.use(createAppI18n(readStoredLocale() ?? (currentEdition.defaultLocale as AppLocale)))
  app.provide(SESSION_KEY, session)
  app.provide(TRANSFER_KEY, transfer)
  app.use(createAppRouter(session))
  app.mount('#app')
  if (__HARBELLE_DEV_BUILD__) installKitProbe()

  // The restore of pending uploads (restorePendingUploads) follows a settled
  // restore once the upload queue exists.
  void session.restore()

  void checkEditionMismatch(session.api, currentEdition)

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') session.catchUp()
  })
  if (inShell) {
    currentWindow()
      .onFocusChanged((focused) => {
        if (focused) session.catchUp()
      })
      .catch((error: unknown) => reportError(error, { source: 'feature:desktop-focus-catchup' }))
  }

  // The link-quality monitor's probes and the updater (last), loaded after the first paint.
  void import('./boot/backgroundServices').then(({ startBackgroundServices }) =>
    startBackgroundServices({
      inShell,
      apiBase: settings.apiBase,
      edition: currentEdition.id,
      fetchTargets: () => session.api.connectivity.targets(),
    }),
  )
}

void bootstrap()
