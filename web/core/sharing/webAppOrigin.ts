import { currentEdition, type Edition } from '../../config/editions'

/** The web app's origin, where share links point: that of the edition's terms page. */
export function webAppOrigin(edition: Pick<Edition, 'legal'> = currentEdition): string {
  return new URL(edition.legal.terms).origin
}
