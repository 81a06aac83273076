// Background videos of the page frame: the static assets served under /assets/.
interface BackdropVideo {
  src: string
  poster: string
}

export const backdropVideos = {
  hero: { src: '/assets/hero.mp4', poster: '/assets/hero-poster.jpg' },
} as const satisfies Record<string, BackdropVideo>

export type BackdropVideoKey = keyof typeof backdropVideos
