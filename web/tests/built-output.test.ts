// The shipped page runs under a content-security policy that admits scripts,
// styles, fonts and images only from its own files: no inline script or
// style, no style attributes in markup, no eval. Build the page afresh and
// check what would be embedded.
import { beforeAll, describe, expect, it } from 'vitest';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { build } from 'vite';

const root = resolve(__dirname, '..');
let out = '';
let html = '';
let files: string[] = [];

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), 'kavro-web-'));
  await build({ root, logLevel: 'silent', build: { outDir: out, emptyOutDir: true } });
  html = readFileSync(join(out, 'index.html'), 'utf8');
  files = readdirSync(join(out, 'assets'));
  return () => rmSync(out, { recursive: true, force: true });
}, 120_000);

const read = (name: string) => readFileSync(join(out, 'assets', name), 'utf8');

describe('built page', () => {
  it('declares language, character set, viewport, title and the root element', () => {
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8"/i);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/);
    expect(html).toMatch(/<title>KAVRO Player Tolvane<\/title>/);
    expect(html).toMatch(/<div id="root"><\/div>/);
  });

  it('loads one module script and one style sheet from files, both cross-origin', () => {
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][1]).toMatch(/type="module"/);
    expect(scripts[0][1]).toMatch(/crossorigin/);
    expect(scripts[0][1]).toMatch(/src="\/assets\/index-[\w-]+\.js"/);
    expect(scripts[0][2].trim()).toBe('');
    const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)];
    expect(sheets).toHaveLength(1);
    expect(sheets[0][0]).toMatch(/crossorigin/);
    expect(sheets[0][0]).toMatch(/href="\/assets\/index-[\w-]+\.css"/);
  });

  it('has no inline style and no event-handler attributes', () => {
    expect(html).not.toMatch(/<style\b/i);
    expect(html).not.toMatch(/\sstyle\s*=/i);
    expect(html).not.toMatch(/\son[a-z]+\s*=/i);
  });

  it('names every asset with a content hash', () => {
    expect(files.length).toBeGreaterThan(0);
    for (const f of files) expect(f).toMatch(/^[\w.-]+-[\w-]{8}\.[a-z0-9]+$/);
  });

  it('writes no style attribute or style element in the scripts’ markup templates', () => {
    for (const f of files.filter((n) => n.endsWith('.js'))) {
      const js = read(f);
      expect(js, f).not.toMatch(/<[a-z][\w-]*\s[^<>]*\bstyle\s*=\s*\\?["']/i);
      expect(js, f).not.toMatch(/<style[\s>]/i);
      expect(js, f).not.toMatch(/\beval\s*\(|new Function\s*\(/);
    }
  });

  it('fetches nothing from other hosts in the style sheet', () => {
    for (const f of files.filter((n) => n.endsWith('.css'))) {
      expect(read(f), f).not.toMatch(/url\(\s*["']?(https?:)?\/\//i);
      expect(read(f), f).not.toMatch(/@import/i);
    }
  });
});
