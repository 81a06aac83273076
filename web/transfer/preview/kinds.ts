// Which previewer a file gets, and how many bytes it may read.

export type PreviewKind =
  | 'image'
  | 'video'
  | 'audio'
  | 'pdf'
  | 'docx'
  | 'sheet'
  | 'archive'
  | 'markdown'
  | 'text'
  | 'unsupported'

export interface PreviewSpec {
  kind: PreviewKind
  /** Most bytes the viewer may read; null = no limit. */
  maxBytes: number | null
  /** Highlighting language (text kind only; '' = plain text). */
  language?: string
}

const TEXT_LIMIT = 2 * 1024 * 1024
export const DOCUMENT_LIMIT = 20 * 1024 * 1024

const LIMITS: Partial<Record<PreviewKind, number>> = {
  markdown: TEXT_LIMIT,
  text: TEXT_LIMIT,
  docx: DOCUMENT_LIMIT,
  sheet: DOCUMENT_LIMIT,
}

const EXTENSION_KINDS: [PreviewKind, string][] = [
  ['image', 'jpg jpeg png gif webp avif bmp svg ico'],
  ['video', 'mp4 webm mov m4v ogv mkv'],
  ['audio', 'mp3 wav flac m4a ogg oga aac opus'],
  ['pdf', 'pdf'],
  ['docx', 'docx dotx'],
  // Templates are workbooks and documents like any other.
  ['sheet', 'xlsx xlsm xltx xltm xls ods csv tsv'],
  ['archive', 'zip'],
  ['markdown', 'md markdown mdx'],
]

// [language ('' = plain text), extensions]
const TEXT_LANGUAGES: [string, string][] = [
  ['', 'txt log'],
  ['ini', 'ini conf toml'],
  ['bash', 'env sh bash'],
  ['json', 'json jsonc'],
  ['xml', 'xml html htm vue'],
  ['yaml', 'yaml yml'],
  ['css', 'css'],
  ['scss', 'scss'],
  ['less', 'less'],
  ['javascript', 'js mjs cjs jsx'],
  ['typescript', 'ts tsx'],
  ['python', 'py'],
  ['java', 'java'],
  ['kotlin', 'kt'],
  ['go', 'go'],
  ['rust', 'rs'],
  ['c', 'c h'],
  ['cpp', 'cpp hpp'],
  ['csharp', 'cs'],
  ['php', 'php'],
  ['ruby', 'rb'],
  ['swift', 'swift'],
  ['powershell', 'ps1'],
  ['dos', 'bat'],
  ['sql', 'sql'],
  ['dockerfile', 'dockerfile'],
  ['gradle', 'gradle'],
  ['properties', 'properties'],
]

function tableOf<T>(rows: [T, string][]): Map<string, T> {
  const map = new Map<string, T>()
  for (const [value, extensions] of rows) for (const ext of extensions.split(' ')) map.set(ext, value)
  return map
}

const kindByExtension = tableOf(EXTENSION_KINDS)
const languageByExtension = tableOf(TEXT_LANGUAGES)

const MIME_RULES: [RegExp, PreviewKind][] = [
  [/^image\/(?!heic|heif|tiff)/, 'image'],
  [/^video\//, 'video'],
  [/^audio\//, 'audio'],
  [/^application\/pdf$/, 'pdf'],
  [/^application\/vnd\.openxmlformats-officedocument\.wordprocessingml\.(document|template)$/, 'docx'],
  [
    /^(text\/(csv|tab-separated-values)|application\/vnd\.(openxmlformats-officedocument\.spreadsheetml\.(sheet|template)|ms-excel(\.(sheet|template)\.macroenabled\.12)?|oasis\.opendocument\.spreadsheet))$/,
    'sheet',
  ],
  [/^application\/(zip|x-zip-compressed)$/, 'archive'],
  [/^text\/markdown$/, 'markdown'],
  [/^(text\/|application\/(json|xml|x-yaml|yaml|javascript))/, 'text'],
]

/** The lower-case extension; "dockerfile" for that whole name; none for ".env"-like names. */
function extensionOf(name: string): string | null {
  const lower = name.toLowerCase()
  if (lower === 'dockerfile') return 'dockerfile'
  const dot = lower.lastIndexOf('.')
  return dot > 0 ? lower.slice(dot + 1) : null
}

function spec(kind: PreviewKind, language?: string): PreviewSpec {
  const result: PreviewSpec = { kind, maxBytes: LIMITS[kind] ?? null }
  if (language !== undefined) result.language = language
  return result
}

export function previewKindFor(name: string, mimeType?: string | null): PreviewSpec {
  const ext = extensionOf(name)
  if (ext !== null) {
    const kind = kindByExtension.get(ext)
    if (kind !== undefined) return spec(kind)
    const language = languageByExtension.get(ext)
    if (language !== undefined) return spec('text', language)
  }
  const mime = (mimeType ?? '').toLowerCase()
  for (const [pattern, kind] of MIME_RULES) if (pattern.test(mime)) return spec(kind)
  return spec('unsupported')
}

/** The node's size as a number (sizes come from the service as decimal texts). */
export function sizeOf(size: unknown): number {
  if (typeof size === 'number') return size
  if (typeof size === 'bigint') return Number(size)
  if (typeof size === 'string' && size.trim() !== '') return Number(size)
  return Number.NaN
}

export function isTooLarge(previewSpec: PreviewSpec, size: unknown): boolean {
  return previewSpec.maxBytes !== null && sizeOf(size) > previewSpec.maxBytes
}

export type FailureKind = 'unsupported' | 'too-large'

export const TOO_LARGE_CODE = 'PREVIEW_TOO_LARGE'

/** "too-large" when the error's text holds the back end's too-large code. */
export function failureKindOf(error: unknown): FailureKind {
  const text =
    typeof error === 'string' ? error : error instanceof Error ? error.message : ''
  return text.includes(TOO_LARGE_CODE) ? 'too-large' : 'unsupported'
}
