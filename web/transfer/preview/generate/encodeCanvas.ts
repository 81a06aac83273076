// This web view answers a WebP request with PNG bytes: only the blob's own
// type says what was encoded.
type AnyCanvas = HTMLCanvasElement | OffscreenCanvas

function toBlob(canvas: AnyCanvas, type: string, quality: number): Promise<Blob | null> {
  if ('convertToBlob' in canvas) return canvas.convertToBlob({ type, quality }).catch(() => null)
  return new Promise((resolve) => (canvas as HTMLCanvasElement).toBlob(resolve, type, quality))
}

export async function encodeCanvas(canvas: AnyCanvas): Promise<{ blob: Blob; contentType: string }> {
  const webp = await toBlob(canvas, 'image/webp', 0.75)
  if (webp && webp.type === 'image/webp') return { blob: webp, contentType: 'image/webp' }
  const jpeg = await toBlob(canvas, 'image/jpeg', 0.85)
  if (jpeg && jpeg.type === 'image/jpeg') return { blob: jpeg, contentType: 'image/jpeg' }
  throw new Error('canvas 编码失败')
}

export function context2d(canvas: HTMLCanvasElement, options?: CanvasRenderingContext2DSettings): CanvasRenderingContext2D {
  const context = canvas.getContext('2d', options)
  if (!context) throw new Error('canvas 不可用')
  return context
}

export function makeCanvas(width: number, height: number): HTMLCanvasElement {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  return canvas
}
