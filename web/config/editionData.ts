// Raw settings of the two editions. Plain data with no imports, so that the
// build configuration can read it too (release-info.json).

export interface FilingEntry {
  text: string
  href: string
}

export interface LegalLinks {
  terms: string
  privacy: string
  consumer: string
}

export interface RawEdition {
  defaultLocale: string
  ssoIssuer: string
  ssoDiscoveryPath: string
  downloadUrl: string
  beian: FilingEntry[]
  legal: LegalLinks
  apiBase: string
  shareAssetsOrigin: string
  ssoDesktopClientId: string
  desktopScheme: string
}

const DISCOVERY_PATH = '/api/sso/.well-known/openid-configuration'

function legalOn(origin: string): LegalLinks {
  return { terms: `${origin}/terms`, privacy: `${origin}/privacy`, consumer: `${origin}/consumer` }
}

/**
 * The edition table. Release builds use hosts under the reserved ".example"
 * domain, so no real third-party host is ever contacted. A developer build
 * points the "cn" edition at the local development service on
 * https://127.0.0.1 (port 443).
 */
export function rawEditions(developerBuild: boolean): Record<string, RawEdition> {
  const cnSite = developerBuild ? 'https://127.0.0.1' : 'https://www.harbelle.cn.example'
  const cnWeb = developerBuild ? 'https://127.0.0.1' : 'https://app.harbelle.cn.example'
  const globalSite = 'https://www.harbelle.global.example'
  const globalWeb = 'https://app.harbelle.global.example'
  return {
    cn: {
      defaultLocale: 'zh-CN',
      ssoIssuer: developerBuild ? 'https://127.0.0.1' : 'https://www.talvenor.cn.example',
      ssoDiscoveryPath: DISCOVERY_PATH,
      downloadUrl: `${cnSite}/download`,
      beian: [
        { text: '示例ICP备00000000号-1', href: 'https://beian.miit.example/' },
        { text: '示例公网安备00000000000000号', href: 'https://beian.mps.example/' },
      ],
      legal: legalOn(cnWeb),
      apiBase: developerBuild ? 'https://127.0.0.1/v1' : 'https://api.harbelle.cn.example/v1',
      shareAssetsOrigin: developerBuild ? 'https://127.0.0.1' : 'https://assets.harbelle.cn.example',
      ssoDesktopClientId: 'harbelle-desktop-cn',
      desktopScheme: 'talvenor-harbelle-universal',
    },
    global: {
      defaultLocale: 'en',
      ssoIssuer: 'https://www.talvenor.global.example',
      ssoDiscoveryPath: DISCOVERY_PATH,
      downloadUrl: `${globalSite}/download`,
      beian: [],
      legal: legalOn(globalWeb),
      apiBase: 'https://api.harbelle.global.example/v1',
      shareAssetsOrigin: '',
      ssoDesktopClientId: 'harbelle-desktop-global',
      desktopScheme: 'talvenor-harbelle-global',
    },
  }
}

/** The edition id this build is fixed to. */
export const BUILD_EDITION_ID = 'cn'
