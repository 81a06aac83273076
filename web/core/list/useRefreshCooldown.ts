import { computed, onBeforeUnmount, readonly, ref } from 'vue'

/** Throttles a refresh button: `start` refuses while a countdown runs. */
export function useRefreshCooldown(cooldownSeconds = 5) {
  const seconds = ref(0)
  let timer: ReturnType<typeof setInterval> | null = null

  function stop(): void {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  function start(): boolean {
    if (seconds.value > 0) return false
    seconds.value = cooldownSeconds
    stop()
    timer = setInterval(() => {
      seconds.value -= 1
      if (seconds.value <= 0) {
        seconds.value = 0
        stop()
      }
    }, 1000)
    return true
  }

  onBeforeUnmount(stop)
  return { refreshing: computed(() => seconds.value > 0), seconds: readonly(seconds), start }
}
