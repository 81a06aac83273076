import { createApp } from 'vue'
import App from './App.vue'
import { currentEdition } from '../config/editions'
import { createAppI18n, isSupportedLocale, readStoredLocale } from '../config/i18n'
import { componentErrorHandler } from './telemetry/reporter'
import './ui/theme.css'

// The edition is resolved when ../config/editions loads: an invalid entry
// throws there and the boot screen stays.
const locale = readStoredLocale() ?? (isSupportedLocale(currentEdition.defaultLocale) ? currentEdition.defaultLocale : 'zh-CN')
const i18n = createAppI18n(locale)

const app = createApp(App)
app.config.errorHandler = componentErrorHandler
app.use(i18n)
app.mount('#app')
