import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { TABLES } from '../src/lib/i18n/tables';
import { LANGUAGES, type TextTable } from '../src/lib/i18n/core';

type Flat = Map<string, string>;

function flatten(table: TextTable, prefix = '', out: Flat = new Map()): Flat {
  for (const [k, v] of Object.entries(table)) {
    const path = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out.set(path, v);
    else flatten(v, path, out);
  }
  return out;
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{([A-Za-z][A-Za-z0-9_]*)\}/g)].map((m) => m[1]).sort();
}

function pluralGroups(table: TextTable, prefix = '', out: string[] = []): string[] {
  for (const [k, v] of Object.entries(table)) {
    if (typeof v === 'string') continue;
    const path = prefix ? `${prefix}.${k}` : k;
    const keys = Object.keys(v);
    const categories = ['zero', 'one', 'two', 'few', 'many', 'other'];
    if (keys.includes('one') || keys.every((k) => categories.includes(k))) out.push(path);
    else pluralGroups(v, path, out);
  }
  return out;
}

const SECTIONS = [
  'settings', 'sidebar', 'content', 'playback', 'library', 'autoeq', 'eqCopy', 'ui', 'tips', 'status',
  'warn', 'msg', 'st', 'hint', 'count', 'np', 'close', 'col', 'playlist', 'albumWallBadge', 'integrity',
  'signalPath', 'home', 'stats', 'songs', 'themeSwitch', 'common', 'a11y', 'viz', 'info', 'album', 'menu',
  'pl', 'undo', 'note', 'err', 'ai', 'smart',
];

const english = flatten(TABLES.en);

describe('text tables', () => {
  it('exist for every language of the selector', () => {
    expect(Object.keys(TABLES).sort()).toEqual(LANGUAGES.map((l) => l.code).sort());
  });

  it('have the 38 sections in every language', () => {
    for (const code of Object.keys(TABLES)) {
      expect(Object.keys(TABLES[code]).sort(), code).toEqual([...SECTIONS].sort());
    }
  });

  describe.each(LANGUAGES.filter((l) => l.code !== 'en').map((l) => l.code))('%s', (code) => {
    const table = flatten(TABLES[code]);

    it('has exactly the English paths', () => {
      const missing = [...english.keys()].filter((k) => !table.has(k));
      const extra = [...table.keys()].filter((k) => !english.has(k));
      expect({ missing, extra }).toEqual({ missing: [], extra: [] });
    });

    it('keeps the placeholders of every English text', () => {
      const wrong: string[] = [];
      for (const [path, text] of english) {
        const own = table.get(path);
        if (own === undefined) continue;
        if (placeholders(own).join() !== placeholders(text).join()) wrong.push(`${path}: ${own}`);
      }
      expect(wrong).toEqual([]);
    });

    it('keeps the bold markers of help texts paired', () => {
      const odd = [...table].filter(([, text]) => (text.match(/\*\*/g) ?? []).length % 2 !== 0);
      expect(odd).toEqual([]);
    });
  });

  it('hold no empty text and no stray markup', () => {
    for (const code of Object.keys(TABLES)) {
      for (const [path, text] of flatten(TABLES[code])) {
        expect(text.trim().length, `${code} ${path}`).toBeGreaterThan(0);
        expect(/<[a-z/][^>]*>/i.test(text), `${code} ${path}`).toBe(false);
      }
    }
  });

  it('of the Latin-script languages hold no full-width forms, which their fonts lack', () => {
    for (const code of ['en', 'de', 'fr', 'es']) {
      const found = [...flatten(TABLES[code])].filter(([, text]) => /[\uFF00-\uFFEF]/.test(text));
      expect(found, code).toEqual([]);
    }
  });

  it('use the Linux wording: file manager, Ctrl, this computer', () => {
    // The theme names "Apple Classic" and "macOS 27 …" are names, not instructions.
    const macOnly = /Finder|⌘|⇧|⌥|\bMacs?\b|macOS(?! 27)|Apple(?! Classic)|Audio[ -]MIDI|CoreAudio/;
    const shownOnLinux = (path: string) => !/Airplay|airplay/.test(path);
    for (const code of Object.keys(TABLES)) {
      const found = [...flatten(TABLES[code])].filter(([path, text]) => shownOnLinux(path) && macOnly.test(text));
      expect(found, code).toEqual([]);
    }
  });

  it('give count texts only the members one and other, the same groups in every language', () => {
    const groups = pluralGroups(TABLES.en).sort();
    expect(groups.length).toBeGreaterThan(30);
    for (const code of Object.keys(TABLES)) {
      expect(pluralGroups(TABLES[code]).sort(), code).toEqual(groups);
      for (const path of groups) {
        const group = path.split('.').reduce<TextTable | string>((n, k) => (n as TextTable)[k], TABLES[code]);
        expect(Object.keys(group as TextTable).sort(), `${code} ${path}`).toEqual(['one', 'other']);
      }
    }
  });
});

describe('texts used by the page', () => {
  // Every literal path handed to translate() in the sources must exist in
  // English, or the page would show the bare path.
  function sources(dir: string): string[] {
    return readdirSync(dir).flatMap((name) => {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) return sources(p);
      return /\.(ts|svelte)$/.test(name) ? [p] : [];
    });
  }

  it('exist in the English table', () => {
    const used = new Set<string>();
    for (const file of sources(join(__dirname, '..', 'src'))) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/\b(?:t|tp|translate|translatePlural)\(\s*'([A-Za-z0-9_.-]+)'/g)) used.add(m[1]);
      for (const m of text.matchAll(/label:\s*'((?:sidebar|content|menu|ui|settings)\.[A-Za-z0-9_.]+)'/g)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(20);
    const missing = [...used].filter((p) => !english.has(p) && !english.has(`${p}.other`));
    expect(missing).toEqual([]);
  });
});
