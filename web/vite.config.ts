import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { BUILD_EDITION_ID, rawEditions } from './config/editionData'
import { releaseInfoPlugin } from './build/releaseInfo'
import { entryBudgetPlugin } from './build/entryBudget'
import { pdfAssetsPlugin } from './build/pdfAssets'
import { noCodeFromTextPlugin } from './build/noCodeFromText'
import { pdfWorkerPatchPlugin } from './build/pdfWorkerPatch'

const root = fileURLToPath(new URL('.', import.meta.url))

function isDeveloperBuild(mode: string): boolean {
  const flag = process.env.HARBELLE_DEV_BUILD ?? process.env.HARBELLE_DEVELOPER_BUILD
  return mode === 'development' || flag === '1' || flag === 'true'
}

export default defineConfig(({ mode }) => {
  const developerBuild = isDeveloperBuild(mode)
  const edition = rawEditions(developerBuild)[BUILD_EDITION_ID]
  return {
    root,
    base: '/',
    publicDir: 'public',
    plugins: [
      vue(),
      tailwindcss(),
      releaseInfoPlugin(BUILD_EDITION_ID, edition.defaultLocale, root),
      pdfAssetsPlugin(),
      noCodeFromTextPlugin(),
      // Release builds fail when the first paint's script grows past its budget.
      ...(developerBuild ? [] : [entryBudgetPlugin()]),
    ],
    define: {
      __HARBELLE_DEV_BUILD__: JSON.stringify(developerBuild),
      __HARBELLE_EDITION__: JSON.stringify(BUILD_EDITION_ID),
      // Feature flags of the component framework and the message library.
      __VUE_OPTIONS_API__: 'false',
      __VUE_PROD_DEVTOOLS__: 'false',
      __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
      __VUE_I18N_FULL_INSTALL__: 'true',
      __VUE_I18N_LEGACY_API__: 'false',
      __INTLIFY_PROD_DEVTOOLS__: 'false',
    },
    // Workers are built on their own: they get the same rewrites as the pages.
    worker: { plugins: () => [noCodeFromTextPlugin(), pdfWorkerPatchPlugin()] },
    server: { port: 1420, strictPort: true },
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      assetsDir: 'assets',
      // The page policy admits no inline script: no preload polyfill, and
      // every asset is a file of its own (fonts as data: would be refused).
      modulePreload: { polyfill: false },
      assetsInlineLimit: 0,
      target: 'es2022',
      sourcemap: false,
    },
    test: {
      environment: 'happy-dom',
      include: ['**/*.test.ts'],
      exclude: ['node_modules/**', 'dist/**'],
      restoreMocks: true,
      setupFiles: ['tests/setup.ts'],
      // Only a guard against a test that never ends: a machine busy with
      // other work runs the heavy fixtures tens of times slower.
      testTimeout: 600_000,
      hookTimeout: 600_000,
    },
  }
})
