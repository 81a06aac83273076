// A moving colour pattern encoded as H.264 in MP4, for tests that need a video
// and have no encoder of their own.
export async function makeTestVideo(seconds: number, width: number, height: number): Promise<string> {
  document.createElement('video').canPlayType('video/mp4; codecs="avc1.42E01E"')
  const media = await import('mediabunny')
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  const context = canvas.getContext('2d')!
  const target = new media.BufferTarget()
  const output = new media.Output({ format: new media.Mp4OutputFormat({ fastStart: 'in-memory' }), target })
  const source = new media.CanvasSource(canvas, { codec: 'avc', bitrate: 1_000_000, keyFrameInterval: 1 })
  output.addVideoTrack(source, { frameRate: 25 })
  await output.start()
  const frames = Math.round(seconds * 25)
  for (let i = 0; i < frames; i++) {
    const hue = (i * 360) / frames
    const gradient = context.createLinearGradient(0, 0, width, height)
    gradient.addColorStop(0, `hsl(${hue} 80% 55%)`)
    gradient.addColorStop(1, `hsl(${(hue + 120) % 360} 80% 35%)`)
    context.fillStyle = gradient
    context.fillRect(0, 0, width, height)
    context.fillStyle = '#fff'
    context.font = `${Math.round(height / 5)}px sans-serif`
    context.fillText(`${(i / 25).toFixed(1)} s`, width / 10, height / 2)
    await source.add(i / 25, 1 / 25)
  }
  await output.finalize()
  const bytes = new Uint8Array(target.buffer!)
  let text = ''
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(text)
}
