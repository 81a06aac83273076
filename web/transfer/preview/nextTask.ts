/**
 * Resolves in a task of its own: the page's thread is let go in between (a
 * promise that resolves at once never lets it go).
 */
export const nextTask = (): Promise<void> => new Promise<void>((resolve) => setTimeout(resolve, 0))
