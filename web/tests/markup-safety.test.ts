import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

// Texts from files, servers and the back end reach the page as data; they
// must only ever become text nodes. And the page's policy admits no style
// attribute written in markup (run-time styles go through element.style).
function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.(ts|svelte)$/.test(name) ? [p] : [];
  });
}

const root = join(__dirname, '..', 'src');
const files = sources(root).map((p) => ({ name: relative(root, p), text: readFileSync(p, 'utf8') }));

describe('page sources', () => {
  it('never turn text into markup', () => {
    const risky = /\{@html\b|\binnerHTML\b|\bouterHTML\b|insertAdjacentHTML|document\.write\b|createContextualFragment|DOMParser/;
    expect(files.filter((f) => risky.test(f.text)).map((f) => f.name)).toEqual([]);
  });

  it('write no style attribute or style directive into markup', () => {
    // Component <style> blocks are fine: the build moves them into the style sheet.
    const markup = (text: string) => text.replace(/<style[\s>][^]*?<\/style>/g, '').replace(/<script[\s>][^]*?<\/script>/g, '');
    const offenders = files
      .filter((f) => f.name.endsWith('.svelte') && /\sstyle(=|:[a-z-]+)/.test(markup(f.text)))
      .map((f) => f.name);
    expect(offenders).toEqual([]);
  });
});
