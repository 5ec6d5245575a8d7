import { describe, expect, it } from 'vitest';
import { bandRange, bandSelect, clickSelect } from '../src/lib/library/selection';
import { centreOffset, rowWindow } from '../src/lib/library/virtual';
import { chooseDensity, densityNeed, fitWidths, readWidths, type Measure } from '../src/lib/library/columns';
import { artistAlbums, buildFacetRows, facetAlbums, genreNames } from '../src/lib/library/facets';
import { filterAlbums, filterByName, filterTracks, withSearchKeys } from '../src/lib/library/search';
import type { AlbumRow, TrackRow } from '../src/lib/library/types';

describe('selection', () => {
  const order = [10, 20, 30, 40, 50];
  const sel = (ids: number[], anchor: number | null) => ({ ids: new Set(ids), anchor });
  const plain = { toggle: false, range: false };

  it.each([
    { name: 'click selects one and anchors', start: sel([10, 20], 10), id: 30, mods: plain, ids: [30], anchor: 30 },
    { name: 'toggle adds without moving the anchor', start: sel([10], 10), id: 40, mods: { toggle: true, range: false }, ids: [10, 40], anchor: 10 },
    { name: 'toggle removes', start: sel([10, 40], 10), id: 10, mods: { toggle: true, range: false }, ids: [40], anchor: 10 },
    { name: 'range down from the anchor', start: sel([20], 20), id: 40, mods: { toggle: false, range: true }, ids: [20, 30, 40], anchor: 20 },
    { name: 'range up from the anchor', start: sel([40], 40), id: 10, mods: { toggle: false, range: true }, ids: [10, 20, 30, 40], anchor: 40 },
    { name: 'range with the anchor outside the list', start: sel([99], 99), id: 30, mods: { toggle: false, range: true }, ids: [30], anchor: 99 },
    { name: 'range without an anchor', start: sel([], null), id: 30, mods: { toggle: false, range: true }, ids: [30], anchor: null },
  ])('$name', ({ start, id, mods, ids, anchor }) => {
    const out = clickSelect(order, start, id, mods);
    expect([...out.ids].sort((a, b) => a - b)).toEqual(ids);
    expect(out.anchor).toBe(anchor);
  });

  it.each([
    { y0: 45, y1: 95, want: [1, 2] },
    { y0: 95, y1: 45, want: [1, 2] },
    { y0: 40, y1: 80, want: [1, 1] }, // touches row 2 only at its top edge
    { y0: -30, y1: 10, want: [0, 0] },
    { y0: -30, y1: 0, want: null },
    { y0: 190, y1: 400, want: [4, 4] },
    { y0: 200, y1: 400, want: null },
    { y0: 0, y1: 10_000, want: [0, 4] },
  ])('band $y0..$y1 over 5 rows of 40 px', ({ y0, y1, want }) => {
    expect(bandRange(y0, y1, 40, 5)).toEqual(want);
  });

  it('selects the band rows by index, the first as anchor', () => {
    const out = bandSelect(order, [1, 3]);
    expect([...out.ids]).toEqual([20, 30, 40]);
    expect(out.anchor).toBe(20);
    expect(bandSelect(order, null)).toEqual({ ids: new Set(), anchor: null });
  });
});

describe('virtual window', () => {
  const base = { scrollTop: 0, viewportHeight: 400, listTop: 100, rowHeight: 40, count: 100_000, overscan: 5 };

  it.each([
    { name: 'at the top, list below a header', w: {}, start: 0, end: 13 },
    { name: 'scrolled into the middle', w: { scrollTop: 40_100 }, start: 995, end: 1015 },
    { name: 'at the end', w: { scrollTop: 4_000_100 - 400 }, start: 99985, end: 100000 },
    { name: 'empty list', w: { count: 0 }, start: 0, end: 0 },
    { name: 'list scrolled away above', w: { scrollTop: 5_000_000 }, start: 100000, end: 100000 },
  ])('$name', ({ w, start, end }) => {
    const r = rowWindow({ ...base, ...w });
    expect([r.start, r.end]).toEqual([start, end]);
    const count = (w as { count?: number }).count ?? base.count;
    expect(r.before + (r.end - r.start) * base.rowHeight + r.after).toBe(count * base.rowHeight);
  });

  it('renders a bounded number of rows however long the list', () => {
    for (const count of [1_000, 10_000, 100_000]) {
      for (const scrollTop of [0, 12_345, 4_000_000]) {
        const r = rowWindow({ ...base, count, scrollTop });
        expect(r.end - r.start).toBeLessThanOrEqual(Math.ceil(400 / 40) + 2 * 5 + 1);
      }
    }
  });

  it('centres a row', () => {
    expect(centreOffset(1000, 40, 100, 400)).toBe(100 + 40_000 + 20 - 200);
    expect(centreOffset(0, 40, 0, 400)).toBe(0);
  });
});

