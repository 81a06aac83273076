import { createApp } from 'vue'
import App from './App.vue'
import { currentEdition } from '../config/editions'
import { createAppI18n, readStoredLocale, type AppLocale } from '../config/i18n'
import { componentErrorHandler } from './telemetry/reporter'
import './ui/theme.css'

// The edition is resolved when ../config/editions loads: an invalid entry
// throws there and the boot screen stays.
// (Its defaultLocale is one of the supported locales.)
const i18n = createAppI18n(readStoredLocale() ?? (currentEdition.defaultLocale as AppLocale))

const app = createApp(App)
app.config.errorHandler = componentErrorHandler
app.use(i18n)
app.mount('#app')
