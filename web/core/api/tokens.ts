export interface TokenPair {
  accessToken: string
  refreshToken: string
  expiresIn: number
}

export interface TokenStore {
  read(): TokenPair | null
  write(pair: TokenPair | null): void
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

/** The signed-in token pair in browser local storage ("hb.access", "hb.refresh"). */
export function createTokenStore(prefix = 'hb'): TokenStore {
  const accessKey = `${prefix}.access`
  const refreshKey = `${prefix}.refresh`
  return {
    read() {
      const s = storage()
      if (!s) return null
      const accessToken = s.getItem(accessKey)
      const refreshToken = s.getItem(refreshKey)
      if (!accessToken || !refreshToken) return null
      return { accessToken, refreshToken, expiresIn: 0 }
    },
    write(pair) {
      const s = storage()
      if (!s) return
      if (pair === null) {
        s.removeItem(accessKey)
        s.removeItem(refreshKey)
        return
      }
      s.setItem(accessKey, pair.accessToken)
      s.setItem(refreshKey, pair.refreshToken)
    },
  }
}