describe('columns', () => {
  const m: Measure = { available: 0, gap: 10, trackNo: 30, meta: 200, plays: 50, lastPlayed: 90, titleReserve: 0, artistFolded: false };

  it('needs fixed columns, gaps and 72 px per flexible weight', () => {
    // full: 30+200+50+90 + 6 gaps×10 + 72×3.0
    expect(densityNeed('full', m)).toBeCloseTo(370 + 60 + 216);
    // compact: 30+200 + 4×10 + 72×3.0
    expect(densityNeed('compact', m)).toBeCloseTo(230 + 40 + 216);
    // tight: 30+200 + 3×10 + 72×2.1
    expect(densityNeed('tight', m)).toBeCloseTo(230 + 30 + 151.2);
    // the user's meta width replaces the style's
    expect(densityNeed('tight', m, 100)).toBeCloseTo(130 + 30 + 151.2);
  });

  it.each([
    { available: 646, want: 'full' },
    { available: 645, want: 'compact' },
    { available: 486, want: 'compact' },
    { available: 485, want: 'tight' },
    { available: 100, want: 'tight' },
  ])('width $available → $want', ({ available, want }) => {
    expect(chooseDensity({ ...m, available })).toBe(want);
  });

  it('uses full without measurements', () => {
    expect(chooseDensity(null)).toBe('full');
  });

  // compact at 600: budget = 600 − 40 − 230 = 330
  const cm = { ...m, available: 600 };
  it.each([
    { name: 'fits as they are', user: { title: 200, artist: 100 }, want: { title: 200, artist: 100 } },
    { name: 'scaled to the budget', user: { title: 300, artist: 200, album: 160 }, want: { title: 150, artist: 100, album: 80 } },
    { name: 'small ones pinned at 60', user: { title: 600, artist: 80, album: 80 }, want: { title: 210, artist: 60, album: 60 } },
    { name: 'hidden album width ignored in tight', user: { album: 900 }, want: {}, density: 'tight' },
  ])('$name', ({ user, want, density }) => {
    expect(fitWidths(user, (density ?? 'compact') as never, cm)).toEqual(want);
  });

  it('counts the user meta width in the budget and pins it like the others', () => {
    const narrow = { ...m, available: 400, meta: 100 };
    // budget = 400 − 40 − (30 + 100) + 100 = 330; sum 1000 → meta would get 33 px
    expect(fitWidths({ title: 300, artist: 300, album: 300, meta: 100 }, 'compact', narrow)).toEqual({
      title: 90,
      artist: 90,
      album: 90,
      meta: 60,
    });
  });

  it('scales below 60 px when not even 60 each fits', () => {
    // budget = 400 − 40 − 230 = 130 < 3 × 60 → floor(w × 130 / 500)
    expect(fitWidths({ title: 300, artist: 100, album: 100 }, 'compact', { ...m, available: 400 })).toEqual({
      title: 78,
      artist: 26,
      album: 26,
    });
  });

  it('reads stored widths per column and drops the rest', () => {
    expect(readWidths({ title: 59, artist: 60, album: 1200, meta: 1201, extra: 100 })).toEqual({ artist: 60, album: 1200 });
    expect(readWidths('x')).toEqual({});
    expect(readWidths([1])).toEqual({});
  });
});

const t = (id: number, o: Partial<TrackRow>): TrackRow =>
  ({
    id,
    path: `/m/${id}.flac`,
    title: null,
    artist: null,
    albumId: null,
    albumTitle: null,
    genre: null,
    composer: null,
    ...o,
  }) as TrackRow;
const album = (id: number, title: string, o: Partial<AlbumRow> = {}): AlbumRow => ({
  id,
  title,
  artist: null,
  year: null,
  trackCount: 1,
  hasArtwork: false,
  displayTitleOverride: null,
  maxChannels: 2,
  hasEc3: false,
  hasDsd: false,
  ...o,
});

