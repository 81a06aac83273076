// Ships pdf.js's character maps, standard fonts and its image decoders (JBIG2
// and JPEG 2000 as WebAssembly, and the JavaScript JPEG 2000 decoder it falls
// back to) with the pages: the renderer loads them at run time from our own
// origin, as nothing may be fetched from elsewhere.
import { readdirSync, readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import type { Plugin } from 'vite'

const FOLDERS: [string, (name: string) => boolean][] = [
  ['cmaps', (name) => name.endsWith('.bcmap')],
  ['standard_fonts', (name) => /\.(pfb|ttf)$/.test(name)],
  ['wasm', (name) => ['jbig2.wasm', 'openjpeg.wasm', 'openjpeg_nowasm_fallback.js'].includes(name)],
]

export function pdfAssetsPlugin(): Plugin {
  return {
    name: 'harbelle-pdf-assets',
    apply: 'build',
    generateBundle() {
      const root = dirname(createRequire(import.meta.url).resolve('pdfjs-dist/package.json'))
      for (const [folder, wanted] of FOLDERS) {
        for (const name of readdirSync(join(root, folder)).filter(wanted)) {
          this.emitFile({ type: 'asset', fileName: `assets/pdfjs/${folder}/${name}`, source: readFileSync(join(root, folder, name)) })
        }
      }
    },
  }
}
