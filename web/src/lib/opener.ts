// The link opener's allow-list: mail addresses and the maker's own web site
// over https. Everything else is refused before anything is opened.

import { MAKER_HOST } from './identity';

export function isOpenerAllowed(url: string, makerHost: string = MAKER_HOST): boolean {
  if (/^mailto:/i.test(url)) return true;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  return (
    parsed.protocol === 'https:' &&
    parsed.hostname === makerHost &&
    parsed.port === '' &&
    parsed.username === '' &&
    parsed.password === '' &&
    url.toLowerCase().startsWith(`https://${makerHost}/`)
  );
}

export function openerRefusal(url: string): string {
  return `not allowed to open ${url}: only mail addresses and https://${MAKER_HOST}/ are permitted`;
}
