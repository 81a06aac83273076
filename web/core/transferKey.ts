import { inject, type InjectionKey } from 'vue'
import type { TransferAdapter } from '../transfer/adapter'

export type { TransferAdapter }

/** The transfer adapter pages use to pick, upload, download and preview files. */
export const TRANSFER_KEY: InjectionKey<TransferAdapter> = Symbol('harbelle.transfer')

export function useTransfer(): TransferAdapter {
  const transfer = inject(TRANSFER_KEY, null)
  if (!transfer) throw new Error('useTransfer() 必须在 main.ts provide(TRANSFER_KEY) 之后调用')
  return transfer
}
