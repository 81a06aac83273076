import type { UploadSelection } from '../../transfer/adapter'
import { validateNodeName, type NameRuleCode } from './nameRule'

interface RejectedUpload {
  path: string
  error: NameRuleCode
}

/** The first segment breaking the name rule, as the path up to it and its code. */
function firstBadSegment(segments: readonly string[]): RejectedUpload | null {
  for (let i = 0; i < segments.length; i++) {
    const error = validateNodeName(segments[i])
    if (error) return { path: segments.slice(0, i + 1).join('/'), error }
  }
  return null
}

/**
 * Splits a selection by the name rule. A bad folder name takes everything
 * below it along as one rejection; the folders above it stay accepted.
 */
export function filterUploadSelection(selection: UploadSelection): { accepted: UploadSelection; rejected: RejectedUpload[] } {
  const rejected: RejectedUpload[] = []
  const seen = new Set<string>()
  const keep = (segments: readonly string[]): boolean => {
    const bad = firstBadSegment(segments)
    if (!bad) return true
    if (!seen.has(bad.path)) {
      seen.add(bad.path)
      rejected.push(bad)
    }
    return false
  }
  const directories = selection.directories.filter(keep)
  const files = selection.files.filter((file) => keep(file.path))
  return { accepted: { files, directories }, rejected }
}
