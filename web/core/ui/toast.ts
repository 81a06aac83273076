import { shallowReactive } from 'vue'

export type ToastStatus = 'loading' | 'success' | 'error' | 'info'

type MessageRef = { key: string; params?: Record<string, unknown> }

/**
 * A toast's title or button label: always a catalogue text, a message key or a
 * key with parameters (or a function evaluated while rendering).
 */
export type ToastMessage = string | MessageRef | (() => string)

/**
 * A toast's description: a plain string is shown exactly as it stands, since
 * it carries names and error texts that must never be looked up in the
 * catalogue; a catalogue text is given as a key with parameters, or as a
 * function evaluated while rendering.
 */
export type ToastDetail = string | MessageRef | (() => string)

interface ToastAction {
  label: ToastMessage
  onClick: () => void
}

export interface ToastRecord {
  title: ToastMessage
  description?: ToastDetail
  status?: ToastStatus
  action?: ToastAction
}

export interface Toast extends ToastRecord {
  id: string
}

const TOAST_DURATION_MS = { error: 8000, other: 5000 } as const

/** How long a toast of this status stays; null for "until closed". */
export function toastDuration(status: ToastStatus | undefined): number | null {
  if (status === 'loading') return null
  return status === 'error' ? TOAST_DURATION_MS.error : TOAST_DURATION_MS.other
}

interface PromiseToasts<T> {
  loading: ToastRecord
  success: ToastRecord | ((value: T) => ToastRecord)
  error: ToastRecord | ((error: unknown) => ToastRecord)
}

function createToastManager() {
  const toasts = shallowReactive<Toast[]>([])
  const timers = new Map<string, ReturnType<typeof setTimeout>>()
  let nextId = 1

  function schedule(toast: Toast): void {
    const old = timers.get(toast.id)
    if (old !== undefined) clearTimeout(old)
    timers.delete(toast.id)
    const ms = toastDuration(toast.status)
    if (ms !== null) timers.set(toast.id, setTimeout(() => close(toast.id), ms))
  }

  function add(record: ToastRecord, id?: string): string {
    const toastId = id ?? `hb-toast-${nextId++}`
    const existing = toasts.findIndex((t) => t.id === toastId)
    if (existing >= 0) toasts.splice(existing, 1)
    const toast: Toast = { ...record, id: toastId }
    toasts.unshift(toast) // newest first
    schedule(toast)
    return toastId
  }

  function close(id: string): void {
    const timer = timers.get(id)
    if (timer !== undefined) clearTimeout(timer)
    timers.delete(id)
    const index = toasts.findIndex((t) => t.id === id)
    if (index >= 0) toasts.splice(index, 1)
  }

  function update(id: string, changes: Partial<ToastRecord>): void {
    const index = toasts.findIndex((t) => t.id === id)
    if (index < 0) return
    const toast: Toast = { ...toasts[index], ...changes, id }
    toasts.splice(index, 1, toast)
    schedule(toast)
  }

  function promise<T>(pending: Promise<T>, records: PromiseToasts<T>): Promise<T> {
    const id = add(records.loading)
    pending.then(
      (value) => update(id, typeof records.success === 'function' ? records.success(value) : records.success),
      (error: unknown) => update(id, typeof records.error === 'function' ? records.error(error) : records.error),
    )
    return pending
  }

  function clear(): void {
    for (const t of [...toasts]) close(t.id)
  }

  return { toasts, add, close, update, promise, clear }
}

type ToastManager = ReturnType<typeof createToastManager>

/** The page's one toast list. */
export const toastManager: ToastManager = createToastManager()
