// Genre and composer rows built from the tracks, and the albums of a chosen
// artist, genre or composer.

import type { AlbumRow } from './types';

export interface FacetTrack {
  albumId: number | null;
  artist: string | null;
  genre: string | null;
  composer: string | null;
}

export interface FacetRow {
  name: string;
  albumCount: number;
  trackCount: number;
}

export type FacetKind = 'genre' | 'composer';

function lower(s: string): string {
  return s.toLocaleLowerCase();
}

/** A track's genres: split at ";", trimmed, empty parts dropped, repeats kept once in their first form. */
export function genreNames(genre: string | null | undefined): string[] {
  if (!genre) return [];
  const seen = new Set<string>();
  const out: string[] = [];
  for (const part of genre.split(';')) {
    const name = part.trim();
    if (!name) continue;
    const k = lower(name);
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(name);
  }
  return out;
}

export function composerNames(composer: string | null | undefined): string[] {
  const name = composer?.trim();
  return name ? [name] : [];
}

export function namesOf(kind: FacetKind, t: FacetTrack): string[] {
  return kind === 'genre' ? genreNames(t.genre) : composerNames(t.composer);
}

export function buildFacetRows(
  tracks: readonly FacetTrack[],
  kind: FacetKind,
  compare: (a: string, b: string) => number,
): FacetRow[] {
  const groups = new Map<string, { forms: Map<string, number>; tracks: number; albums: Set<number> }>();
  for (const t of tracks) {
    for (const name of namesOf(kind, t)) {
      const k = lower(name);
      let g = groups.get(k);
      if (!g) {
        g = { forms: new Map(), tracks: 0, albums: new Set() };
        groups.set(k, g);
      }
      g.forms.set(name, (g.forms.get(name) ?? 0) + 1);
      g.tracks += 1;
      if (t.albumId !== null && t.albumId !== undefined) g.albums.add(t.albumId);
    }
  }
  const rows: FacetRow[] = [];
  for (const g of groups.values()) {
    let best = '';
    let bestCount = 0;
    // Map keeps insertion order, so a tie goes to the form seen first.
    for (const [form, count] of g.forms) {
      if (count > bestCount) {
        best = form;
        bestCount = count;
      }
    }
    rows.push({ name: best, albumCount: g.albums.size, trackCount: g.tracks });
  }
  rows.sort((a, b) => compare(a.name, b.name));
  return rows;
}

/** The loaded albums, in loaded order, holding at least one track carrying the name. */
export function facetAlbums(
  albums: readonly AlbumRow[],
  tracks: readonly FacetTrack[],
  kind: FacetKind,
  name: string,
): AlbumRow[] {
  const k = lower(name);
  const ids = new Set<number>();
  for (const t of tracks) {
    if (t.albumId === null || t.albumId === undefined) continue;
    if (namesOf(kind, t).some((n) => lower(n) === k)) ids.add(t.albumId);
  }
  return albums.filter((a) => ids.has(a.id));
}

/** The albums of tracks whose artist, trimmed and lower-cased, is the chosen name. */
export function artistAlbums(albums: readonly AlbumRow[], tracks: readonly FacetTrack[], name: string): AlbumRow[] {
  const k = lower(name.trim());
  const ids = new Set<number>();
  for (const t of tracks) {
    if (t.albumId === null || t.albumId === undefined || !t.artist) continue;
    if (lower(t.artist.trim()) === k) ids.add(t.albumId);
  }
  return albums.filter((a) => ids.has(a.id));
}
