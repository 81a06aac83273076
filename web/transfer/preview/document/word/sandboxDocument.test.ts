// @vitest-environment jsdom
// Maths in a Word document's frame: the MathML the renderer draws passes the
// sanitiser with its attributes; nothing that would run, link or load comes
// in with it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { PreviewBudget } from '../../budget'
import { wordFile } from '../../tests/testWord'
import { docxDocument } from './renderDocx'
import { buildSandboxedDocument, writtenOut } from './sandboxDocument'

const WORD = { offline: true, bare: true, maths: true }
const body = (doc: string) => /<body>([\s\S]*)<\/body>/.exec(doc)![1]

describe('MathML in a Word document\'s frame', () => {
  // The test DOM gives MathML elements no style declaration, which the
  // renderer writes a run's style into (the web view's have one): a stand-in.
  const styles = new WeakMap<Element, object>()
  beforeAll(() => {
    if ('style' in Element.prototype) return
    Object.defineProperty(Element.prototype, 'style', {
      configurable: true,
      get(this: Element) {
        if (!styles.has(this)) styles.set(this, {})
        return styles.get(this)
      },
    })
  })
  afterAll(() => {
    if (Object.getOwnPropertyDescriptor(Element.prototype, 'style')?.configurable) delete (Element.prototype as { style?: unknown }).style
  })

  it.each([
    ['a fraction with its presentation attributes', '<math display="block"><mfrac linethickness="2px"><mrow><mn>1</mn></mrow><mrow><mn mathvariant="bold">4</mn></mrow></mfrac></math>', ['<mfrac linethickness="2px">', 'display="block"', 'mathvariant="bold"', '<mn>1</mn>']],
    ['a root, scripts and a table', '<math><msqrt><mi>x</mi></msqrt><msup><mi>y</mi><mn>2</mn></msup><mtable><mtr><mtd><mo stretchy="false">(</mo></mtd></mtr></mtable></math>', ['<msqrt>', '<msup>', '<mtd>', 'stretchy="false"']],
    ['a run with the renderer\'s class and style', '<math><ms class="docx_run" style="color: red;">1</ms></math>', ['<ms class="docx_run" style="color: red;">1</ms>']],
  ])('keeps %s', (_label, markup, kept) => {
    const shown = body(buildSandboxedDocument(`<p>${markup}</p>`, WORD))
    for (const part of kept) expect(shown).toContain(part)
  })

  // Each stays out while the maths around it shows.
  it.each([
    ['a link on a MathML element', '<math><mi href="https://example.com/x">x</mi></math>', /href|example/],
    ['an XLink on a MathML element', '<math xmlns:xlink="http://www.w3.org/1999/xlink"><mi xlink:href="https://example.com/x">x</mi></math>', /href|example/],
    ['an event handler', '<math><mi onclick="alert(1)" onmouseover="alert(2)">x</mi></math>', /on\w+=|alert/],
    ['a style that loads a picture from elsewhere', '<math><mi style="background:url(https://example.com/a.png)">x</mi></math>', /example/],
    ['a picture from elsewhere behind an escape', '<math><mi style="color:red;background:u\\72 l(https://example.com/a.png)">x</mi></math>', /example/],
    ['a picture set from elsewhere', '<math><mi style="background-image:image-set(\'https://example.com/a.png\' 1x)">x</mi></math>', /example/],
    ['a style element importing a sheet', '<math><mi>x</mi><mtext><style>@import url(https://example.com/a.css);</style></mtext></math>', /@import|example/],
    ['a script inside a token', '<math><mi>x</mi><mtext><script>alert(1)</script></mtext></math>', /script|alert/],
    ['an action that swaps what shows', '<math><mi>x</mi><maction actiontype="toggle"><mi>y</mi><mtext>click</mtext></maction></math>', /maction|actiontype/],
    ['HTML smuggled in an annotation', '<math><mi>x</mi><semantics><mi>y</mi><annotation-xml encoding="text/html"><a href="javascript:alert(1)">z</a></annotation-xml></semantics></math>', /annotation|semantics|javascript|<a /],
    ['a glyph drawn from a picture elsewhere', '<math><mi>x</mi><mglyph src="https://example.com/a.png" alt="g"/></math>', /mglyph|example/],
    ['MathML attributes on HTML elements', '<span mathbackground="red" mathcolor="blue" linethickness="3">z</span><math><mi>x</mi></math>', /mathbackground|mathcolor|linethickness/],
  ])('keeps out %s', (_label, markup, refused) => {
    const shown = body(buildSandboxedDocument(`<p>${markup}</p>`, WORD))
    expect(shown).toContain('<mi>x</mi>')
    expect(shown).not.toMatch(refused)
  })

  it('shows the fraction the renderer draws, in a body paragraph and in a footnote', async () => {
    const quarter = '<m:oMath><m:f><m:num><m:r><m:t>1</m:t></m:r></m:num><m:den><m:r><m:t>4</m:t></m:r></m:den></m:f></m:oMath>'
    const file = wordFile({
      body: `<w:p><w:r><w:t xml:space="preserve">A quarter: </w:t></w:r>${quarter}<w:r><w:footnoteReference w:id="1"/></w:r></w:p>`,
      footnotes: `<w:footnote w:id="1"><w:p><w:r><w:t xml:space="preserve">Noted: </w:t></w:r>${quarter}</w:p></w:footnote>`,
    })
    const doc = writtenOut(await docxDocument(file, new PreviewBudget()))
    const shown = new DOMParser().parseFromString(doc, 'text/html')
    const fractions = [...shown.querySelectorAll('math mfrac')].map((fraction) => [...fraction.children].map((part) => part.textContent).join('/'))
    expect(fractions).toEqual(['1/4', '1/4'])
    expect(shown.querySelector('section.docx > ol math')).not.toBeNull()
  })
})
