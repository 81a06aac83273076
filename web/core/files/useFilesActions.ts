import { reactive, ref, shallowRef } from 'vue'
import type { Api } from '../api/api'
import { copyText } from '../sharing/copyText'
import type { ShareRecord } from '../sharing/shareModel'
import { reportError } from '../telemetry/reporter'
import type { TransferAdapter, UploadSelection } from '../../transfer/adapter'
import { regeneratePreview } from '../../transfer/preview/generate/generatePreview'
import type { BatchResult } from '../../transfer/queue'
import { errorText, toastManager } from '../ui'
import { listThumb, type FileNode } from './fileNode'
import { nameRuleMessageKey, validateNodeName } from './nameRule'
import { runUploadFlow } from './uploadFlow'

type ActionsApi = {
  files: Pick<Api['files'], 'createFolder' | 'rename' | 'remove' | 'accessUrl' | 'claimPreviewLease' | 'releasePreviewLease' | 'presignPreview' | 'updatePreview'>
}

export interface FilesActionsHost {
  api: ActionsApi
  transfer: () => TransferAdapter | null
  submit: (transfer: TransferAdapter, selection: UploadSelection, parentId: string | null) => Promise<BatchResult>
  refreshQuota: () => Promise<unknown>
  folderId: () => string | null
  rows: () => readonly FileNode[]
  reload: () => Promise<unknown>
  alive: () => boolean
  /** Clears the hover card before a dialog opens over the list. */
  clearHover: () => void
  /** A new share marks its node at once. */
  rememberShare: (share: ShareRecord) => void
  /** Whether someone is signed in now; uploads ask for a sign-in otherwise. */
  signedIn: () => boolean
  askSignIn: () => void
}

/** Refuses a bad name with its message; answers whether the name may be used. */
function nameAccepted(name: string): boolean {
  const code = validateNodeName(name)
  if (code === null) return true
  toastManager.add({ title: nameRuleMessageKey(code), status: 'error' })
  return false
}

