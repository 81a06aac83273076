// Renders one text preview's markup off the page's thread; the page ends the
// worker when it takes too long.
import { markupParts, type MarkupJob } from './textMarkup'

self.onmessage = (event: MessageEvent<MarkupJob>) => {
  try {
    self.postMessage({ markup: markupParts(event.data) })
  } catch (error) {
    self.postMessage({ error: String(error) })
  }
}
