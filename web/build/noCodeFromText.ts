// The page policy forbids evaluating text as code, and the built pages carry
// no such call at all. Two libraries keep one that never runs here: the zip
// library inside the Word renderer has a timer shim that builds a function
// from a string callback, and the PDF renderer probes whether it may compile
// fonts (it is told not to). Both are rewritten to refuse.
import type { Plugin } from 'vite'

const REWRITES: [RegExp, RegExp, string][] = [
  [/[\\/]node_modules[\\/](jszip|setimmediate)[\\/]/, /new Function\(""\s*\+\s*(\w+)\)/g, 'function(){throw new TypeError("callback must be a function")}'],
  [/[\\/]node_modules[\\/]pdfjs-dist[\\/]/, /new Function\(""\)/g, '(()=>{throw new EvalError("code from text is disabled")})()'],
]

export function noCodeFromTextPlugin(): Plugin {
  return {
    name: 'harbelle-no-code-from-text',
    enforce: 'pre',
    transform(code, id) {
      let out = code
      for (const [file, pattern, replacement] of REWRITES) if (file.test(id)) out = out.replace(pattern, replacement)
      return out === code ? null : { code: out, map: null }
    },
  }
}
