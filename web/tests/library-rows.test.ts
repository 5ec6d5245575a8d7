import { describe, expect, it } from 'vitest';
import {
  formatTime,
  isUnplayableOgg,
  lastPlayedText,
  qualityClass,
  qualityLabel,
  summaryParts,
  technicalText,
} from '../src/lib/library/formats';
import { activeSortChip, collatorCompare, compareBy, cycleHeaderSort, sortTracks } from '../src/lib/library/sorting';

const fmt = (o: Partial<{ path: string; sampleRate: number; bitDepth: number; channels: number; formatId: string | null }>) => ({
  path: '/m/a.flac',
  duration: 0,
  sampleRate: 44100,
  bitDepth: 16,
  channels: 2,
  formatId: null,
  ...o,
});

describe('track formats', () => {
  it.each([
    { name: 'CD', t: fmt({}), cls: 'cd', tech: '44.1kHz · 16bit · 2ch', label: 'CD 16/44.1' },
    { name: 'hi-res', t: fmt({ sampleRate: 96000, bitDepth: 24 }), cls: 'hires', tech: '96kHz · 24bit · 2ch', label: 'Hi-Res 24/96' },
    { name: '24/48 is hi-res', t: fmt({ sampleRate: 48000, bitDepth: 24 }), cls: 'hires', tech: '48kHz · 24bit · 2ch', label: 'Hi-Res 24/48' },
    { name: '5.1', t: fmt({ sampleRate: 48000, bitDepth: 24, channels: 6 }), cls: 'spatial', tech: '48kHz · 24bit · 6ch', label: '5.1 · 24/48' },
    { name: '7.1.4', t: fmt({ sampleRate: 48000, bitDepth: 24, channels: 12 }), cls: 'spatial', tech: '48kHz · 24bit · 12ch', label: '7.1.4 · 24/48' },
    { name: 'odd layout', t: fmt({ sampleRate: 48000, bitDepth: 0, channels: 3 }), cls: 'spatial', tech: '48kHz · 3ch', label: '3 ch · 48 kHz' },
    { name: 'E-AC-3 stereo', t: fmt({ sampleRate: 48000, bitDepth: 0, channels: 2, formatId: 'ec-3' }), cls: 'spatial', tech: '48kHz · 2ch', label: 'Rezar · 48 kHz' },
    { name: 'DSF 64', t: fmt({ path: '/m/a.DSF', sampleRate: 2822400, bitDepth: 1 }), cls: 'dsd', tech: 'DSD64 · 2ch', label: 'DSD64' },
    { name: 'DFF odd rate', t: fmt({ path: '/m/a.dff', sampleRate: 3000000, bitDepth: 1 }), cls: 'dsd', tech: '3000kHz · 1bit · 2ch', label: 'DSD' },
    { name: '352.8 kHz', t: fmt({ sampleRate: 352800, bitDepth: 24 }), cls: 'hires', tech: '352.8kHz · 24bit · 2ch', label: 'Hi-Res 24/352.8' },
    { name: 'lossy', t: fmt({ path: '/m/a.mp3', bitDepth: 0 }), cls: 'other', tech: '44.1kHz · 2ch', label: '44.1 kHz' },
    { name: 'unknown', t: fmt({ sampleRate: 0, bitDepth: 0, channels: 0 }), cls: 'other', tech: '?kHz · ?ch', label: '—' },
  ])('$name', ({ t, cls, tech, label }) => {
    expect(qualityClass(t)).toBe(cls);
    expect(technicalText(t)).toBe(tech);
    expect(qualityLabel(t)).toBe(label);
  });

  it.each([
    [0, '00:00'],
    [59.9, '00:59'],
    [187, '03:07'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [36061, '10:01:01'],
    [-5, '00:00'],
    [Number.NaN, '00:00'],
    [Number.POSITIVE_INFINITY, '00:00'],
  ])('time %s → %s', (s, text) => {
    expect(formatTime(s)).toBe(text);
  });

  it('shows last played as a local date, or a dash', () => {
    const t = new Date(2024, 0, 5, 12, 0, 0).getTime() / 1000;
    expect(lastPlayedText(t)).toBe('2024-01-05');
    expect(lastPlayedText(null)).toBe('–');
    expect(lastPlayedText(0)).toBe('–');
  });

  it('marks Ogg files only when the system cannot play them', () => {
    expect(isUnplayableOgg('/a/b.OPUS', 'unsupported')).toBe(true);
    expect(isUnplayableOgg('/a/b.ogg', 'samplesUnavailable')).toBe(false);
    expect(isUnplayableOgg('/a/b.flac', 'unsupported')).toBe(false);
  });

  it.each([
    { name: 'under a minute', list: [{ albumId: 1, duration: 59 }], tracks: 1, albums: 1, time: null },
    { name: 'minutes', list: [{ albumId: 1, duration: 60 }, { albumId: null, duration: 89 }], tracks: 2, albums: 1, time: { key: 'stats.min', h: 0, m: 2 } },
    { name: 'whole hours', list: [{ albumId: 1, duration: 3600 }, { albumId: 2, duration: 3590 }], tracks: 2, albums: 2, time: { key: 'stats.h', h: 2, m: 0 } },
    { name: 'hours and minutes, negatives ignored', list: [{ albumId: null, duration: 3900 }, { albumId: null, duration: -100 }], tracks: 2, albums: 0, time: { key: 'stats.hm', h: 1, m: 5 } },
  ])('summary: $name', ({ list, tracks, albums, time }) => {
    expect(summaryParts(list)).toEqual({ tracks, albums, time });
  });
});

const tr = (id: number, o: Partial<{ title: string | null; artist: string | null; albumTitle: string | null; duration: number; rating: number; playCount: number; lastPlayedAt: number | null }> = {}) => ({
  id,
  title: `t${id}`,
  artist: null,
  albumTitle: null,
  duration: 0,
  rating: 0,
  playCount: 0,
  lastPlayedAt: null,
  ...o,
});

describe('songs sorting', () => {
  const cmp = collatorCompare('en');
  const list = [
    tr(1, { title: 'beta', lastPlayedAt: 200, playCount: 2 }),
    tr(2, { title: null, lastPlayedAt: null, playCount: 5 }),
    tr(3, { title: 'Alpha', lastPlayedAt: 100, playCount: 2 }),
    tr(4, { title: '', lastPlayedAt: null, playCount: 0 }),
    tr(5, { title: 'alpha', lastPlayedAt: 300, playCount: 2 }),
  ];
  const order = (key: string, dir: 'asc' | 'desc') => sortTracks(list, { key, dir } as never, cmp).map((t) => t.id);

  it.each([
    ['title', 'asc', [5, 3, 1, 2, 4]],
    ['title', 'desc', [1, 3, 5, 2, 4]],
    ['lastPlayedAt', 'asc', [3, 1, 5, 2, 4]],
    ['lastPlayedAt', 'desc', [5, 1, 3, 2, 4]],
    ['playCount', 'desc', [2, 1, 3, 5, 4]],
    ['playCount', 'asc', [4, 1, 3, 5, 2]],
  ] as const)('%s %s puts absent values last and keeps ties stable', (key, dir, want) => {
    expect(order(key, dir)).toEqual(want);
  });

  it('orders like the row comparator for every key, with repeated, equal-ranking and absent values', () => {
    const titles = ['beta', 'Beta', 'alpha', '\u00e1lpha', '', null, 'a\u0301lpha', 'gamma', 'alpha'];
    const rows = Array.from({ length: 64 }, (_, i) =>
      tr(i + 1, {
        title: titles[(i * 5) % titles.length],
        artist: titles[(i * 3) % titles.length],
        albumTitle: `Album ${i % 40}`,
        duration: (i * 7) % 5,
        rating: i % 3,
        playCount: (i * 11) % 4,
        lastPlayedAt: i % 4 === 0 ? null : (i * 13) % 6,
      }),
    );
    for (const key of ['title', 'artist', 'albumTitle', 'duration', 'rating', 'playCount', 'lastPlayedAt'] as const) {
      for (const dir of ['asc', 'desc'] as const) {
        const sort = { key, dir };
        const want = rows
          .map((r, i) => ({ r, i }))
          .sort((a, b) => compareBy(a.r, b.r, sort, cmp) || a.i - b.i)
          .map((x) => x.r.id);
        expect(sortTracks(rows, sort, cmp).map((r) => r.id), `${key} ${dir}`).toEqual(want);
      }
    }
  });

  it('keeps the back end order without a sort and does not touch the input', () => {
    expect(sortTracks(list, null, cmp)).toBe(list);
    order('title', 'asc');
    expect(list.map((t) => t.id)).toEqual([1, 2, 3, 4, 5]);
  });

  it('caches one collator per language', () => {
    expect(collatorCompare('en')).toBe(cmp);
    expect(collatorCompare('de')).not.toBe(cmp);
  });

  it('cycles a header ascending, descending, none, and a new key starts ascending', () => {
    let s = cycleHeaderSort(null, 'title');
    expect(s).toEqual({ key: 'title', dir: 'asc' });
    s = cycleHeaderSort(s, 'title');
    expect(s).toEqual({ key: 'title', dir: 'desc' });
    expect(cycleHeaderSort(s, 'artist')).toEqual({ key: 'artist', dir: 'asc' });
    expect(cycleHeaderSort(s, 'title')).toBeNull();
  });

  it.each([
    [null, 'default'],
    [{ key: 'title', dir: 'asc' }, 'title'],
    [{ key: 'title', dir: 'desc' }, null],
    [{ key: 'playCount', dir: 'desc' }, 'mostPlayed'],
    [{ key: 'lastPlayedAt', dir: 'desc' }, 'recentlyPlayed'],
    [{ key: 'duration', dir: 'asc' }, null],
  ] as const)('chip for %j is %s', (sort, chip) => {
    expect(activeSortChip(sort as never)).toBe(chip);
  });
});
