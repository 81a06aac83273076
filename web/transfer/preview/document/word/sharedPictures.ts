// The engine reads a picture's data address again for every element whose
// source it is (a header's 0.7 MB photo on 100 pages held 66 MiB in
// elements never shown, as much again in the frame), while the picture of a
// style rule is read and decoded once for every element the rule styles. So
// the renderer's pictures reach the frame as one rule each: the renderer's
// elements get a short stand-in address, which becomes the rule's class
// before the elements are sanitised; the rule is written once, the first
// time a piece of the document shows the picture.
import type { PreviewBudget } from '../../budget'
import { embeddedImageAllowed, IMAGE_PLACEHOLDER } from './embeddedImages'

const STAND_IN = /^data:,hb-picture-(\d+)$/
const CLASS = 'hb-picture-'

// A CSS string's content: quotes, backslashes and line breaks escaped.
const cssString = (text: string) => text.replace(/["\\\n\r\f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `)

export class SharedPictures {
  private readonly addresses: string[] = []
  private readonly used = new Set<number>()
  private readonly written = new Set<number>()

  /** A stand-in address for the picture's checked data address, one per call (one per part, as the caller asks). */
  standIn(address: string): string {
    this.addresses.push(address)
    return `data:,hb-picture-${this.addresses.length - 1}`
  }

  /**
   * Gives each picture element of the renderer's tree its picture: a
   * picture element (HTML) the picture's class in place of its source, an
   * SVG one (which no rule gives a picture) the address itself.
   */
  apply(root: Element): void {
    for (const element of root.querySelectorAll('img[src^="data:,hb-picture-"], image')) {
      const attribute = element.localName === 'img' ? 'src' : 'href'
      const match = STAND_IN.exec(element.getAttribute(attribute) ?? '')
      const address = match ? this.addresses[Number(match[1])] : undefined
      if (address === undefined) continue
      if (attribute === 'href') {
        element.setAttribute('href', address)
        continue
      }
      element.removeAttribute('src')
      element.classList.add(CLASS + match![1])
      this.used.add(Number(match![1]))
    }
  }

  /**
   * The rules of the pictures applied since the last call, each checked and
   * its pixels charged once to the budget (one past it shows the placeholder).
   */
  rules(budget: PreviewBudget): string {
    let text = ''
    for (const n of [...this.used].sort((a, b) => a - b)) {
      if (this.written.has(n)) continue
      this.written.add(n)
      const address = this.addresses[n]
      const shown = embeddedImageAllowed(address, budget) ? address : IMAGE_PLACEHOLDER
      text += `img.${CLASS}${n}{content:url("${cssString(shown)}")}`
    }
    this.used.clear()
    return text
  }
}
