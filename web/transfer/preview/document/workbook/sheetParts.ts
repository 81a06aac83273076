// What the spreadsheet reader builds from a workbook's shared strings and
// styles follows their records, not the cells shown: a one-cell sheet may
// come with a million shared strings. The reader finds these parts through
// the content types, so every part's records are counted, whatever its name,
// as the check inflates it: the tags the reader splits shared strings at,
// and the style records it makes an object of.

// The reader splits the shared string table at each item's end tag.
const SHARED_STRING_END = /<\/(?:\w+:)?(?:si|sstItem)>/g
// Number formats, fonts, fills, borders and cell formats.
const STYLE_RECORD = /<(?:\w+:)?(?:numFmt|font|fill|border|xf)[\s>/]/g
// What may still become one of those tags at a chunk's end.
const OPEN_TAG = /^<\/?[\w:]*$/
// A still open tag longer than this is counted as a record of each kind and
// dropped: no writer makes such names, and keeping it would rescan it each chunk.
const MOST_KEPT = 256

export class PartRecords {
  sharedStrings = 0
  styles = 0
  /** Characters seen: what the reader parses of a part that holds records. */
  chars = 0
  private open = ''

  push(text: string): void {
    this.chars += text.length
    const whole = this.open + text
    const last = whole.lastIndexOf('<')
    const done = last >= 0 && OPEN_TAG.test(whole.slice(last)) ? last : whole.length
    this.count(whole.slice(0, done))
    this.open = whole.slice(done)
    if (this.open.length > MOST_KEPT) {
      this.sharedStrings += 1
      this.styles += 1
      this.open = ''
    }
  }

  end(): void {
    this.count(this.open + '>')
    this.open = ''
  }

  private count(text: string): void {
    for (const _ of text.matchAll(SHARED_STRING_END)) this.sharedStrings += 1
    for (const _ of text.matchAll(STYLE_RECORD)) this.styles += 1
  }
}
