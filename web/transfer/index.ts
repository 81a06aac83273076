// The transfer module the boot loads before the first paint: adapter, upload
// queue and restore. The transfer panel is loaded on its own.
export { createDesktopTransfer, type TransferAdapter, type UploadSelection, type UploadSource } from './adapter'
export { createUploadQueue, type UploadQueue } from './queue'
export { restorePendingUploads } from './restore'
