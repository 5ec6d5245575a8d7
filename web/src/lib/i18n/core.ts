// Text lookup by dotted path with English as the fallback, named
// placeholders and plural choice by the language's plural rules.

export type TextTable = { [key: string]: string | TextTable };
export type Values = Record<string, unknown>;

export const LANGUAGES = [
  { code: 'en', name: 'English', tag: 'en' },
  { code: 'zh', name: '繁體中文', tag: 'zh-Hant' },
  { code: 'cn', name: '简体中文', tag: 'zh-Hans' },
  { code: 'ja', name: '日本語', tag: 'ja' },
  { code: 'ko', name: '한국어', tag: 'ko' },
  { code: 'de', name: 'Deutsch', tag: 'de' },
  { code: 'fr', name: 'Français', tag: 'fr' },
  { code: 'es', name: 'Español', tag: 'es' },
] as const;

export type Language = (typeof LANGUAGES)[number]['code'];
export type LocaleTag = (typeof LANGUAGES)[number]['tag'];

export function isLanguage(code: unknown): code is Language {
  return LANGUAGES.some((l) => l.code === code);
}

/** The locale tag of a language code (also the manual's language); English for anything else. */
export function localeTag(code: string): LocaleTag {
  return LANGUAGES.find((l) => l.code === code)?.tag ?? 'en';
}

export function lookup(table: TextTable | undefined, path: string): string | TextTable | undefined {
  let node: string | TextTable | undefined = table;
  for (const part of path.split('.')) {
    if (node === undefined || typeof node === 'string') return undefined;
    node = node[part];
  }
  return node;
}

/** Replaces every {name} of the given values; unknown placeholders stay as written. */
export function fill(text: string, values?: Values): string {
  if (!values) return text;
  let out = text;
  for (const [name, value] of Object.entries(values)) {
    out = out.split(`{${name}}`).join(String(value));
  }
  return out;
}

export class Translator {
  private readonly pluralRules = new Map<string, Intl.PluralRules>();

  constructor(
    private readonly tables: Record<string, TextTable>,
    private readonly fallback = 'en',
  ) {}

  translate(lang: string, path: string, values?: Values): string {
    let text = lookup(this.tables[lang], path);
    if (typeof text !== 'string') text = lookup(this.tables[this.fallback], path);
    if (typeof text !== 'string') text = path;
    return fill(text, values);
  }

  pluralCategory(lang: string, n: number): Intl.LDMLPluralRule {
    const tag = localeTag(lang);
    let rules = this.pluralRules.get(tag);
    if (!rules) {
      rules = new Intl.PluralRules(tag);
      this.pluralRules.set(tag, rules);
    }
    return rules.select(n);
  }

  translatePlural(lang: string, path: string, n: number, values?: Values): string {
    const category = this.pluralCategory(lang, n);
    const group = lookup(this.tables[lang], path);
    const member = group && typeof group === 'object' && typeof group[category] === 'string' ? category : 'other';
    return this.translate(lang, `${path}.${member}`, { n, ...values });
  }
}
