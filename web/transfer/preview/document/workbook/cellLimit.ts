/** Characters of one cell's text the model keeps; the view shows far fewer, the rest on demand. */
export const MAX_CELL_CHARS = 32 * 1024
