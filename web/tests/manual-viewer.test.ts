// The manual's viewer (resources/manual/viewer.js): the Markdown it is handed
// becomes markup with every text escaped and only safe links, and the
// configuration sets the page's language and title.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';

const source = readFileSync(resolve(__dirname, '../../resources/manual/viewer.js'), 'utf8');

function loadViewer() {
  const root = { innerHTML: '' };
  const documentElement = { lang: '' };
  const document = { documentElement, title: '', getElementById: () => root };
  const window: Record<string, unknown> = {};
  runInNewContext(source, { window, document, atob, TextDecoder });
  return {
    root,
    document,
    render: window.renderBase64Markdown as (b64: string, config: unknown) => void,
    markdown: window.kavroManualMarkdown as (md: string) => string,
  };
}

describe('manual viewer', () => {
  it('renders the Base64 UTF-8 text and takes the configuration', () => {
    const v = loadViewer();
    const text = '# Manuel\n\nÉcouter **fort** et `code`.\n\n- un\n- deux\n';
    v.render(Buffer.from(text, 'utf8').toString('base64'), { lang: 'fr', product: 'kavro-player', title: 'T' });
    expect(v.root.innerHTML).toBe(
      '<h1 id="manuel">Manuel</h1>\n<p>Écouter <strong>fort</strong> et <code>code</code>.</p>\n<ul>\n<li>un</li>\n<li>deux</li>\n</ul>',
    );
    expect(v.document.documentElement.lang).toBe('fr');
    expect(v.document.title).toBe('T');
  });

  it('escapes markup and keeps only web, mail and in-page links', () => {
    const { markdown } = loadViewer();
    const cases: [string, string][] = [
      ['<img src=x onerror=alert(1)>', '<p>&lt;img src=x onerror=alert(1)&gt;</p>'],
      ['[a](javascript:alert(1))', '<p>a)</p>'],
      ['[a](https://kavro.brelham.com/x)', '<p><a href="https://kavro.brelham.com/x" rel="noreferrer">a</a></p>'],
      ['[a](mailto:x@y.z)', '<p><a href="mailto:x@y.z" rel="noreferrer">a</a></p>'],
      ['[a](file:///etc/passwd)', '<p>a</p>'],
      ['`<b>`', '<p><code>&lt;b&gt;</code></p>'],
      ['```\n<script>\n```', '<pre><code>&lt;script&gt;</code></pre>'],
      ['<kbd>Ctrl+O</kbd>', '<p><kbd>Ctrl+O</kbd></p>'],
    ];
    for (const [md, html] of cases) expect(markdown(md), md).toBe(html);
  });

  it('shows a plain message for text that is not Base64', () => {
    const v = loadViewer();
    v.render('%%%', {});
    expect(v.root.innerHTML).toContain('could not be shown');
  });
});
