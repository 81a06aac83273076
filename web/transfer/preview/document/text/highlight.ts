// Syntax highlighting with the languages the text previews name.
import hljs from 'highlight.js/lib/core'
import bash from 'highlight.js/lib/languages/bash'
import c from 'highlight.js/lib/languages/c'
import cpp from 'highlight.js/lib/languages/cpp'
import csharp from 'highlight.js/lib/languages/csharp'
import css from 'highlight.js/lib/languages/css'
import dockerfile from 'highlight.js/lib/languages/dockerfile'
import dos from 'highlight.js/lib/languages/dos'
import go from 'highlight.js/lib/languages/go'
import gradle from 'highlight.js/lib/languages/gradle'
import ini from 'highlight.js/lib/languages/ini'
import java from 'highlight.js/lib/languages/java'
import javascript from 'highlight.js/lib/languages/javascript'
import json from 'highlight.js/lib/languages/json'
import kotlin from 'highlight.js/lib/languages/kotlin'
import less from 'highlight.js/lib/languages/less'
import markdown from 'highlight.js/lib/languages/markdown'
import php from 'highlight.js/lib/languages/php'
import powershell from 'highlight.js/lib/languages/powershell'
import properties from 'highlight.js/lib/languages/properties'
import python from 'highlight.js/lib/languages/python'
import ruby from 'highlight.js/lib/languages/ruby'
import rust from 'highlight.js/lib/languages/rust'
import scss from 'highlight.js/lib/languages/scss'
import sql from 'highlight.js/lib/languages/sql'
import swift from 'highlight.js/lib/languages/swift'
import typescript from 'highlight.js/lib/languages/typescript'
import xml from 'highlight.js/lib/languages/xml'
import yaml from 'highlight.js/lib/languages/yaml'
import { escapeHtml } from './escapeHtml'

const LANGUAGES = {
  bash, c, cpp, csharp, css, dockerfile, dos, go, gradle, ini, java, javascript, json, kotlin, less, markdown,
  php, powershell, properties, python, ruby, rust, scss, sql, swift, typescript, xml, yaml,
}
for (const [name, language] of Object.entries(LANGUAGES)) hljs.registerLanguage(name, language)
hljs.registerAliases(['js', 'mjs', 'cjs', 'jsx'], { languageName: 'javascript' })
hljs.registerAliases(['ts', 'tsx'], { languageName: 'typescript' })
hljs.registerAliases(['sh', 'shell', 'zsh'], { languageName: 'bash' })
hljs.registerAliases(['py'], { languageName: 'python' })
hljs.registerAliases(['html', 'vue', 'svg'], { languageName: 'xml' })
hljs.registerAliases(['yml'], { languageName: 'yaml' })

// Highlighting counts the spans it opens as it goes and stops at its limit:
// a short file can ask for hundreds of thousands (a JSON array of numbers),
// and building them all only to refuse them would cost the page's process as
// much as showing them. The highlighter makes a new emitter for every text it
// highlights (sublanguages included); this one counts against the limit of
// the call under way.
class SpansPastLimit extends Error {}
let spansLeft = Number.POSITIVE_INFINITY
type Emitter = { openNode(scope: string): void }
const BaseEmitter = (hljs.highlight('1', { language: 'json' }) as unknown as { _emitter: object })._emitter.constructor as new (
  options: unknown,
) => Emitter
// Every span, a mode's or a keyword's, is opened here.
class CountingEmitter extends BaseEmitter {
  openNode(scope: string): void {
    if (--spansLeft < 0) throw new SpansPastLimit()
    super.openNode(scope)
  }
}
hljs.configure({ __emitter: CountingEmitter } as unknown as Parameters<typeof hljs.configure>[0])

/** The text highlighted, or escaped for a language not known; null when it would make more than `maxSpans` spans. */
export function highlightCode(text: string, language: string, maxSpans = Number.POSITIVE_INFINITY): string | null {
  const name = language.toLowerCase()
  if (name === '' || !hljs.getLanguage(name)) return escapeHtml(text)
  spansLeft = maxSpans
  try {
    const result = hljs.highlight(text, { language: name, ignoreIllegals: true }) as { value: string; errorRaised?: unknown }
    if (result.errorRaised instanceof SpansPastLimit) return null
    return result.value
  } catch (error) {
    return error instanceof SpansPastLimit ? null : escapeHtml(text)
  } finally {
    spansLeft = Number.POSITIVE_INFINITY
  }
}
