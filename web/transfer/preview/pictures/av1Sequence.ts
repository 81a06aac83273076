// The largest frame an AV1 stream can code, read from its sequence header.
//
// A decoder decodes the coded frame in full before any scaling, so this, not
// the size a container declares, is the picture's real size. A frame header
// may override the frame size with as many bits as the sequence header gives
// it (decoders do not hold it to the declared maximum), so unless the stream
// is a reduced still picture (no override possible), or holds one frame whose
// header does not override the size, the bound is what those bits can express.

export interface FrameSize {
  width: number
  height: number
}

const OBU_SEQUENCE_HEADER = 1
const OBU_TEMPORAL_DELIMITER = 2
const OBU_FRAME_HEADER = 3
const OBU_FRAME = 6
const OBU_PADDING = 15
// seq_force_screen_content_tools and seq_force_integer_mv: chosen per frame.
const SELECT = 2
const KEY_FRAME = 0
const SWITCH_FRAME = 3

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

/** What a frame header needs of its sequence header to be read up to its size. */
interface Sequence {
  /** What the frame-size bits can express (the declared maximum for a reduced still picture). */
  bound: FrameSize
  /** The declared maximum: the size of a frame that does not override it. */
  declared: FrameSize
  reduced: boolean
  presentationTimeBits: number
  frameIdBits: number
  screenContentTools: number
  integerMv: number
}

function sequenceHeader(b: Uint8Array, start: number, end: number): Sequence | null {
  const r = new Bits(b, end)
  r.skip(start * 8)
  const bit = () => r.read(1)
  const profile = r.read(3)
  const still = bit()
  const reduced = bit()
  if (profile === null || still === null || reduced === null) return null
  // Present in a frame header only with a decoder model and no equal picture interval.
  let presentationTimeBits = 0
  if (reduced) {
    if (!r.skip(5)) return null // seq_level_idx[0]
  } else {
    const timingInfo = bit()
    if (timingInfo === null) return null
    let decoderModelInfo = 0
    let equalInterval = 0
    let bufferDelayLength = 0
    if (timingInfo) {
      // num_units_in_display_tick, time_scale, equal_picture_interval
      if (!r.skip(64)) return null
      const equal = bit()
      if (equal === null || (equal && !skipUvlc(r))) return null
      equalInterval = equal
      const present = bit()
      if (present === null) return null
      decoderModelInfo = present
      if (decoderModelInfo) {
        const lengthMinus1 = r.read(5)
        // num_units_in_decoding_tick, buffer_removal_time_length, then frame_presentation_time_length
        if (lengthMinus1 === null || !r.skip(32 + 5)) return null
        const presentationMinus1 = r.read(5)
        if (presentationMinus1 === null) return null
        bufferDelayLength = lengthMinus1 + 1
        if (!equalInterval) presentationTimeBits = presentationMinus1 + 1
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
  const declared = { width: maxWidth + 1, height: maxHeight + 1 }
  const sequence = { declared, reduced: !!reduced, presentationTimeBits, frameIdBits: 0, screenContentTools: SELECT, integerMv: SELECT }
  if (reduced) return { ...sequence, bound: declared }
  const bound = { width: 2 ** (widthBits + 1), height: 2 ** (heightBits + 1) }
  // What follows decides how a frame header reads; a header cut short leaves the bits' bound.
  const frameIds = bit()
  if (frameIds === null) return { ...sequence, bound, screenContentTools: -1 }
  if (frameIds) {
    const delta = r.read(4)
    const additional = r.read(3)
    if (delta === null || additional === null) return { ...sequence, bound, screenContentTools: -1 }
    sequence.frameIdBits = additional + 1 + delta + 2
  }
  // superblock size, filter intra, intra edge, interintra, masked, warped, dual filter
  if (!r.skip(7)) return { ...sequence, bound, screenContentTools: -1 }
  const orderHint = bit()
  if (orderHint === null || (orderHint && !r.skip(2))) return { ...sequence, bound, screenContentTools: -1 }
  const chooseTools = bit()
  const tools = chooseTools ? SELECT : bit()
  if (chooseTools === null || tools === null) return { ...sequence, bound, screenContentTools: -1 }
  sequence.screenContentTools = tools
  if (tools > 0) {
    const chooseMv = bit()
    const mv = chooseMv ? SELECT : bit()
    if (chooseMv === null || mv === null) return { ...sequence, bound, screenContentTools: -1 }
    sequence.integerMv = mv
  }
  return { ...sequence, bound }
}

// Whether a frame header (not a reduced still picture's) overrides the
// declared frame size; null when it cannot be told.
function overridesSize(b: Uint8Array, start: number, end: number, sequence: Sequence): boolean | null {
  if (sequence.screenContentTools < 0) return null
  const r = new Bits(b, end)
  r.skip(start * 8)
  const bit = () => r.read(1)
  const showExisting = bit()
  const frameType = r.read(2)
  const show = bit()
  if (showExisting !== 0 || frameType === null || show === null) return null
  if (show && sequence.presentationTimeBits && !r.skip(sequence.presentationTimeBits)) return null
  if (!show && !r.skip(1)) return null // showable_frame
  if (!(frameType === SWITCH_FRAME || (frameType === KEY_FRAME && show)) && !r.skip(1)) return null // error_resilient_mode
  if (!r.skip(1)) return null // disable_cdf_update
  const tools = sequence.screenContentTools === SELECT ? bit() : sequence.screenContentTools
  if (tools === null || (tools && sequence.integerMv === SELECT && !r.skip(1))) return null
  if (sequence.frameIdBits && !r.skip(sequence.frameIdBits)) return null
  if (frameType === SWITCH_FRAME) return true
  const override = bit()
  return override === null ? null : override === 1
}

/**
 * The frame-size bound of the first sequence header in an OBU stream, or null
 * when none comes before other OBUs, or the bytes end or are malformed first.
 * Temporal delimiters and padding ahead of it are passed over. With
 * `optional` (an item's configuration, which is not decoded as a frame), so
 * are all other OBUs, the bound is the declared maximum, and a stream without
 * a sequence header gives 'none'. In coded data, a stream that holds exactly
 * one frame whose header keeps the declared size is bounded by that size.
 */
export function av1FrameBound(b: Uint8Array, optional = false): FrameSize | 'none' | null {
  let sequence: Sequence | null = null
  let frames = 0
  let keepsSize = false
  for (let at = 0; at < b.length; ) {
    const header = b[at]
    const type = (header >> 3) & 15
    const extension = (header >> 2) & 1
    const hasSize = (header >> 1) & 1
    if (header & 0x80) return sequence ? sequence.bound : null // forbidden bit
    let content = at + 1 + extension
    let end = b.length
    if (hasSize) {
      const size = leb128(b, content)
      if (!size) return sequence ? sequence.bound : null
      content = size.next
      end = content + size.value
    }
    if (sequence) {
      if (type === OBU_FRAME || type === OBU_FRAME_HEADER) {
        frames++
        keepsSize = !sequence.reduced && overridesSize(b, content, Math.min(end, b.length), sequence) === false
      }
    } else if (type === OBU_SEQUENCE_HEADER) {
      sequence = sequenceHeader(b, content, Math.min(end, b.length))
      if (!sequence) return null
      if (optional) return sequence.declared
    } else if (!optional && type !== OBU_TEMPORAL_DELIMITER && type !== OBU_PADDING) return null
    if (end > b.length || !hasSize) break
    at = end
  }
  if (sequence) return frames === 1 && keepsSize ? sequence.declared : sequence.bound
  return optional ? 'none' : null
}
