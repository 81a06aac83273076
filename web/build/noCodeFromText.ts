// The page policy forbids evaluating text as code, and the built pages carry
// no such call at all. Two libraries keep some that never run here: the zip
// library inside the Word renderer has a timer shim that builds a function
// from a string callback, and the PDF renderer probes whether it may compile
// fonts and colour functions (it is told not to). All are rewritten to refuse.
import type { Plugin } from 'vite'

const REWRITES: [RegExp, RegExp, string][] = [
  [/[\\/]node_modules[\\/](jszip|setimmediate)[\\/]/, /new Function\(""\s*\+\s*(\w+)\)/g, 'function(){throw new TypeError("callback must be a function")}'],
  [/[\\/]node_modules[\\/]pdfjs-dist[\\/]/, /new Function\(""\)/g, '(()=>{throw new EvalError("code from text is disabled")})()'],
  // Its worker's compiler of colour functions, which runs only where it is told eval is allowed.
  [/[\\/]node_modules[\\/]pdfjs-dist[\\/]/, /new Function\("src",\s*"srcOffset",/g, '((...parts)=>{throw new EvalError("code from text is disabled")})("src","srcOffset",'],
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
