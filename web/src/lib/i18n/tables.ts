import type { TextTable } from './core';
import en from './locales/en.json';
import zh from './locales/zh.json';
import cn from './locales/cn.json';
import ja from './locales/ja.json';
import ko from './locales/ko.json';
import de from './locales/de.json';
import fr from './locales/fr.json';
import es from './locales/es.json';

export const TABLES: Record<string, TextTable> = { en, zh, cn, ja, ko, de, fr, es };
