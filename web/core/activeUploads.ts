// The number of uploads running now, for the close flow's tray notice. The
// upload queue registers its count here once it exists; 0 until then.

let source: (() => number) | null = null

export function setActiveUploadSource(next: (() => number) | null): void {
  source = next
}

export function activeUploadCount(): number {
  try {
    const count = source?.() ?? 0
    return Number.isFinite(count) ? count : 0
  } catch {
    return 0
  }
}
