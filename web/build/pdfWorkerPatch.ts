// pdf.js's worker gives no say over what one page may cost it: an image is
// kept or left out by its pixel count alone and decoded at its full size (or
// shrunk by picking pixels), a content stream is inflated whole however large
// it grows, a page's operators are read without end (a tiling pattern that
// draws itself among them), and opening a long document reads every page on
// the way to the last one. These
// rewrites hand those points to the preview's own rules (`harbellePdf`, set
// in the worker by the viewer's worker script); without them pdf.js does as
// it did. Each must match its place exactly once: a new pdf.js that moves one
// fails the build instead of dropping the rule.
import type { Plugin } from 'vite'

export const PDF_WORKER_PATCHES: [string, string][] = [
  // An image is charged by what decoding it builds, not by its pixels alone.
  [
    'if (maxImageSize !== -1 && w * h > maxImageSize) {',
    'if (maxImageSize !== -1 && (globalThis.harbellePdf?.imageBytes(image, w, h) ?? w * h) > maxImageSize) {',
  ],
  // An image is decoded no larger than the canvas it is drawn on, where pdf.js's way of building it
  // averages what it shrinks (the rules say which do; the others are shrunk as they are handed over).
  [
    `  get drawWidth() {
    return Math.max(this.width, this.smask?.width || 0, this.mask?.width || 0);
  }
  get drawHeight() {
    return Math.max(this.height, this.smask?.height || 0, this.mask?.height || 0);
  }`,
    `  get drawWidth() {
    return this.harbelleDrawSize()[0];
  }
  get drawHeight() {
    return this.harbelleDrawSize()[1];
  }
  harbelleDrawSize() {
    const width = Math.max(this.width, this.smask?.width || 0, this.mask?.width || 0);
    const height = Math.max(this.height, this.smask?.height || 0, this.mask?.height || 0);
    return globalThis.harbellePdf?.drawSize(this, width, height) ?? [width, height];
  }`,
  ],
  // A JPEG 2000 image is decoded at its decoder's smaller resolutions down to the size drawn.
  [
    'const reducePower = ImageResizer.getReducePowerForJPX(image.width, image.height, image.numComps);',
    'const reducePower = Math.max(ImageResizer.getReducePowerForJPX(image.width, image.height, image.numComps), globalThis.harbellePdf?.jpxReducePower(image.width, image.height) ?? 0);',
  ],
  // Colours converted to a smaller size are averaged, a row at a time...
  [
    `  fillRgb(dest, originalWidth, originalHeight, width, height, actualHeight, bpc, comps, alpha01) {
    const count = originalWidth * originalHeight;`,
    `  fillRgb(dest, originalWidth, originalHeight, width, height, actualHeight, bpc, comps, alpha01) {
    if (globalThis.harbellePdf?.fillRgbSmaller(this, dest, originalWidth, originalHeight, width, height, actualHeight, bpc, comps, alpha01)) {
      return;
    }
    const count = originalWidth * originalHeight;`,
  ],
  // ...with the alpha of a mask beside them...
  [
    `      if (!isOffscreenCanvasSupported || mustBeResized) {
        data = new Uint8ClampedArray(drawWidth * drawHeight * 4);
      }
      alpha01 = 1;`,
    `      if (!isOffscreenCanvasSupported || mustBeResized) {
        data = new Uint8ClampedArray(drawWidth * drawHeight * 4);
      }
      if (await globalThis.harbellePdf?.fillMaskedSmaller(this, data, drawWidth, drawHeight, actualHeight, comps)) {
        imgData.data = data;
        return imgData;
      }
      alpha01 = 1;`,
  ],
  // ...and so are a JPEG's samples.
  [
    `      for (y = 0; y < height; y++) {
        j = 0 | y * componentScaleY;
        index = blocksPerScanline * (j & mask3LSB) | (j & 7) << 3;`,
    `      if (globalThis.harbellePdf?.averageJpegComponent(output, blocksPerScanline, componentScaleX, componentScaleY, data, offset, numComponents, width, height)) {
        continue;
      }
      for (y = 0; y < height; y++) {
        j = 0 | y * componentScaleY;
        index = blocksPerScanline * (j & mask3LSB) | (j & 7) << 3;`,
  ],
  // A content stream is parsed within a bound on what it inflates to...
  [
    `  constructor(stream, xref, stateManager = new StateManager()) {
    this.parser = new Parser({`,
    `  constructor(stream, xref, stateManager = new StateManager()) {
    globalThis.harbellePdf?.content(stream);
    this.parser = new Parser({`,
  ],
  [
    `  async getContentStream() {
    const content = await this.pdfManager.ensure(this, "content");`,
    `  async getContentStream() {
    const content = await this.pdfManager.ensure(this, "content");
    globalThis.harbellePdf?.content(content);`,
  ],
  // (inflated at once where the engine can, or a block at a time)
  [
    `        chunks.push(chunk);
        totalLength += chunk.byteLength;`,
    `        chunks.push(chunk);
        totalLength += chunk.byteLength;
        globalThis.harbellePdf?.grow(this, totalLength);`,
  ],
  [
    `  ensureBuffer(requested) {
    const buffer = this.buffer;
    if (requested <= buffer.byteLength) {
      return buffer;
    }`,
    `  ensureBuffer(requested) {
    const buffer = this.buffer;
    if (requested <= buffer.byteLength) {
      return buffer;
    }
    globalThis.harbellePdf?.grow(this, requested);`,
  ],
  // ...and each operator read from it counts against the page's bound.
  [
    `  read(operation) {
    let args = operation.args;`,
    `  read(operation) {
    globalThis.harbellePdf?.operator();
    let args = operation.args;`,
  ],
  // A tiling pattern that draws itself (itself or through others) is drawn without that part:
  // pdf.js would read it inside itself without end.
  [
    `    return this.getOperatorList({
      stream: pattern,
      task,
      resources: patternResources,
      operatorList: tilingOpList
    }).then(function () {`,
    `    const build = () => this.getOperatorList({
      stream: pattern,
      task,
      resources: patternResources,
      operatorList: tilingOpList
    });
    return (globalThis.harbellePdf?.pattern(pattern, build) ?? build()).then(function () {`,
  ],
  // A page that names content which cannot be found says so.
  [
    `      return new StreamsSequenceStream(content, this.#onSubStreamError.bind(this));
    }
    return new NullStream();`,
    `      return new StreamsSequenceStream(content, this.#onSubStreamError.bind(this));
    }
    globalThis.harbellePdf?.contentMissing(this.pageDict.has("Contents"));
    return new NullStream();`,
  ],
  // A document of more pages than the preview can hold is refused from the top of its page
  // tree, before pdf.js reads it (every page of a flat one) to check or mend its count.
  [
    `  async checkFirstPage(recoveryMode = false) {
    if (recoveryMode) {
      return;
    }`,
    `  async checkFirstPage(recoveryMode = false) {
    if (recoveryMode) {
      return;
    }
    globalThis.harbellePdf?.openPages(() => this.catalog.numPages, () => this.catalog.toplevelPagesDict, (ref) => this.xref.fetchIfRef(ref));`,
  ],
]

/** pdf.js's worker source with the preview's rules put in; throws when a place is not found exactly once. */
export function patchPdfWorker(source: string): string {
  let out = source
  for (const [find, replacement] of PDF_WORKER_PATCHES) {
    const first = out.indexOf(find)
    if (first < 0 || out.indexOf(find, first + 1) >= 0) throw new Error(`pdf.js worker: the place for a preview rule is not found once: ${find.split('\n')[0]}`)
    out = out.slice(0, first) + replacement + out.slice(first + find.length)
  }
  return out
}

const WORKER_SOURCE = /[\\/]node_modules[\\/]pdfjs-dist[\\/]legacy[\\/]build[\\/]pdf\.worker\.mjs$/

export function pdfWorkerPatchPlugin(): Plugin {
  return {
    name: 'harbelle-pdf-worker-rules',
    enforce: 'pre',
    transform(code, id) {
      return WORKER_SOURCE.test(id.split('?')[0]) ? { code: patchPdfWorker(code), map: null } : null
    },
  }
}