/** The node actions of the files page and the state of their dialogs. */
export function useFilesActions(host: FilesActionsHost) {
  const folderDialog = reactive({ open: false, name: '' })
  const renameDialog = reactive({ open: false, name: '', target: null as FileNode | null })
  const deleteDialog = reactive({ open: false, target: null as FileNode | null })
  const shareDialog = reactive({ open: false, target: null as FileNode | null })
  const previewNode = shallowRef<FileNode | null>(null)
  const generating = ref(new Set<string>())

  const reloadSilently = (): Promise<unknown> => host.reload()

  function openNewFolder(): void {
    folderDialog.name = ''
    folderDialog.open = true
  }

  async function confirmNewFolder(): Promise<void> {
    const name = folderDialog.name.trim()
    if (!nameAccepted(name)) return
    folderDialog.open = false
    try {
      await host.api.files.createFolder(name, host.folderId())
      void reloadSilently()
      toastManager.add({ title: 'files.toast.folderCreated', description: name, status: 'success' })
    } catch (error) {
      toastManager.add({ title: 'files.toast.createFailed', description: errorText(error), status: 'error' })
    }
  }

  function openRename(node: FileNode): void {
    host.clearHover()
    renameDialog.target = node
    renameDialog.name = node.name
    renameDialog.open = true
  }

  async function confirmRename(): Promise<void> {
    const node = renameDialog.target
    if (!node) return
    const name = renameDialog.name.trim()
    if (!nameAccepted(name)) return
    renameDialog.open = false
    if (name === node.name) return
    try {
      const renamed = (await host.api.files.rename(node.id, name)) as Partial<FileNode>
      const newName = typeof renamed?.name === 'string' ? renamed.name : name
      void reloadSilently()
      if (previewNode.value?.id === node.id) previewNode.value = { ...previewNode.value, name: newName }
      toastManager.add({ title: 'files.toast.renamed', description: newName, status: 'success' })
    } catch (error) {
      toastManager.add({ title: 'files.toast.renameFailed', description: errorText(error), status: 'error' })
    }
  }

  function openDelete(node: FileNode): void {
    host.clearHover()
    deleteDialog.target = node
    deleteDialog.open = true
  }

  async function confirmDelete(): Promise<void> {
    const node = deleteDialog.target
    if (!node) return
    deleteDialog.open = false
    try {
      await host.api.files.remove(node.id)
      if (previewNode.value?.id === node.id) previewNode.value = null
      void Promise.all([reloadSilently(), host.refreshQuota()])
      toastManager.add({ title: 'files.toast.trashed', description: node.name, status: 'success' })
    } catch (error) {
      toastManager.add({ title: 'files.toast.deleteFailed', description: errorText(error), status: 'error' })
    }
  }

  // The address is fetched inside the click's gesture: copyText keeps the
  // clipboard write alive across the request.
  async function copyLink(node: FileNode): Promise<void> {
    let expiresIn: number | undefined
    try {
      await copyText(async () => {
        const answer = await host.api.files.accessUrl(node.id)
        expiresIn = answer.expiresIn
        return answer.url
      })
    } catch (error) {
      toastManager.add({ title: 'files.toast.copyFailed', description: errorText(error), status: 'error' })
      return
    }
    const title = expiresIn ? { key: 'files.toast.linkCopiedTemporary', params: { minutes: Math.round(expiresIn / 60) } } : 'files.toast.linkCopied'
    toastManager.add({ title, description: node.name, status: 'success' })
  }

  async function download(node: FileNode): Promise<void> {
    try {
      const transfer = host.transfer()
      if (!transfer) throw new Error('transfer unavailable')
      await transfer.download(node)
    } catch (error) {
      reportError(error, { source: 'feature:download' })
      toastManager.add({ title: 'files.toast.downloadFailed', description: errorText(error), status: 'error' })
    }
  }

  function openPreview(node: FileNode): void {
    host.clearHover()
    previewNode.value = node
  }

  function openShare(node: FileNode): void {
    host.clearHover()
    shareDialog.target = node
    shareDialog.open = true
  }

  /** One generation with the page's transfer adapter; the automatic queue uses it too. */
  function regenerate(node: FileNode) {
    const transfer = host.transfer()
    if (!transfer) return Promise.reject(new Error('transfer unavailable'))
    return regeneratePreview(
      { api: host.api, put: (url, contentType, blob) => transfer.putPreviewObject(url, contentType, blob) },
      node,
      (url) => transfer.remotePreviewSource(url, node.name),
    )
  }

  const setGenerating = (id: string, on: boolean): void => {
    const next = new Set(generating.value)
    if (on) next.add(id)
    else next.delete(id)
    generating.value = next
  }

  async function generate(node: FileNode): Promise<void> {
    if (generating.value.has(node.id)) return
    setGenerating(node.id, true)
    const toast = toastManager.add({ title: 'files.toast.previewGenerating', description: node.name })
    try {
      const answer = await regenerate(node)
      toastManager.close(toast)
      if (answer === 'busy') toastManager.add({ title: 'files.toast.previewAlreadyGenerating', description: node.name, status: 'info' })
      else if (answer === 'too-large') toastManager.add({ title: 'files.toast.previewTooLarge', description: node.name, status: 'error' })
      else if (answer === 'unsupported') toastManager.add({ title: 'files.toast.previewUnsupported', description: node.name, status: 'error' })
      else {
        await reloadSilently()
        const fresh = host.rows().find((row) => row.id === node.id)
        if (fresh && listThumb(fresh)) toastManager.add({ title: 'files.toast.previewGenerated', description: node.name, status: 'success' })
        else toastManager.add({ title: 'files.toast.previewFailed', description: node.name, status: 'error' })
      }
    } catch (error) {
      toastManager.close(toast)
      await Promise.resolve(reloadSilently()).catch(() => {})
      toastManager.add({ title: 'files.toast.previewFailed', description: errorText(error), status: 'error' })
    } finally {
      setGenerating(node.id, false)
    }
  }

  function upload(selection: UploadSelection): Promise<void> {
    const transfer = host.transfer()
    if (!transfer) return Promise.resolve()
    const { submit, folderId, alive, reload, refreshQuota, signedIn, askSignIn } = host
    return runUploadFlow({ transfer, submit, folderId, alive, reload, refreshQuota, signedIn, askSignIn }, selection)
  }

  async function pickAndUpload(kind: 'files' | 'directory'): Promise<void> {
    const transfer = host.transfer()
    if (!transfer) return
    // No file dialog for nobody: the sign-in comes first.
    if (!host.signedIn()) {
      host.askSignIn()
      return
    }
    let selection: UploadSelection
    try {
      selection = kind === 'files' ? await transfer.pick() : await transfer.pickDirectory()
    } catch (error) {
      toastManager.add({ title: 'files.toast.pickFailed', description: errorText(error), status: 'error' })
      return
    }
    await upload(selection)
  }

  function shareSaved(share: ShareRecord): void {
    host.rememberShare(share)
  }

  return {
    accessUrl: (id: string) => host.api.files.accessUrl(id),
    folderDialog,
    renameDialog,
    deleteDialog,
    shareDialog,
    previewNode,
    generating,
    openNewFolder,
    confirmNewFolder,
    openRename,
    confirmRename,
    openDelete,
    confirmDelete,
    copyLink,
    download,
    openPreview,
    openShare,
    shareSaved,
    regenerate,
    generate,
    upload,
    pickAndUpload,
  }
}

export type FilesActions = ReturnType<typeof useFilesActions>
