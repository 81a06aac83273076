import { reactive, shallowRef } from 'vue'
import type { Api } from '../../../core/api/api'
import { asBytes, type PreviewNode } from '../context'

// Developer builds only: lets the end-to-end tests open the preview dialog on
// a folder of the signed-in account, and run generation, before the files
// page wires them up.
export const previewProbeState = reactive({
  items: shallowRef<PreviewNode[]>([]),
  node: null as PreviewNode | null,
})

export let probeApi: Api | null = null

interface PreviewProbe {
  /** Lists a folder (null = root) and opens the file of that name (the first file when omitted). */
  open(parentId: string | null, name?: string): Promise<number>
  close(): void
  /** Regenerates a listed file's previews from a downloaded copy; answers the new record. */
  regenerate(parentId: string | null, name: string): Promise<{ answer: string; preview: unknown }>
  /** The frame document the Word viewer builds of these bytes (base64), with no budget limit. */
  wordDocument(base64: string): Promise<string>
  /** A short H.264 test video made in the page, as base64. */
  makeTestVideo(seconds: number, width: number, height: number): Promise<string>
  /** Milliseconds to make the two image assets of a listed file (its bytes read first, not timed). */
  timeImageAssets(parentId: string | null, name: string): Promise<{ ms: number; list: number; preview: number }>
  /** The Word renderer's markup of the whole document (base64), with the viewer's options and nothing else. */
  wordWhole(base64: string): Promise<string>
  /** Page 1 of a PDF (base64) drawn by pdf.js alone, unbounded, on a canvas of this size. */
  pdfFirstPage(base64: string, width: number, height: number): Promise<HTMLCanvasElement>
}

const fromBase64 = (base64: string) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))

async function listed(api: Api, parentId: string | null): Promise<PreviewNode[]> {
  return (await api.files.list(parentId, 0, 200)).items as unknown as PreviewNode[]
}

export function installPreviewProbe(api: Api): void {
  probeApi = api
  const probe: PreviewProbe = {
    async open(parentId, name) {
      const items = await listed(api, parentId)
      previewProbeState.items = items
      previewProbeState.node = items.find((item) => (name ? item.name === name : item.type === 'FILE')) ?? null
      return items.length
    },
    close() {
      previewProbeState.node = null
    },
    async regenerate(parentId, name) {
      const node = (await listed(api, parentId)).find((item) => item.name === name)
      if (!node) throw new Error('no such file: ' + name)
      const [{ regeneratePreview }, { bridgeGenerationContext, openRemoteSource }] = await Promise.all([
        import('../generate/generatePreview'),
        import('./localSource'),
      ])
      const answer = await regeneratePreview(bridgeGenerationContext(api), node, (url) =>
        openRemoteSource(url, node.name),
      )
      const after = (await listed(api, parentId)).find((item) => item.id === node.id)
      return { answer, preview: after?.preview ?? null }
    },
    async timeImageAssets(parentId, name) {
      const node = (await listed(api, parentId)).find((item) => item.name === name)
      if (!node) throw new Error('no such file: ' + name)
      const [{ imageAssets }, { bridgeRemoteReader }] = await Promise.all([import('../generate/imageAssets'), import('../remoteReads')])
      const { url } = await api.files.accessUrl(node.id)
      const bytes = asBytes(await bridgeRemoteReader.readRemote(url, 64 * 1024 * 1024))
      const blob = new Blob([bytes.slice()], { type: node.mimeType ?? '' })
      const started = performance.now()
      const assets = await imageAssets(blob)
      const ms = performance.now() - started
      if (!assets) throw new Error('no assets')
      return { ms, list: assets.list.blob.size, preview: assets.preview.blob.size }
    },
    async wordDocument(base64) {
      const [{ docxDocument }, { writtenOut }, { PreviewBudget }] = await Promise.all([import('../document/word/renderDocx'), import('../document/word/sandboxDocument'), import('../budget')])
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
      return writtenOut(await docxDocument(bytes, new PreviewBudget({ bytes: Number.POSITIVE_INFINITY, stepMicros: Number.POSITIVE_INFINITY })))
    },
    async wordWhole(base64) {
      const { wordWhole } = await import('./readersAlone')
      return wordWhole(fromBase64(base64))
    },
    async pdfFirstPage(base64, width, height) {
      const { pdfFirstPage } = await import('./readersAlone')
      return pdfFirstPage(fromBase64(base64), width, height)
    },
    async makeTestVideo(seconds, width, height) {
      const { makeTestVideo } = await import('./testVideo')
      return makeTestVideo(seconds, width, height)
    },
  }
  Object.defineProperty(window, '__harbellePreviewProbe', { value: Object.freeze(probe) })
}
