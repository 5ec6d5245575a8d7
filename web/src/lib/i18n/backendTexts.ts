// The back end words a few of its messages in one fixed language (the
// render-mode notices, the equaliser's refusal on a playback path, the
// headphone catalogs' failures); callers there match them as they are. The
// page shows each in the listener's language through the table in
// contract/backend-texts.json; any other text is shown as it came.

import table from '../../../../contract/backend-texts.json';
import type { Values } from './core';

type Translate = (key: string, values?: Values) => string;

interface Pattern {
  key: string;
  names: string[];
  re: RegExp;
}

const PLACEHOLDER = /\{([A-Za-z][A-Za-z0-9_]*)\}/g;

function compile(text: string, key: string): Pattern {
  const names: string[] = [];
  let source = '';
  let last = 0;
  for (const m of text.matchAll(PLACEHOLDER)) {
    source += text.slice(last, m.index).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    source += '(.*?)';
    names.push(m[1]);
    last = m.index + m[0].length;
  }
  source += text.slice(last).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return { key, names, re: new RegExp(`^${source}$`, 's') };
}

export const BACKEND_TEXTS: readonly { text: string; key: string }[] = table.texts;

const PATTERNS: Pattern[] = BACKEND_TEXTS.map((e) => compile(e.text, e.key));

/** The key and values of a back-end text of the table; null for any other text. */
export function matchBackendText(text: string): { key: string; values: Values } | null {
  for (const p of PATTERNS) {
    const m = p.re.exec(text);
    if (!m) continue;
    const values: Values = {};
    p.names.forEach((name, i) => (values[name] = m[i + 1]));
    return { key: p.key, values };
  }
  return null;
}

/** A back-end text in the listener's language; one the table lacks, as it came. */
export function backendText(text: string, t: Translate): string {
  const found = matchBackendText(text);
  return found ? t(found.key, found.values) : text;
}
