// What the preview dialog hands to each viewer.
import { PreviewBudget } from './budget'
import type { PreviewSpec } from './kinds'

/** A listed file as the service answers it; only what the previews read. */
export interface PreviewNode {
  id: string
  name: string
  type?: string
  mimeType?: string | null
  size?: string | number | null
  preview?: unknown
  [key: string]: unknown
}

export interface ViewerContext {
  node: PreviewNode
  spec: PreviewSpec
  /** Short-lived access address of the file. */
  url: string
  /** The whole file, at most `maxBytes`. */
  read(maxBytes: number): Promise<Uint8Array>
  /** Bytes start..end, both inclusive. */
  readRange(start: number, end: number): Promise<Uint8Array>
  /** Another address of the file's (a stored preview picture), at most `maxBytes`; hosts without one show none. */
  readAddress?(url: string, maxBytes: number): Promise<Uint8Array>
  /** What this preview may make the page build; everything the viewer shows is charged here first. */
  budget: PreviewBudget
}

/** Remote reads through the back end (the transfer adapter's members). */
export interface RemoteReader {
  readRemote(url: string, maxBytes: number): Promise<ArrayBuffer | Uint8Array>
  readRemoteRange(url: string, start: number, end: number): Promise<ArrayBuffer | Uint8Array>
}

export function asBytes(data: ArrayBuffer | Uint8Array): Uint8Array {
  return data instanceof Uint8Array ? data : new Uint8Array(data)
}

export function buildViewerContext(node: PreviewNode, spec: PreviewSpec, url: string, reader: RemoteReader): ViewerContext {
  return {
    node,
    spec,
    url,
    read: async (maxBytes) => asBytes(await reader.readRemote(url, maxBytes)),
    readRange: async (start, end) => asBytes(await reader.readRemoteRange(url, start, end)),
    readAddress: async (other, maxBytes) => asBytes(await reader.readRemote(other, maxBytes)),
    budget: new PreviewBudget(),
  }
}
