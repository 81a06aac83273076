/**
 * Resolves in a task of its own: the page's thread is let go in between (a
 * promise that resolves at once never lets it go). With a signal, rejects
 * instead once it is aborted: work that lets the thread go this way stops
 * there when its viewer goes away.
 */
export const nextTask = (signal?: AbortSignal): Promise<void> =>
  new Promise<void>((resolve) => setTimeout(resolve, 0)).then(() => stopIfAborted(signal))

/** Throws the signal's reason once it is aborted. */
export function stopIfAborted(signal?: AbortSignal): void {
  if (signal?.aborted) throw signal.reason ?? new DOMException('The preview was closed', 'AbortError')
}
