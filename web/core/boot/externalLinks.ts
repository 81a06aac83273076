import { openExternal } from '../shell'

type Opener = (url: string) => Promise<void>

function linkAbove(target: EventTarget | null): HTMLAnchorElement | null {
  const start = target instanceof Element ? target : target instanceof Node ? target.parentElement : null
  const link = start?.closest('a[href]') as HTMLAnchorElement | null
  return link && (link.getAttribute('href') ?? '').startsWith('http') ? link : null
}

/** Links meant for a new window go to the system browser, never to a second web view. */
export function installExternalLinkHandler(doc: Document = document, open: Opener = openExternal): void {
  doc.addEventListener(
    'click',
    (event) => {
      const link = linkAbove(event.target)
      if (!link || link.target !== '_blank') return
      event.preventDefault()
      const href = link.href
      open(href).catch(() => {
        window.open(href, '_blank', 'noopener')
      })
    },
    { capture: true },
  )
}
