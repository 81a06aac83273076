// The parser's stack of open elements as the part reader keeps it: the names
// open, innermost last, and where the innermost element of each name and of
// each kind the reader asks about stands. A note may open thousands of
// elements before thousands of blocks: every question is answered from
// those places, never by walking the stack, and each element is pushed and
// popped once.

/** A kind of element the reader asks about (the boundaries of a scope, say). */
export type ElementKind = (name: string) => boolean

export class OpenElements {
  /** The names open, innermost last. */
  readonly names: string[] = []
  /** The characters of the names open, all together. */
  nameLength = 0
  private readonly byName = new Map<string, number[]>()
  // For each kind, the places of the elements of that kind open, innermost last.
  private readonly byKind: number[][]

  constructor(private readonly kinds: readonly ElementKind[]) {
    this.byKind = kinds.map(() => [])
  }

  get length(): number {
    return this.names.length
  }

  /** The innermost element's name ('' when nothing is open). */
  get current(): string {
    return this.names.at(-1) ?? ''
  }

  push(name: string): void {
    const at = this.names.length
    this.names.push(name)
    this.nameLength += name.length
    let places = this.byName.get(name)
    if (!places) this.byName.set(name, (places = []))
    places.push(at)
    for (let i = 0; i < this.kinds.length; i++) if (this.kinds[i](name)) this.byKind[i].push(at)
  }

  /** Pops the element at `at` and every one inside it. */
  popTo(at: number): void {
    while (this.names.length > at) {
      const name = this.names.pop()!
      this.nameLength -= name.length
      this.byName.get(name)!.pop()
      const place = this.names.length
      for (const places of this.byKind) if (places.at(-1) === place) places.pop()
    }
  }

  /** Where the innermost element of the name stands, or -1. */
  innermost(name: string): number {
    return this.byName.get(name)?.at(-1) ?? -1
  }

  /** Where the innermost element of the kind (given by its index) stands, or -1. */
  innermostOf(kind: number): number {
    return this.byKind[kind].at(-1) ?? -1
  }
}
