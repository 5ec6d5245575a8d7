import { describe, expect, it } from 'vitest';
import { Translator, fill, localeTag, type TextTable } from '../src/lib/i18n/core';
import { TABLES } from '../src/lib/i18n/tables';

describe('plural choice', () => {
  const tr = new Translator(TABLES);

  it.each([
    // language, count, member taken
    ['en', 0, 'other'],
    ['en', 1, 'one'],
    ['en', 2, 'other'],
    ['de', 1, 'one'],
    ['es', 1, 'one'],
    ['es', 0, 'other'],
    ['fr', 0, 'one'],
    ['fr', 1, 'one'],
    ['fr', 1.5, 'one'],
    ['fr', 2, 'other'],
    // one million is "many" in French; no table has it, so "other" is used
    ['fr', 1_000_000, 'other'],
    ['ja', 1, 'other'],
    ['ko', 1, 'other'],
    ['zh', 1, 'other'],
    ['cn', 1, 'other'],
  ])('%s with %d takes %s', (lang, n, member) => {
    const table: Record<string, TextTable> = {
      en: { c: { one: 'one {n}', other: 'other {n}' } },
      [lang]: { c: { one: 'one {n}', other: 'other {n}' } },
    };
    expect(new Translator(table).translatePlural(lang, 'c', n)).toBe(`${member} ${n}`);
  });

  it('falls back to other when the language lacks the member', () => {
    const t = new Translator({ en: { c: { one: 'en one', other: 'en other' } }, de: { c: { other: 'de other' } } });
    expect(t.translatePlural('de', 'c', 1)).toBe('de other');
  });

  it('reads count texts from the real tables', () => {
    expect(tr.translatePlural('en', 'count.tracks', 1)).toBe('1 track');
    expect(tr.translatePlural('en', 'count.tracks', 3)).toBe('3 tracks');
    expect(tr.translatePlural('ja', 'count.tracks', 1)).toBe(tr.translate('ja', 'count.tracks.other', { n: 1 }));
    expect(tr.translatePlural('fr', 'count.tracks', 0)).toBe(tr.translate('fr', 'count.tracks.one', { n: 0 }));
  });

  it('passes the other values along with n', () => {
    expect(tr.translatePlural('en', 'count.albumsOf', 5, { total: 5 })).toBe('5 of 5 albums');
    expect(tr.translatePlural('en', 'count.albumsOf', 1, { total: 1 })).toBe('1 of 1 album');
  });
});

describe('fallback chain', () => {
  const t = new Translator({
    en: { a: { only: 'English only', both: 'English both' }, g: { one: 'x', other: 'y' } },
    de: { a: { both: 'Deutsch beide' } },
  });

  it.each([
    ['de', 'a.both', 'Deutsch beide'],
    ['de', 'a.only', 'English only'],
    ['de', 'a.none', 'a.none'],
    ['en', 'nothing.here', 'nothing.here'],
    // a group is not a text: the path is shown rather than an empty string
    ['en', 'g', 'g'],
    ['xx', 'a.both', 'English both'],
  ])('%s %s → %s', (lang, path, expected) => {
    expect(t.translate(lang, path)).toBe(expected);
  });
});

describe('placeholders', () => {
  it.each([
    ['Failed: {error}', { error: 'disk full' }, 'Failed: disk full'],
    ['{n} of {n}', { n: 3 }, '3 of 3'],
    ['Left {missing} alone', { other: 1 }, 'Left {missing} alone'],
    ['{a}{b}', { a: '{b}', b: 'x' }, 'xx'],
    ['value {v}', { v: null }, 'value null'],
    ['no values', undefined, 'no values'],
  ])('%s', (text, values, expected) => {
    expect(fill(text, values as Record<string, unknown> | undefined)).toBe(expected);
  });
});

describe('locale formats', () => {
  it.each([
    ['en', 'en'],
    ['zh', 'zh-Hant'],
    ['cn', 'zh-Hans'],
    ['ja', 'ja'],
    ['ko', 'ko'],
    ['de', 'de'],
    ['fr', 'fr'],
    ['es', 'es'],
    ['it', 'en'],
    ['', 'en'],
  ])('%s uses the tag %s', (code, tag) => {
    expect(localeTag(code)).toBe(tag);
  });

  it('formats numbers and dates by the language', () => {
    const n = 1234.5;
    expect(new Intl.NumberFormat(localeTag('de')).format(n)).toBe('1.234,5');
    expect(new Intl.NumberFormat(localeTag('en')).format(n)).toBe('1,234.5');
    expect(new Intl.NumberFormat(localeTag('fr')).format(n)).toMatch(/^1\s234,5$/u);
    const day = new Date(Date.UTC(2024, 2, 5));
    const opts: Intl.DateTimeFormatOptions = { month: 'long', day: 'numeric', timeZone: 'UTC' };
    expect(new Intl.DateTimeFormat(localeTag('ja'), opts).format(day)).toBe('3月5日');
    expect(new Intl.DateTimeFormat(localeTag('es'), opts).format(day)).toBe('5 de marzo');
    expect(new Intl.DateTimeFormat(localeTag('zh'), opts).format(day)).toBe('3月5日');
  });
});
