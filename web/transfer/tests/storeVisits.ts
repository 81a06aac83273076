import { rowListStores } from '../rowList'

/**
 * Counts, from now until `stop`, every visit to the stores of the row lists
 * made meanwhile: each read of an array element, each lookup or change of a
 * map entry, and a whole map for any walk over it.
 */
export function countStoreVisits() {
  const counter = { visits: 0, stop: () => void (rowListStores.wrap = identity) }
  const identity = rowListStores.wrap
  rowListStores.wrap = <S extends object>(store: S): S =>
    new Proxy(store, {
      get(target, property, receiver) {
        if (target instanceof Map) {
          const value = Reflect.get(target, property, target)
          if (typeof value !== 'function') return value
          const one = property === 'get' || property === 'set' || property === 'delete' || property === 'has'
          return (...args: unknown[]) => {
            counter.visits += one ? 1 : target.size
            return value.apply(target, args)
          }
        }
        if (typeof property === 'string' && /^\d+$/.test(property)) counter.visits += 1
        return Reflect.get(target, property, receiver)
      },
    })
  return counter
}
