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
import { setActiveUploadSource } from './activeUploads'
import { activeUploadCount } from '../transfer/activeUploads'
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
  // The transfer module is its own chunk; the boot screen stays until it is in.
  const transferModule = await import('../transfer')
  const client = createApiClient(settings.apiBase, createTokenStore())
  const session = createSession(client, {
    externalAuth: createDesktopAuth(settings),
    createUploadQueue: (api, context) => transferModule.createUploadQueue(api, context),
  })
  const transfer = transferModule.createDesktopTransfer(session.api)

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
  if (__HARBELLE_DEV_BUILD__) {
    void import('./dev/kitProbe').then(({ installKitProbe }) => installKitProbe())
    void import('./dev/transferProbe').then(({ installTransferProbe }) => installTransferProbe(session, transfer))
    void import('../transfer/preview/dev/previewProbe').then((probe) => probe.installPreviewProbe(session.api))
  }

  // Uploads the journal still holds pending are submitted again once the
  // session knows who is signed in (and after every later sign-in).
  session.restore().then(
    () => {
      if (inShell) transferModule.restorePendingUploads(session, transfer)
    },
    () => {},
  )
  // The close flow's tray notice counts the uploads of the session's queue.
  setActiveUploadSource(() => activeUploadCount(session))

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
