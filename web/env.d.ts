/// <reference types="vite/client" />

/** True in a developer build (`vite build --mode development` or HARBELLE_DEV_BUILD=1). */
declare const __HARBELLE_DEV_BUILD__: boolean
/** The edition id this build is fixed to. */
declare const __HARBELLE_EDITION__: string

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

/** The renderer's worker module ships without types; tests run it in their own thread. */
declare module 'pdfjs-dist/legacy/build/pdf.worker.mjs' {
  export const WorkerMessageHandler: unknown
}
