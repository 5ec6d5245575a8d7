// The interface language: one reactive value, read by every text of the page
// through `translate`, so that a change re-renders all texts at once.

import { Translator, isLanguage, localeTag, LANGUAGES, type Language, type Values } from './core';
import { TABLES } from './tables';
import { browserStore, readSetting, writeSetting } from '../storage';

export { LANGUAGES, localeTag, type Language } from './core';

const translator = new Translator(TABLES);

const state = $state({ code: readSetting(browserStore(), 'locale') as Language });

export function language(): Language {
  return state.code;
}

/** Sets and stores the language; the menu push follows from the shell's reaction. */
export function setLanguage(code: string): void {
  if (!isLanguage(code) || code === state.code) return;
  state.code = code;
  writeSetting(browserStore(), 'locale', code);
  if (typeof document !== 'undefined') document.documentElement.lang = localeTag(code);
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
