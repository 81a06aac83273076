// SVGs as common exporters write them, shown in the real preview dialog:
// Illustrator's namespaces declared as entities in the DOCTYPE, a root with
// a prefix (as Python's ElementTree writes it) and a style sheet that imports
// a relative address, which never loads in a picture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { admin } from './support/devservice.mjs';
import { Session, tempHome } from './support/driver.mjs';
import { signedInForPreviews } from './support/storedSession.mjs';

const probe = 'window.__harbellePreviewProbe';

const illustrator = `<?xml version="1.0" encoding="utf-8"?>
<!-- Generator: Adobe Illustrator 23.0.1, SVG Export Plug-In . SVG Version: 6.00 Build 0)  -->
<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd" [
	<!ENTITY ns_extend "http://ns.adobe.com/Extensibility/1.0/">
	<!ENTITY ns_ai "http://ns.adobe.com/AdobeIllustrator/10.0/">
	<!ENTITY ns_graphs "http://ns.adobe.com/Graphs/1.0/">
]>
<svg version="1.1" id="Layer_1" xmlns:x="&ns_extend;" xmlns:i="&ns_ai;" xmlns:graph="&ns_graphs;"
	 xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" x="0px" y="0px" width="240px" height="234px"
	 viewBox="0 0 240 234" style="enable-background:new 0 0 240 234;" xml:space="preserve">
<style type="text/css">
	.st0{fill:#49021F;}
</style>
<switch>
	<foreignObject requiredExtensions="&ns_ai;" x="0" y="0" width="1" height="1"><i:pgfRef xlink:href="#adobe_illustrator_pgf"></i:pgfRef></foreignObject>
	<g i:extraneous="self"><rect class="st0" width="240" height="234"/></g>
</switch>
</svg>`;

const svgPrefixed = `<?xml version='1.0' encoding='utf-8'?>
<svg:svg xmlns:svg="http://www.w3.org/2000/svg" version="1.1" viewBox="0 0 240 234" width="240" height="234">
<svg:style type="text/css">.st0{fill:#FF3366;}</svg:style>
<svg:rect class="st0" width="240" height="234" />
</svg:svg>`;

const ns0Prefixed = `<?xml version='1.0' encoding='utf-8'?>
<ns0:svg xmlns:ns0="http://www.w3.org/2000/svg" version="1.1" width="162px" height="176px" viewBox="0 0 162 176">
<ns0:defs>
</ns0:defs>
<ns0:path fill="#A04D32" stroke="#000000" stroke-width="3" d="M10,10 L150,10 L80,160 Z" />
</ns0:svg>`;

const relativeImport = `<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80">
<style>@import url("fonts.css"); rect { fill: #2a6 }</style>
<rect width="120" height="80"/>
</svg>`;

const files = [
  { name: 'a-illustrator.svg', text: illustrator },
  { name: 'b-svg-prefix.svg', text: svgPrefixed },
  { name: 'c-ns0-prefix.svg', text: ns0Prefixed },
  { name: 'd-relative-import.svg', text: relativeImport },
];

test('SVG exports with entities, a prefixed root or a relative @import are shown', { timeout: 180000 }, async () => {
  const { user, session } = await admin('POST', '/__dev/users', { seed: false });
  for (const f of files) {
    await admin('POST', `/__dev/users/${user.id}/files`, { name: f.name, contentBase64: Buffer.from(f.text).toString('base64'), mimeType: 'image/svg+xml' });
  }
  const s = await Session.start({ env: tempHome() });
  try {
    await signedInForPreviews(s, session);
    const failure = `document.querySelector('[data-hb-preview-failure]')?.dataset.kind ?? null`;
    const drawn = `(() => { const i = document.querySelector('[data-hb-image-viewer] img'); return i && i.complete && i.naturalWidth > 0 })()`;
    for (const { name } of files) {
      assert.equal(await s.run(`done(await ${probe}.open(null, ${JSON.stringify(name)}))`), files.length);
      await s.waitFor(`document.querySelector('[data-hb-preview-name]')?.textContent.trim() === ${JSON.stringify(name)}`);
      const result = await s.waitFor(`${failure} !== null ? 'failed: ' + ${failure} : ${drawn} && 'shown'`, 20000);
      assert.equal(result, 'shown', name);
    }
  } finally {
    await s.stop();
  }
});
