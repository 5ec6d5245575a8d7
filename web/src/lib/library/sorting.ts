// Sorting of the songs table: the comparator, the header's sort cycle and
// the sort chips. Text keys are compared with one cached collator per
// language; building a collator per comparison would cost seconds at 100k rows.

import { SORT_KEYS, type SortKey, type SortSetting } from '../storage';

export { SORT_KEYS, type SortKey, type SortSetting };

interface SortFields {
  title: string | null;
  artist: string | null;
  albumTitle: string | null;
  duration: number;
  rating: number;
  playCount: number;
  lastPlayedAt: number | null;
}

export type TextCompare = (a: string, b: string) => number;

let cached: { tag: string; compare: TextCompare } | null = null;

/** The comparison function of the language's collator, built once per language. */
export function collatorCompare(tag: string): TextCompare {
  if (!cached || cached.tag !== tag) {
    let collator: Intl.Collator;
    try {
      collator = new Intl.Collator(tag);
    } catch {
      collator = new Intl.Collator();
    }
    cached = { tag, compare: collator.compare };
  }
  return cached.compare;
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

export function compareBy(a: SortFields, b: SortFields, sort: SortSetting, compare: TextCompare): number {
  const dir = sort.dir === 'asc' ? 1 : -1;
  switch (sort.key) {
    case 'duration':
    case 'rating':
    case 'playCount':
      return (num(a[sort.key]) - num(b[sort.key])) * dir;
    case 'lastPlayedAt': {
      const x = a.lastPlayedAt;
      const y = b.lastPlayedAt;
      const xa = typeof x !== 'number';
      const ya = typeof y !== 'number';
      if (xa && ya) return 0;
      if (xa) return 1;
      if (ya) return -1;
      return (x - y) * dir;
    }
    default: {
      const x = a[sort.key];
      const y = b[sort.key];
      const xa = !x;
      const ya = !y;
      if (xa && ya) return 0;
      if (xa) return 1;
      if (ya) return -1;
      return compare(x, y) * dir;
    }
  }
}

/**
 * The order of a list as indices: stable (ties keep the input order), with
 * absent values (no text, no last-played time) last in either direction;
 * the same order as sorting with `compareBy`. Keys are read once per row.
 * Text repeated across rows (artists, albums) is ranked once per distinct
 * value with the collator and the rows sorted by rank; mostly distinct text
 * (titles) is compared directly.
 */
function sortedIndices(list: readonly SortFields[], sort: SortSetting, compare: TextCompare): number[] {
  const n = list.length;
  const dir = sort.dir === 'asc' ? 1 : -1;
  const key = sort.key;
  const present: number[] = [];
  const absent: number[] = [];
  if (key === 'title' || key === 'artist' || key === 'albumTitle') {
    const texts = new Array<string>(n);
    const distinct = new Map<string, number>();
    for (let i = 0; i < n; i++) {
      const v = list[i][key];
      if (!v) {
        absent.push(i);
        continue;
      }
      texts[i] = v;
      distinct.set(v, 0);
      present.push(i);
    }
    if (distinct.size * 2 > present.length) {
      present.sort((i, j) => compare(texts[i], texts[j]) * dir || i - j);
    } else {
      const ordered = [...distinct.keys()].sort(compare);
      let rank = 0;
      for (let k = 0; k < ordered.length; k++) {
        // Texts the collator finds equal share a rank, so they tie as before.
        if (k > 0 && compare(ordered[k - 1], ordered[k]) !== 0) rank++;
        distinct.set(ordered[k], rank);
      }
      const ranks = new Float64Array(n);
      for (const i of present) ranks[i] = distinct.get(texts[i])!;
      present.sort((i, j) => (ranks[i] - ranks[j]) * dir || i - j);
    }
  } else {
    const keys = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      if (key === 'lastPlayedAt') {
        const v = list[i].lastPlayedAt;
        if (typeof v !== 'number') {
          absent.push(i);
          continue;
        }
        keys[i] = v;
      } else {
        keys[i] = num(list[i][key]);
      }
      present.push(i);
    }
    present.sort((i, j) => (keys[i] - keys[j]) * dir || i - j);
  }
  for (const i of absent) present.push(i);
  return present;
}

/** A stable sorted copy; ties keep the input order. */
export function sortTracks<T extends SortFields>(list: readonly T[], sort: SortSetting | null, compare: TextCompare): T[] {
  if (!sort) return list as T[];
  return sortedIndices(list, sort, compare).map((i) => list[i]);
}

/** A header click: not sorted by this key → ascending → descending → no sort. */
export function cycleHeaderSort(current: SortSetting | null, key: SortKey): SortSetting | null {
  if (!current || current.key !== key) return { key, dir: 'asc' };
  if (current.dir === 'asc') return { key, dir: 'desc' };
  return null;
}

export const SORT_CHIPS = [
  { id: 'default', label: 'songs.sort.default', sort: null },
  { id: 'title', label: 'songs.sort.title', sort: { key: 'title', dir: 'asc' } },
  { id: 'artist', label: 'songs.sort.artist', sort: { key: 'artist', dir: 'asc' } },
  { id: 'mostPlayed', label: 'songs.sort.mostPlayed', sort: { key: 'playCount', dir: 'desc' } },
  { id: 'recentlyPlayed', label: 'songs.sort.recentlyPlayed', sort: { key: 'lastPlayedAt', dir: 'desc' } },
] as const satisfies readonly { id: string; label: string; sort: SortSetting | null }[];

/** The chip equal to the sort, or null when none is (every chip shows off). */
export function activeSortChip(sort: SortSetting | null): string | null {
  for (const chip of SORT_CHIPS) {
    const s = chip.sort as SortSetting | null;
    if (s === null ? sort === null : sort !== null && s.key === sort.key && s.dir === sort.dir) return chip.id;
  }
  return null;
}
