import { describe, expect, it } from 'vitest'
import { CFB } from '@e965/xlsx'
import { xlsRowsRead } from './xlsRecords'

const record = (type: number, data: number[] = []) => [type & 255, type >> 8, data.length & 255, data.length >> 8, ...data]
const u16 = (n: number) => [n & 255, n >> 8]
const u32 = (n: number) => [...u16(n & 0xffff), ...u16(n >>> 16)]
const BOF = (kind: number) => record(0x0809, [0, 6, ...u16(kind), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])
const EOF = record(0x000a)
// A number in a row, a formula there with its text result, a row's own record.
const numberAt = (row: number) => record(0x0203, [...u16(row), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f])
const formulaAt = (row: number) => record(0x0006, [...u16(row), 0, 0, 0, 0, ...Array(14).fill(0)])
const text = record(0x0207, [1, 0, 0, 0x61])
const rowRecord = (row: number) => record(0x0208, [...u16(row), ...Array(14).fill(0)])

// A workbook stream of globals (`extra` among them) naming its sheets, and
// each sheet's records, in a compound file.
function book(sheets: number[][][], { extra = [] as number[][], position = (at: number) => at } = {}) {
  const globals = (starts: number[]) => [BOF(5), ...extra, ...starts.map((at) => record(0x0085, [...u32(position(at)), 0, 0, 1, 0, 0x53])), EOF].flat()
  const starts: number[] = []
  let at = globals(sheets.map(() => 0)).length
  for (const sheet of sheets) {
    starts.push(at)
    at += [BOF(0x10), ...sheet, EOF].flat().length
  }
  const stream = Uint8Array.from([...globals(starts), ...sheets.flatMap((sheet) => [BOF(0x10), ...sheet, EOF].flat())])
  const container = CFB.utils.cfb_new()
  CFB.utils.cfb_add(container, '/Workbook', stream)
  return { file: new Uint8Array(CFB.write(container, { type: 'array' }) as ArrayBuffer), stream }
}

describe('the workbook stream the package is given: the rows it reads, and nothing past them', () => {
  it('leaves out the cells of later rows and what belongs to them, and moves the sheet to where it now starts', () => {
    const first = [rowRecord(0), numberAt(0), rowRecord(5), numberAt(5), formulaAt(5), text, formulaAt(1), text, numberAt(7), numberAt(1)]
    const kept = [rowRecord(0), numberAt(0), formulaAt(1), text, numberAt(1)]
    const second = [numberAt(1), numberAt(2)]
    // The second sheet's position moves up by what the first one lost.
    const { stream: expected } = book([kept, [numberAt(1)]])
    const out = xlsRowsRead(book([first, second]).file, 2)
    expect(out && Array.from(out)).toEqual(Array.from(expected))
  })

  it.each([
    ['an encrypted workbook (its records\' places are part of the key)', book([[numberAt(9)]], { extra: [record(0x002f, [0, 0])] }).file],
    ['a sheet position that names no sheet', book([[numberAt(9)]], { position: (at) => at + 3 }).file],
    ['bytes with no workbook stream', new Uint8Array(4096)],
  ])('gives nothing for %s: the file goes to the package whole', (_label, file) => {
    expect(xlsRowsRead(file, 2)).toBeNull()
  })
})
