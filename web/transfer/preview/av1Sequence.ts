// The largest frame an AV1 stream can code, read from its sequence header.
//
// A decoder decodes the coded frame in full before any scaling, so this, not
// the size a container declares, is the picture's real size. A frame header
// may override the frame size with as many bits as the sequence header gives
// it (decoders do not hold it to the declared maximum), so unless the stream
// is a reduced still picture (no override possible) the bound is what those
// bits can express.

export interface FrameSize {
  width: number
  height: number
}

const OBU_SEQUENCE_HEADER = 1
const OBU_TEMPORAL_DELIMITER = 2
const OBU_PADDING = 15

class Bits {
  private at = 0
  constructor(
    private readonly b: Uint8Array,
    private readonly end: number,
  ) {}
  get position() {
    return this.at
  }
  /** n bits (n <= 32), most significant first; null past the end. */
  read(n: number): number | null {
    if (this.at + n > this.end * 8) return null
    let v = 0
    for (let i = 0; i < n; i++, this.at++) v = v * 2 + ((this.b[this.at >> 3] >> (7 - (this.at & 7))) & 1)
    return v
  }
  skip(n: number): boolean {
    return this.read(n) !== null
  }
}

// uvlc(): leading zeros, a one, then as many bits again.
function skipUvlc(r: Bits): boolean {
  let zeros = 0
  for (;;) {
    const bit = r.read(1)
    if (bit === null) return false
    if (bit === 1) break
    zeros++
  }
  return zeros >= 32 || r.skip(zeros)
}

// leb128(): up to 8 bytes, 7 bits each, least significant first; at most 2^32 - 1.
function leb128(b: Uint8Array, at: number): { value: number; next: number } | null {
  let value = 0
  for (let i = 0; i < 8; i++) {
    if (at + i >= b.length) return null
    value += (b[at + i] & 0x7f) * 2 ** (7 * i)
    if (!(b[at + i] & 0x80)) return value > 0xffffffff ? null : { value, next: at + i + 1 }
  }
  return null
}

function sequenceHeader(b: Uint8Array, start: number, end: number): FrameSize | null {
  const r = new Bits(b, end)
  r.skip(start * 8)
  const bit = () => r.read(1)
  const profile = r.read(3)
  const still = bit()
  const reduced = bit()
  if (profile === null || still === null || reduced === null) return null
  if (reduced) {
    if (!r.skip(5)) return null // seq_level_idx[0]
  } else {
    const timingInfo = bit()
    if (timingInfo === null) return null
    let decoderModelInfo = 0
    let bufferDelayLength = 0
    if (timingInfo) {
      // num_units_in_display_tick, time_scale, equal_picture_interval
      if (!r.skip(64)) return null
      const equalInterval = bit()
      if (equalInterval === null || (equalInterval && !skipUvlc(r))) return null
      const present = bit()
      if (present === null) return null
      decoderModelInfo = present
      if (decoderModelInfo) {
        const lengthMinus1 = r.read(5)
        // num_units_in_decoding_tick, buffer_removal_time and frame_presentation_time lengths
        if (lengthMinus1 === null || !r.skip(32 + 5 + 5)) return null
        bufferDelayLength = lengthMinus1 + 1
      }
    }
    const displayDelay = bit()
    const points = r.read(5)
    if (displayDelay === null || points === null) return null
    for (let i = 0; i <= points; i++) {
      if (!r.skip(12)) return null // operating_point_idc
      const level = r.read(5)
      if (level === null || (level > 7 && !r.skip(1))) return null // seq_tier
      if (decoderModelInfo) {
        const modelHere = bit()
        // decoder and encoder buffer delays, low_delay_mode_flag
        if (modelHere === null || (modelHere && !r.skip(2 * bufferDelayLength + 1))) return null
      }
      if (displayDelay) {
        const delayHere = bit()
        if (delayHere === null || (delayHere && !r.skip(4))) return null
      }
    }
  }
  const widthBits = r.read(4)
  const heightBits = r.read(4)
  if (widthBits === null || heightBits === null) return null
  const maxWidth = r.read(widthBits + 1)
  const maxHeight = r.read(heightBits + 1)
  if (maxWidth === null || maxHeight === null) return null
  if (!reduced) return { width: 2 ** (widthBits + 1), height: 2 ** (heightBits + 1) }
  return { width: maxWidth + 1, height: maxHeight + 1 }
}

/**
 * The frame-size bound of the first sequence header in an OBU stream, or null
 * when none comes before other OBUs, or the bytes end or are malformed first.
 * Temporal delimiters and padding ahead of it are passed over; with
 * `optional`, so are all other OBUs, and a stream without one gives 'none'.
 */
export function av1FrameBound(b: Uint8Array, optional = false): FrameSize | 'none' | null {
  for (let at = 0; at < b.length; ) {
    const header = b[at]
    const type = (header >> 3) & 15
    const extension = (header >> 2) & 1
    const hasSize = (header >> 1) & 1
    if (header & 0x80) return null // forbidden bit
    let content = at + 1 + extension
    let end = b.length
    if (hasSize) {
      const size = leb128(b, content)
      if (!size) return null
      content = size.next
      end = content + size.value
    }
    if (type === OBU_SEQUENCE_HEADER) return sequenceHeader(b, content, Math.min(end, b.length))
    if (!optional && type !== OBU_TEMPORAL_DELIMITER && type !== OBU_PADDING) return null
    if (end > b.length) return null
    if (!hasSize) return optional ? 'none' : null
    at = end
  }
  return optional ? 'none' : null
}
