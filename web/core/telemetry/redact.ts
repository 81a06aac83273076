// Keeps credentials and personal folders out of telemetry. The query of an
// address is replaced (a pre-signed address's query is a credential), and so
// are the folders of every local file path, whatever precedes it (a blank, a
// colon, the back end's full-width colon, quotes) and whatever its top folder:
// absolute paths, home-relative paths, Windows drive and network paths, file:
// addresses. The file name stays, so a report still says which kind of file
// failed. REST paths stay readable, because the service groups failures by
// them: a path right after an HTTP method keeps its folders (its query goes).

const REDACTED_QUERY = '<redacted>'
const REDACTED_DIR = '<dir>'

// A folder name may hold inner blanks ("My Videos/"); a file name ends at the
// first blank, quote or bracket.
const DIR = String.raw`[^\s/\\"'“”‘’<>()\[\]{}|]+(?: [^\s/\\"'“”‘’<>()\[\]{}|]+)*`
const NAME = String.raw`[^\s/\\"'“”‘’<>()\[\]{}|,，;；。、]*`
const WIN_DIR = String.raw`[^\s/\\"'“”‘’<>()\[\]{}|:*?]+(?: [^\s/\\"'“”‘’<>()\[\]{}|:*?]+)*`
const WIN_NAME = String.raw`[^\s/\\"'“”‘’<>()\[\]{}|:*?,，;；。、]*`

const PATTERN = new RegExp(
  [
    // scheme://… (up to a blank, a quote or a bracket)
    String.raw`(?<url>\b[A-Za-z][A-Za-z0-9+.-]*:\/\/[^\s"'“”<>()\[\]]*)`,
    // GET /files/…: a REST path
    String.raw`(?<rest>\b(?:GET|HEAD|POST|PUT|PATCH|DELETE|OPTIONS) \/[^\s"'“”<>()\[\]]*)`,
    // C:\…, C:/…, \\server\share\…
    String.raw`(?<![\w\\/])(?<win>(?:[A-Za-z]:[\\/]|\\\\)(?:${WIN_DIR}[\\/])*${WIN_NAME})`,
    // ~/… and ~user/…
    String.raw`(?<![\w\\/~.-])(?<home>~[\w.-]*\/(?:${DIR}\/)*${NAME})`,
    // /any/top/folder/…: at least one folder
    String.raw`(?<![\w\\/~.-])(?<posix>\/(?:${DIR}\/)+${NAME})`,
  ].join('|'),
  'g',
)

function withoutQuery(address: string): string {
  const at = address.indexOf('?')
  return at < 0 ? address : `${address.slice(0, at)}?${REDACTED_QUERY}`
}

function lastName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1)
}

function redactUrl(url: string): string {
  if (/^file:/i.test(url)) return `file:///${REDACTED_DIR}/${lastName(url.split(/[?#]/)[0])}`
  return withoutQuery(url)
}

/** A message or stack with local folders and address queries replaced. */
export function redactText(text: string): string {
  if (text === '') return text
  return text.replace(PATTERN, (match: string, ...args: unknown[]) => {
    const groups = args[args.length - 1] as Record<string, string | undefined>
    if (groups.url !== undefined) return redactUrl(match)
    if (groups.rest !== undefined) return withoutQuery(match)
    if (groups.win !== undefined) return `${REDACTED_DIR}\\${lastName(match)}`
    return `${REDACTED_DIR}/${lastName(match)}`
  })
}

/**
 * The `path` and `route` of a report: REST and route paths the service groups
 * by, kept readable; only their query goes, and a local path given by mistake
 * in a form no REST path has (home-relative, Windows, file:) is redacted.
 */
export function redactRestPath(path: string): string {
  if (/^(?:~|[A-Za-z]:[\\/]|\\\\|file:)/i.test(path)) return redactText(path)
  return withoutQuery(path)
}
