// What a document reader's XML parse costs follows the XML's bytes and its
// elements, not the container's size: a few KB of deflate hold 100 MiB of
// spaces or 300,000 empty paragraphs. Both are counted here as the zip check
// inflates each part, with a scan that costs one look at each byte.
import { PreviewTooLargeError, type CostUnit, type PreviewBudget } from '../budget'
import { pictureType } from '../pictures/imageHeader'

/** Which parts a reader parses as XML. */
export type XmlPartRule =
  /**
   * Parts that begin with markup, after a byte order mark and white space:
   * the reader's XML parser refuses any other part.
   */
  | 'markup-first'
  /**
   * Every part but binary ones (".bin") and pictures: the reader finds
   * markup anywhere in a part's text, in UTF-8 or UTF-16.
   */
  | 'any-text'

/**
 * What a reader's XML element costs: an element of the page when the reader
 * builds the page from the XML, else its own object.
 */
export type ElementUnit = Extract<CostUnit, 'element' | 'xmlElement'>

const LT = 0x3c
// Enough for any picture signature the image reader knows.
const HEAD_BYTES = 64

// A byte that may start an element's name once decoded: an ASCII letter,
// "_", ":", or any byte of a character past ASCII.
function startsName(b: number): boolean {
  return (b >= 0x61 && b <= 0x7a) || (b >= 0x41 && b <= 0x5a) || b === 0x5f || b === 0x3a || b >= 0x80
}

function isSpace(b: number): boolean {
  return b === 0x20 || b === 0x09 || b === 0x0a || b === 0x0d
}

// Byte order marks: UTF-8's, and UTF-16's in either order.
function isMarkByte(b: number): boolean {
  return b === 0xef || b === 0xbb || b === 0xbf || b === 0xff || b === 0xfe
}

/**
 * Counts one part's bytes and elements: each "<" followed by a name's first
 * character (not "</", "<?" or "<!"). Zero bytes are passed over, so UTF-16
 * text's markup counts as UTF-8's does; a comment's or a text section's
 * markup counts too, which only errs high.
 */
export class XmlPartCount {
  bytes = 0
  elements = 0
  /** False once the part turned out not to be XML to its reader (counts then stay 0). */
  isXml = true
  private afterLt = false
  private decided = false
  // The first bytes, where a picture's signature stands.
  private head = new Uint8Array(0)

  constructor(
    name: string,
    private readonly rule: XmlPartRule,
  ) {
    if (rule === 'any-text' && /\.bin$/i.test(name)) this.dropPart()
  }

  push(chunk: Uint8Array): void {
    if (!this.isXml) return
    let from = 0
    if (this.rule === 'any-text') {
      this.lookAtHead(chunk)
      if (!this.isXml) return
    } else if (!this.decided) {
      while (from < chunk.length && (isSpace(chunk[from]) || chunk[from] === 0 || (this.bytes + from < 3 && isMarkByte(chunk[from])))) from++
      if (from < chunk.length) {
        this.decided = true
        if (chunk[from] !== LT) return this.dropPart()
      }
    }
    this.bytes += chunk.length
    let afterLt = this.afterLt
    let elements = this.elements
    for (let i = from; i < chunk.length; i++) {
      const b = chunk[i]
      if (b === 0) continue
      if (afterLt && startsName(b)) elements++
      afterLt = b === LT
    }
    this.afterLt = afterLt
    this.elements = elements
  }

  /** The part is complete. */
  end(): void {
    if (this.rule === 'any-text' && !this.decided) this.decideByHead()
  }

  // The part counts from its first byte; once its first bytes are known, a
  // picture's are given back.
  private lookAtHead(chunk: Uint8Array): void {
    if (this.decided) return
    const head = new Uint8Array(Math.min(HEAD_BYTES, this.head.length + chunk.length))
    head.set(this.head)
    head.set(chunk.subarray(0, head.length - this.head.length), this.head.length)
    this.head = head
    if (head.length === HEAD_BYTES) this.decideByHead()
  }

  private decideByHead(): void {
    this.decided = true
    const type = pictureType(this.head)
    this.head = new Uint8Array(0)
    if (type !== null && type !== 'image/svg+xml') this.dropPart()
  }

  private dropPart(): void {
    this.isXml = false
    this.bytes = 0
    this.elements = 0
  }
}

/**
 * The XML bytes and elements of every part one reader parses, charged to the
 * preview's budget as one step (the reader parses them all before it shows
 * anything). Refuses as too large as soon as the count so far cannot fit, so
 * the check stops inflating there.
 */
export class XmlCost {
  private bytes = 0
  private elements = 0

  constructor(
    private readonly budget: PreviewBudget,
    private readonly rule: XmlPartRule,
    private readonly elementUnit: ElementUnit,
  ) {}

  /** Watches one part as it is inflated. */
  part(name: string): { push(chunk: Uint8Array): void; end(): void } {
    const count = new XmlPartCount(name, this.rule)
    return {
      push: (chunk) => {
        count.push(chunk)
        this.check(this.bytes + count.bytes, this.elements + count.elements)
      },
      end: () => {
        count.end()
        this.bytes += count.bytes
        this.elements += count.elements
      },
    }
  }

  /** Charges what all parts hold; throws "too large" when it does not fit. */
  charge(): void {
    this.check(this.bytes, this.elements)
    this.budget.require('xmlByte', this.bytes, 'bytes of XML')
    this.budget.require(this.elementUnit, this.elements, 'XML elements')
  }

  private check(bytes: number, elements: number): void {
    if (!this.budget.fits('xmlByte', bytes)) throw new PreviewTooLargeError(`${bytes} bytes of XML`)
    if (!this.budget.fits(this.elementUnit, elements)) throw new PreviewTooLargeError(`${elements} XML elements`)
  }
}
