// The back end's bounded remote reads, for hosts that have no transfer adapter at hand.
import { invoke } from '../../core/shell'
import type { RemoteReader } from './context'

export const bridgeRemoteReader: RemoteReader = {
  readRemote: (url, maxBytes) => invoke<ArrayBuffer>('read_remote_bytes', { url, maxBytes }),
  readRemoteRange: (url, start, end) => invoke<ArrayBuffer>('read_remote_range', { url, start, end }),
}
