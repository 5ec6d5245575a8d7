// The interface language: one reactive value, read by every text of the page
// through `translate`, so that a change re-renders all texts at once.
//
// English is part of the page; every other language's texts load when the
// language is first used, so that a start reads only the tables it shows.

import { Translator, isLanguage, localeTag, LANGUAGES, type Language, type TextTable, type Values } from './core';
import en from './locales/en.json';
import { browserStore, readSetting, writeSetting } from '../storage';

export { LANGUAGES, localeTag, type Language } from './core';

const tables: Record<string, TextTable> = { en };
const translator = new Translator(tables);

const LOADERS: Record<Exclude<Language, 'en'>, () => Promise<{ default: TextTable }>> = {
  zh: () => import('./locales/zh.json'),
  cn: () => import('./locales/cn.json'),
  ja: () => import('./locales/ja.json'),
  ko: () => import('./locales/ko.json'),
  de: () => import('./locales/de.json'),
  fr: () => import('./locales/fr.json'),
  es: () => import('./locales/es.json'),
};

const state = $state({ code: readSetting(browserStore(), 'locale') as Language });

/** Fetches a language's texts unless the page has them already. */
export async function loadLanguage(code: Language): Promise<void> {
  if (tables[code] || code === 'en') return;
  tables[code] = (await LOADERS[code]()).default;
}

/** The tables loaded so far: every language this page has shown. */
export function loadedTables(): TextTable[] {
  return Object.values(tables);
}

export function language(): Language {
  return state.code;
}

let asked: Language | null = null;

/**
 * Sets and stores the language once its texts are there; the menu push
 * follows from the shell's reaction. A table that cannot load leaves the
 * language as it was.
 */
export function setLanguage(code: string): void {
  if (!isLanguage(code)) return;
  asked = code;
  if (code === state.code) return;
  loadLanguage(code).then(
    () => {
      if (asked !== code) return; // another language was chosen meanwhile
      state.code = code;
      writeSetting(browserStore(), 'locale', code);
      if (typeof document !== 'undefined') document.documentElement.lang = localeTag(code);
    },
    () => {
      if (asked === code) asked = null;
    },
  );
}

export function translate(path: string, values?: Values): string {
  return translator.translate(state.code, path, values);
}

export function translatePlural(path: string, n: number, values?: Values): string {
  return translator.translatePlural(state.code, path, n, values);
}

/** Short alias for templates. */
export const t = translate;
export const tp = translatePlural;

/** The manual's language for the current interface language. */
export function manualCode(): string {
  return localeTag(state.code);
}

/** Locale tag of the current language, for number and date formats. */
export function currentLocaleTag(): string {
  return localeTag(state.code);
}

export function languageName(code: string): string {
  return LANGUAGES.find((l) => l.code === code)?.name ?? code;
}