describe('facets', () => {
  const cmp = new Intl.Collator('en').compare;

  it.each([
    ['Rock; ;rock;Pop', ['Rock', 'Pop']],
    [' Jazz ;;', ['Jazz']],
    ['', []],
    [null, []],
  ] as const)('genres of %j', (g, want) => {
    expect(genreNames(g)).toEqual(want);
  });

  it('groups forms across tracks, majority form wins, ties to the first seen', () => {
    const tracks = [
      t(1, { genre: 'Rock', albumId: 1 }),
      t(2, { genre: 'rock', albumId: 1 }),
      t(3, { genre: 'Rock; Pop', albumId: 2 }),
      t(4, { genre: 'rock', albumId: 2 }),
      t(5, { genre: 'rock', albumId: null }),
      t(6, { genre: 'Rock', albumId: 3 }),
      t(7, { genre: 'pop', albumId: 3 }),
    ];
    expect(buildFacetRows(tracks, 'genre', cmp)).toEqual([
      { name: 'Pop', albumCount: 2, trackCount: 2 },
      { name: 'Rock', albumCount: 3, trackCount: 6 },
    ]);
    // three against three: the first seen wins
    const tie = [t(1, { genre: 'rock' }), t(2, { genre: 'Rock' }), t(3, { genre: 'Rock' }), t(4, { genre: 'rock' })];
    expect(buildFacetRows(tie, 'genre', cmp)[0].name).toBe('rock');
  });

  it('builds composers and the albums of a name in loaded order', () => {
    const tracks = [t(1, { composer: ' Bach ', albumId: 2 }), t(2, { composer: 'bach', albumId: 1 }), t(3, { composer: '  ', albumId: 3 })];
    expect(buildFacetRows(tracks, 'composer', cmp)).toEqual([{ name: 'Bach', albumCount: 2, trackCount: 2 }]);
    const albums = [album(1, 'One'), album(2, 'Two'), album(3, 'Three')];
    expect(facetAlbums(albums, tracks, 'composer', 'BACH').map((a) => a.id)).toEqual([1, 2]);
  });

  it('finds an artist’s albums by trimmed, case-free track artist', () => {
    const tracks = [t(1, { artist: ' ABBA', albumId: 3 }), t(2, { artist: 'abba ', albumId: 1 }), t(3, { artist: 'Other', albumId: 2 })];
    const albums = [album(1, 'One'), album(2, 'Two'), album(3, 'Three')];
    expect(artistAlbums(albums, tracks, 'Abba ').map((a) => a.id)).toEqual([1, 3]);
  });
});

describe('search', () => {
  const tracks = withSearchKeys([
    t(1, { title: 'Rock Song', artist: 'X' }),
    t(2, { title: 'Other', artist: 'The Rockers' }),
    t(3, { title: 'Quiet', albumTitle: 'Soft ROCK' }),
    t(4, { title: 'None' }),
  ]);

  it('keys tracks once and matches trimmed, lower-cased substrings', () => {
    expect(tracks[0].searchKey).toBe('rock song|x|');
    expect(filterTracks(tracks, 'rock ').map((r) => r.id)).toEqual([1, 2, 3]);
    expect(filterTracks(tracks, 'rock')).toEqual(filterTracks(tracks, '  ROCK  '));
    expect(filterTracks(tracks, '   ')).toBe(tracks);
    expect(filterTracks(tracks, 'zzz')).toEqual([]);
  });

  it('matches albums by stored title or artist only, then the artwork flag', () => {
    const albums = [
      album(1, 'Blue', { artist: 'Joni', hasArtwork: true }),
      album(2, 'Red', { displayTitleOverride: 'Bluish', hasArtwork: false }),
      album(3, 'Green', { artist: 'Blue Band', hasArtwork: false }),
    ];
    expect(filterAlbums(albums, 'blu', false).map((a) => a.id)).toEqual([1, 3]);
    expect(filterAlbums(albums, 'blu', true).map((a) => a.id)).toEqual([1]);
    expect(filterByName([{ name: 'Abba' }, { name: 'Blur' }], ' BL').map((r) => r.name)).toEqual(['Blur']);
  });
});
