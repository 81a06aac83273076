export type FileIconKind = 'folder' | 'image' | 'video' | 'audio' | 'text' | 'archive' | 'code' | 'file'

// Tested in order; the first match decides ("text/html" is text, not code).
const MIME_RULES: [(mime: string) => boolean, FileIconKind][] = [
  [(m) => m.startsWith('image/'), 'image'],
  [(m) => m.startsWith('video/'), 'video'],
  [(m) => m.startsWith('audio/'), 'audio'],
  [(m) => m.startsWith('text/') || /pdf|word|document|sheet|excel|presentation|powerpoint/.test(m), 'text'],
  [(m) => /zip|tar|rar|7z|compressed|gzip/.test(m), 'archive'],
  [(m) => /javascript|typescript|json|xml|x-sh|html|css/.test(m), 'code'],
]

const EXTENSIONS: Record<string, FileIconKind> = {
  zip: 'archive',
  rar: 'archive',
  '7z': 'archive',
  png: 'image',
  jpg: 'image',
  jpeg: 'image',
  gif: 'image',
  webp: 'image',
  svg: 'image',
  mp4: 'video',
  mkv: 'video',
  mov: 'video',
  mp3: 'audio',
  flac: 'audio',
  wav: 'audio',
  ts: 'code',
  js: 'code',
  json: 'code',
}

/** Which icon a node gets: by MIME type first, then by the name's extension. */
export function fileIconKind(type: string, name: string, mimeType: string | null | undefined): FileIconKind {
  if (type === 'FOLDER') return 'folder'
  const mime = mimeType ?? ''
  for (const [test, kind] of MIME_RULES) if (test(mime)) return kind
  const dot = name.lastIndexOf('.')
  const extension = dot >= 0 ? name.slice(dot + 1).toLowerCase() : ''
  return EXTENSIONS[extension] ?? 'file'
}
