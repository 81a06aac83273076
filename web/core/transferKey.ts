import { inject, type InjectionKey } from 'vue'

/**
 * The transfer adapter pages use to pick, upload, download and preview files.
 * Its shape comes with the transfer module; until then the boot provides none.
 */
export type TransferAdapter = Record<string, unknown>

export const TRANSFER_KEY: InjectionKey<TransferAdapter | null> = Symbol('harbelle.transfer')

export function useTransfer(): TransferAdapter | null {
  return inject(TRANSFER_KEY, null)
}
