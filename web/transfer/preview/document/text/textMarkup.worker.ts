// Renders one text preview's markup off the page's thread; the page ends the
// worker when it takes too long.
import { markupOf, type MarkupJob } from './textMarkup'

self.onmessage = (event: MessageEvent<MarkupJob>) => {
  try {
    self.postMessage({ markup: markupOf(event.data) })
  } catch (error) {
    self.postMessage({ error: String(error) })
  }
}
