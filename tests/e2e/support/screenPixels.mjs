// The pixels of an element as the window shows it: WebDriver's screenshot of
// the element, a PNG, read here (8-bit RGB or RGBA, not interlaced).
import { inflateSync } from 'node:zlib';

export async function elementPixels(s, css) {
  const element = await s.element(css);
  const b64 = await s.request('GET', `/session/${s.id}/element/${element}/screenshot`);
  return readPng(Buffer.from(b64, 'base64'));
}

export function readPng(png) {
  let at = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0 || (body[9] !== 2 && body[9] !== 6)) throw new Error('a PNG this reader does not read');
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c;
      const predictor = [0, a, b, Math.floor((a + b) / 2), Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c][filter];
      out[y * stride + x] = (v + predictor) & 255;
    }
  }
  // [r, g, b] at a point given as a share of the width and height.
  const at_ = (fx, fy) => {
    const i = Math.min(height - 1, Math.floor(fy * height)) * stride + Math.min(width - 1, Math.floor(fx * width)) * channels;
    return [out[i], out[i + 1], out[i + 2]];
  };
  return { width, height, at: at_ };
}
