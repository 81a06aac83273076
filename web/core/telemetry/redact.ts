// Keeps credentials and personal folders out of telemetry: the query of an
// http(s) address (a pre-signed address's query is a credential) and the
// folders of a local file path are replaced; the file name stays.

const URL_WITH_QUERY = /\b(https?:\/\/[^\s?#"'()<>]*)\?[^\s"'()<>]*/gi
const FILE_URL = /\bfile:\/\/\/?(?:[^\s/"'()<>]+\/)+([^\s/"'()<>]*)/gi
const WINDOWS_PATH = /(?<![\w/])(?:[A-Za-z]:|\\\\[^\\/\s"'<>|]+)[\\/](?:[^\\/\s"'<>|:*?]+[\\/])*([^\\/\s"'<>|:*?]*)/g
const POSIX_PATH =
  /(^|[\s"'(=,[])\/(?:home|Users|root|tmp|var|mnt|media|run|opt|private|Volumes|data)\/(?:[^\s/"'()<>]+\/)*([^\s/"'()<>]*)/g

export const REDACTED_QUERY = '<redacted>'
export const REDACTED_DIR = '<dir>'

export function redactText(text: string): string {
  if (text === '') return text
  return text
    .replace(URL_WITH_QUERY, `$1?${REDACTED_QUERY}`)
    .replace(FILE_URL, `file:///${REDACTED_DIR}/$1`)
    .replace(WINDOWS_PATH, `${REDACTED_DIR}\\$1`)
    .replace(POSIX_PATH, `$1${REDACTED_DIR}/$2`)
}
