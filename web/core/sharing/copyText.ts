// Copies a text that may still be on its way (a share password is fetched
// first). WebKitGTK lets a page write the clipboard only within the user's
// gesture, and an awaited request ends it: a clipboard item whose content is a
// promise starts the write inside the gesture, so it is the path every copy
// takes. Plain `writeText` is kept only as the fallback for engines without
// clipboard items.

type ClipboardLike = Pick<Clipboard, 'write' | 'writeText'>

export async function copyText(
  produce: () => Promise<string>,
  clipboard: ClipboardLike | undefined = globalThis.navigator?.clipboard,
): Promise<string> {
  const text = produce()
  // Its failure is awaited below; this keeps it from counting as unhandled meanwhile.
  text.catch(() => {})
  if (!clipboard) {
    await text
    throw new Error('clipboard unavailable')
  }
  if (typeof ClipboardItem !== 'undefined' && typeof clipboard.write === 'function') {
    try {
      const blob = text.then((value) => new Blob([value], { type: 'text/plain' }))
      await clipboard.write([new ClipboardItem({ 'text/plain': blob })])
      return await text
    } catch (first) {
      // A producer failure is the one worth showing; it propagates from here.
      const value = await text
      try {
        await clipboard.writeText(value)
        return value
      } catch {
        throw first
      }
    }
  }
  const value = await text
  await clipboard.writeText(value)
  return value
}
