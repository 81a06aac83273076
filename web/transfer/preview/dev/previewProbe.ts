import { reactive, shallowRef } from 'vue'
import type { Api } from '../../../core/api/api'
import type { PreviewNode } from '../context'

// Developer builds only: lets the end-to-end tests open the preview dialog on
// a folder of the signed-in account before the files page wires it up.
export const previewProbeState = reactive({
  items: shallowRef<PreviewNode[]>([]),
  node: null as PreviewNode | null,
})

export let probeApi: Api | null = null

export interface PreviewProbe {
  /** Lists a folder ("" = root) and opens the file of that name (the first file when omitted). */
  open(parentId: string | null, name?: string): Promise<number>
  close(): void
}

export function installPreviewProbe(api: Api): void {
  probeApi = api
  const probe: PreviewProbe = {
    async open(parentId, name) {
      const page = await api.files.list(parentId, 0, 200)
      const items = page.items as unknown as PreviewNode[]
      previewProbeState.items = items
      previewProbeState.node = items.find((item) => (name ? item.name === name : item.type === 'FILE')) ?? null
      return items.length
    },
    close() {
      previewProbeState.node = null
    },
  }
  Object.defineProperty(window, '__harbellePreviewProbe', { value: Object.freeze(probe) })
}
