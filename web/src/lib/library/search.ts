// The library search: per-track keys computed once, and the substring
// filters of each view.

import type { AlbumRow, TrackRow } from './types';

export function searchKeyOf(t: Pick<TrackRow, 'title' | 'artist' | 'albumTitle'>): string {
  return `${t.title ?? ''}|${t.artist ?? ''}|${t.albumTitle ?? ''}`.toLowerCase();
}

/** Gives every track its search key (kept when it still matches) and returns the list. */
export function withSearchKeys<T extends TrackRow>(list: T[]): T[] {
  for (const t of list) {
    const k = searchKeyOf(t);
    if (t.searchKey !== k) t.searchKey = k;
  }
  return list;
}

export function normaliseQuery(text: string): string {
  return text.trim().toLowerCase();
}

export function filterTracks<T extends TrackRow>(list: readonly T[], text: string): readonly T[] {
  const q = normaliseQuery(text);
  if (!q) return list;
  return list.filter((t) => (t.searchKey ?? searchKeyOf(t)).includes(q));
}

/** Albums by stored title or artist (the display title is not searched), then the artwork-only flag. */
export function filterAlbums(list: readonly AlbumRow[], text: string, artworkOnly: boolean): readonly AlbumRow[] {
  const q = normaliseQuery(text);
  let out = q
    ? list.filter((a) => a.title.toLowerCase().includes(q) || (a.artist ?? '').toLowerCase().includes(q))
    : list;
  if (artworkOnly) out = out.filter((a) => a.hasArtwork);
  return out;
}

export function filterByName<T extends { name: string }>(list: readonly T[], text: string): readonly T[] {
  const q = normaliseQuery(text);
  return q ? list.filter((r) => r.name.toLowerCase().includes(q)) : list;
}
