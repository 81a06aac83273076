// A PDF page's pixels in the preview dialog against pdf.js alone: the page's
// one image as pdf.js decodes it without the program's rules (in this
// process, from the front end's own copy of pdf.js), averaged down to the
// size of the dialog's canvas as a canvas draws a large image smaller.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '../../../web');

// The page's one image as pdf.js alone builds it: { width, height, kind, data }.
export async function imageByPdfJsAlone(bytes) {
  const pdfjs = await import(join(web, 'node_modules/pdfjs-dist/legacy/build/pdf.mjs'));
  const task = pdfjs.getDocument({ data: new Uint8Array(bytes), wasmUrl: join(web, 'node_modules/pdfjs-dist/wasm/'), isOffscreenCanvasSupported: false, verbosity: 0 });
  try {
    const page = await (await task.promise).getPage(1);
    const list = await page.getOperatorList();
    const id = list.argsArray[list.fnArray.indexOf(pdfjs.OPS.paintImageXObject)][0];
    return await new Promise((resolve) => page.objs.get(id, resolve));
  } finally {
    await task.destroy();
  }
}

// `image` (RGB, or RGBA drawn on white) averaged down to `width` x `height`, as RGB.
export function averagedOnWhite(image, width, height) {
  const channels = image.kind === 3 ? 4 : 3;
  const sums = new Float64Array(width * height * 3);
  const counts = new Uint32Array(width * height);
  for (let y = 0; y < image.height; y++) {
    const row = Math.min(height - 1, Math.floor((y * height) / image.height)) * width;
    for (let x = 0; x < image.width; x++) {
      const at = row + Math.min(width - 1, Math.floor((x * width) / image.width));
      const from = (y * image.width + x) * channels;
      const alpha = channels === 4 ? image.data[from + 3] / 255 : 1;
      for (let c = 0; c < 3; c++) sums[at * 3 + c] += image.data[from + c] * alpha + 255 * (1 - alpha);
      counts[at]++;
    }
  }
  return { width, height, data: Uint8Array.from(sums, (sum, i) => Math.round(sum / counts[Math.floor(i / 3)])) };
}

// In the page: the first PDF page's canvas as RGB, { width, height, data (base64) }.
export const canvasPixels = `(() => {
  const c = document.querySelector('[data-hb-pdf] canvas[data-page="0"]');
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let text = '';
  for (let start = 0; start < d.length; start += 4 * 8192) {
    const part = [];
    for (let i = start; i < Math.min(d.length, start + 4 * 8192); i += 4) part.push(d[i], d[i + 1], d[i + 2]);
    text += String.fromCharCode(...part);
  }
  return { width: c.width, height: c.height, data: btoa(text) };
})()`;

// Each level of an RGB picture as the mean of the 3 x 3 pixels around it.
function smoothed({ width, height, data }) {
  const out = new Float64Array(data.length);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      for (let c = 0; c < 3; c++) {
        let sum = 0;
        let count = 0;
        for (let yy = Math.max(0, y - 1); yy <= Math.min(height - 1, y + 1); yy++) {
          for (let xx = Math.max(0, x - 1); xx <= Math.min(width - 1, x + 1); xx++, count++) sum += data[(yy * width + xx) * 3 + c];
        }
        out[(y * width + x) * 3 + c] = sum / count;
      }
    }
  }
  return out;
}

// The mean difference of two RGB pictures of one size (0-255), and that of
// their worst 16 x 16 tile. The image handed to the canvas is a pixel off the
// canvas's size now and then, and drawn stretched by that pixel: a stroke a
// pixel from where pdf.js alone has it is no difference to the eye, so each
// pixel is compared as the mean of the 3 x 3 around it.
export function pixelDifference(drawn, expected) {
  const { width, height } = expected;
  const a = smoothed(drawn);
  const b = smoothed(expected);
  let total = 0;
  let worst = 0;
  for (let ty = 0; ty < height; ty += 16) {
    for (let tx = 0; tx < width; tx += 16) {
      let sum = 0;
      let count = 0;
      for (let y = ty; y < Math.min(height, ty + 16); y++) {
        for (let x = tx; x < Math.min(width, tx + 16); x++) {
          for (let c = 0; c < 3; c++) sum += Math.abs(a[(y * width + x) * 3 + c] - b[(y * width + x) * 3 + c]);
          count += 3;
        }
      }
      total += sum;
      worst = Math.max(worst, sum / count);
    }
  }
  return { mean: total / (width * height * 3), worst };
}
