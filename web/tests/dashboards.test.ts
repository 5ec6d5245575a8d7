import { describe, expect, it } from 'vitest';
import { Translator } from '../src/lib/i18n/core';
import { TABLES } from '../src/lib/i18n/tables';
import {
  comparison,
  durationText,
  formatChip,
  channelChip,
  greetingKey,
  historyFormat,
  hourBars,
  last7Bars,
  mergeHistory,
  nice,
  qualityMix,
  scaleMax,
  shuffled,
  streakGrid,
  weekdayIndex,
  weeklyChart,
  dayDate,
  type PlayHistoryEntry,
} from '../src/lib/dashboards/model';
import { HomeLoader, StatsLoader, emptyStatsState, shuffleLoved } from '../src/lib/dashboards/loaders';
import type { TrackRow } from '../src/lib/library/types';

const tr = new Translator(TABLES);
const t = (key: string, values?: Record<string, unknown>) => tr.translate('en', key, values);

function entry(historyId: number, playedAt: number, extra: Partial<PlayHistoryEntry> = {}): PlayHistoryEntry {
  return {
    historyId,
    playedAt,
    trackId: historyId,
    title: `t${historyId}`,
    artist: null,
    albumTitle: null,
    path: `/m/${historyId}.flac`,
    duration: 100,
    sampleRate: 44100,
    bitDepth: 16,
    channels: 2,
    formatId: null,
    listenedSeconds: 100,
    ...extra,
  };
}

describe('home figures', () => {
  it.each([
    [4, 'home.greeting.night'],
    [5, 'home.greeting.morning'],
    [11, 'home.greeting.morning'],
    [12, 'home.greeting.afternoon'],
    [17, 'home.greeting.afternoon'],
    [18, 'home.greeting.evening'],
    [22, 'home.greeting.evening'],
    [23, 'home.greeting.night'],
  ])('greeting at %i h', (hour, key) => expect(greetingKey(hour)).toBe(key));

  it.each([
    [10, 0, { key: 'home.vsNone' }],
    [10, NaN, { key: 'home.vsNone' }],
    [15, 10, { key: 'home.vsUp', n: 50 }],
    [5, 10, { key: 'home.vsDown', n: 50 }],
    [10, 10, { key: 'home.vsSame' }],
    [1000, 999, { key: 'home.vsSame' }],
  ])('month %d against %d', (x, y, want) => expect(comparison(x, y)).toEqual(want));

  it('splits the quality mix by largest remainder, ties to the earlier class', () => {
    expect(qualityMix({ spatial: 1, hires: 0, cd: 1, dsd: 0, other: 1 })).toEqual([
      { cls: 'spatial', percent: 34 },
      { cls: 'cd', percent: 33 },
      { cls: 'other', percent: 33 },
    ]);
    expect(qualityMix({ spatial: 0, hires: 2, cd: 1, dsd: 0, other: 0 })).toEqual([
      { cls: 'hires', percent: 67 },
      { cls: 'cd', percent: 33 },
    ]);
    const seven = qualityMix({ spatial: 1, hires: 1, cd: 1, dsd: 1, other: 3 });
    expect(seven.reduce((a, s) => a + s.percent, 0)).toBe(100);
    expect(qualityMix({ spatial: 0, hires: 0, cd: 0, dsd: 0, other: 0 })).toEqual([]);
    expect(qualityMix(null)).toEqual([]);
  });

  it('draws the last seven days relative to the busiest, bad values as zero', () => {
    const bars = last7Bars([0, 3600, -5, NaN, 1800, 0, 3725]);
    expect(bars.map((b) => Math.round(b.height * 1000) / 1000)).toEqual([0, 0.966, 0, 0, 0.483, 0, 1]);
    expect(bars[6]).toMatchObject({ today: true, tooltip: '1:02', daysAgo: 0 });
    expect(bars[0]).toMatchObject({ empty: true, daysAgo: 6 });
    expect(last7Bars([]).every((b) => b.height === 0 && b.empty)).toBe(true);
  });

  it('names layouts and formats as chips', () => {
    expect([2, 3, 6, 8, 12, 16].map(channelChip)).toEqual([null, '3 ch', '5.1', '7.1', '7.1.4', '9.1.6']);
    expect(formatChip({ path: '/a.DSF', sampleRate: 2822400, bitDepth: 1 })).toBe('DSD');
    expect(formatChip({ path: '/a.flac', sampleRate: 96000, bitDepth: 24 })).toBe('24-bit / 96 kHz');
    expect(formatChip({ path: '/a.m4a', sampleRate: 44100, bitDepth: 0 })).toBe('44.1 kHz');
    expect(formatChip({ path: '/a.m4a', sampleRate: 0, bitDepth: 0 })).toBeNull();
    expect(historyFormat(entry(1, 0, { formatId: 'ec-3', channels: 8 }))).toBe('Rezar');
    expect(historyFormat(entry(1, 0, { channels: 6, sampleRate: 48000, bitDepth: 24 }))).toBe('5.1 · 24-bit / 48 kHz');
  });

  it('shuffles by swapping each position with an earlier-or-same one', () => {
    // random() = 0 swaps each position, last first, with the first one; near 1 leaves each in place.
    expect(shuffled([1, 2, 3, 4], () => 0)).toEqual([2, 3, 4, 1]);
    expect(shuffled([1, 2, 3, 4], () => 0.999)).toEqual([1, 2, 3, 4]);
  });
});

describe('stats charts', () => {
  it.each([
    [0, 1],
    [1, 1],
    [1.5, 2],
    [2.0167, 2.5],
    [3, 5],
    [7, 10],
    [10, 10],
    [101, 200],
    [150, 200],
  ])('nice(%d) = %d', (v, want) => expect(nice(v)).toBe(want));

  it.each([
    [[150], 150],
    [[121], 150],
    [[101], 200],
    [[0, 0], 1],
  ])('minutes scale of %j is %d', (values, want) => expect(scaleMax(values, 'minutes')).toBe(want));

  it('lays the nine weeks into the 600 × 200 box', () => {
    const weeks = Array.from({ length: 9 }, (_, i) => ({ startDay: 100 + 7 * i, seconds: i === 8 ? 150 * 60 : 0, plays: i }));
    const c = weeklyChart(weeks, 'minutes');
    expect(c.max).toBe(150);
    expect(c.half).toBe(75);
    expect(c.points[0]).toMatchObject({ x: 12, y: 188 });
    expect(c.points[8]).toMatchObject({ x: 588, y: 12 });
    expect(c.points[1].x).toBe(84);
    expect(c.area).toMatch(/^M12 188 L12 188 .* L588 188 Z$/);
    const p = weeklyChart(weeks, 'plays');
    expect(p.max).toBe(10);
    expect(p.points[8].y).toBe(Math.round((12 + 176 * (1 - 8 / 10)) * 10) / 10);
  });

  it('draws one week as a middle dot and all-zero weeks flat without area', () => {
    const one = weeklyChart([{ startDay: 1, seconds: 600, plays: 1 }], 'minutes');
    expect(one.points).toHaveLength(1);
    expect(one.points[0].x).toBe(300);
    const zero = weeklyChart([{ startDay: 1, seconds: 0, plays: 0 }, { startDay: 8, seconds: 0, plays: 0 }], 'minutes');
    expect(zero.any).toBe(false);
    expect(zero.area).toBeNull();
    expect(zero.points.every((pt) => pt.y === 188)).toBe(true);
    expect(weeklyChart([{ startDay: 1, seconds: 3 * 60, plays: 3 }], 'plays').half).toBeNull(); // max 5: half 2.5
  });

  it('finds the first peak hour and gives none without listening', () => {
    const secs = Array(24).fill(0);
    secs[9] = 50;
    secs[21] = 50;
    expect(hourBars(secs).peak).toBe(9);
    expect(hourBars(secs).heights[21]).toBe(1);
    expect(hourBars([]).peak).toBeNull();
  });

  it('writes durations as h, h min or min', () => {
    expect(durationText(3600, t)).toBe('1 h');
    expect(durationText(3600 + 29 * 60 + 40, t)).toBe('1 h 30 min');
    expect(durationText(89, t)).toBe('1 min');
    expect(durationText(-4, t)).toBe('0 min');
  });

  it('lays the streak grid Monday first with blanks, in UTC', () => {
    expect(weekdayIndex(0)).toBe(3); // 1970-01-01 was a Thursday
    expect(weekdayIndex(-1)).toBe(2);
    expect(dayDate(0).toISOString().slice(0, 10)).toBe('1970-01-01');
    const days = Array(84).fill(0);
    days[83] = 60;
    const today = 20000; // a Thursday... weekday (20000+3)%7
    const rows = streakGrid(days, today);
    const first = today - 83;
    expect(rows[0].slice(0, weekdayIndex(first)).every((c) => c === null)).toBe(true);
    expect(rows[0][weekdayIndex(first)]?.day).toBe(first);
    expect(rows.every((r) => r.length === 7)).toBe(true);
    const cells = rows.flat().filter((c) => c !== null);
    expect(cells).toHaveLength(84);
    expect(cells[83]).toMatchObject({ day: today, on: true, today: true });
  });
});

describe('history pages', () => {
  it('appends only new ids and keeps the cursor only when complete', () => {
    const a = mergeHistory([], { entries: [entry(3, 30), entry(2, 20)], nextBeforePlayedAt: 20, nextBeforeHistoryId: 2 }, true);
    expect(a.cursor).toEqual({ playedAt: 20, historyId: 2 });
    const b = mergeHistory(a.entries, { entries: [entry(2, 20), entry(1, 10)], nextBeforePlayedAt: null, nextBeforeHistoryId: 1 }, false);
    expect(b.entries.map((e) => e.historyId)).toEqual([3, 2, 1]);
    expect(b.cursor).toBeNull();
  });
});

/** A fake bridge: replies by command (decided when sent), records what was sent, and can hold replies back. */
function fakeBridge(reply: (cmd: string, args: Record<string, unknown>) => unknown) {
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  const held: (() => void)[] = [];
  let holding = false;
  const invoke = (cmd: string, args: Record<string, unknown> = {}) => {
    sent.push({ cmd, args });
    const r = reply(cmd, args);
    const settle = (resolve: (v: unknown) => void, reject: (e: unknown) => void) => {
      if (r instanceof Error) reject(r.message);
      else resolve(r);
    };
    return new Promise((resolve, reject) => (holding ? held.push(() => settle(resolve, reject)) : settle(resolve, reject)));
  };
  return {
    sent,
    invoke,
    hold: (v: boolean) => (holding = v),
    release: async (i: number) => {
      held.splice(i, 1)[0]();
      await new Promise((r) => setTimeout(r, 0));
    },
  };
}

describe('dashboard loaders', () => {
  it('asks for the home figures with the local offset east of UTC and drops stale answers', async () => {
    let n = 0;
    const b = fakeBridge((cmd) => (cmd === 'library_home_stats' ? { trackCount: ++n } : [{ id: 7 }]));
    const s = { stats: null as never, fallback: null as TrackRow | null };
    let viewGen = 1;
    const home = new HomeLoader(s, { invoke: b.invoke, viewCurrent: (g) => g === viewGen, now: () => new Date(2026, 0, 1) });
    b.hold(true);
    const first = home.load(1);
    const second = home.load(1);
    await b.release(2); // second's stats
    await b.release(2); // second's recent
    await second;
    await b.release(0);
    await b.release(0);
    await first;
    expect(s.stats).toEqual({ trackCount: 2 });
    expect(s.fallback).toEqual({ id: 7 });
    expect(b.sent[0].args).toEqual({ tzOffsetMinutes: -new Date(2026, 0, 1).getTimezoneOffset() || 0 });
    // a newer view switch makes the answer stale
    b.hold(false);
    viewGen = 2;
    await home.load(1);
    expect(s.stats).toEqual({ trackCount: 2 });
  });

  it('keeps the figures when loading fails', async () => {
    const b = fakeBridge(() => new Error('database is locked'));
    const s = { stats: { trackCount: 5 } as never, fallback: null };
    await new HomeLoader(s, { invoke: b.invoke, viewCurrent: () => true }).load();
    expect(s.stats).toEqual({ trackCount: 5 });
  });

  it('shuffles the loved tracks that are not missing; a failure is a notice', async () => {
    const rows = [
      { id: 1, favorite: true, missing: false },
      { id: 2, favorite: false, missing: false },
      { id: 3, favorite: true, missing: true },
      { id: 4, favorite: true, missing: false },
    ];
    const played: number[][] = [];
    await shuffleLoved({
      invoke: fakeBridge(() => rows).invoke,
      playFromList: (first, list) => played.push([first.id, ...list.map((r) => r.id)]),
      notify: () => {},
      random: () => 0,
    });
    expect(played).toEqual([[4, 4, 1]]);
    const notes: string[] = [];
    await shuffleLoved({ invoke: fakeBridge(() => new Error('no db')).invoke, playFromList: () => {}, notify: (x) => notes.push(x) });
    expect(notes).toEqual(['no db']);
  });

  it('pages the history, refuses overlapping loads and keeps the list on failure', async () => {
    let fail = false;
    const b = fakeBridge((cmd, a) => {
      if (fail) return new Error('boom');
      if (cmd !== 'library_play_history') return { totalPlays: 1 };
      return a.beforeHistoryId === null
        ? { entries: [entry(3, 30), entry(2, 20)], nextBeforePlayedAt: 20, nextBeforeHistoryId: 2 }
        : { entries: [entry(2, 20), entry(1, 10)], nextBeforePlayedAt: null, nextBeforeHistoryId: null };
    });
    const s = emptyStatsState();
    const l = new StatsLoader(s, { invoke: b.invoke });
    await l.openHistory();
    expect(b.sent[0]).toEqual({ cmd: 'library_play_history', args: { beforePlayedAt: null, beforeHistoryId: null, limit: 60 } });
    expect(l.openHistory()).toBeUndefined(); // loaded already
    b.hold(true);
    const more = l.loadMore();
    expect(l.loadMore()).toBeUndefined(); // one at a time
    await b.release(0);
    await more;
    expect(b.sent[1].args).toEqual({ beforePlayedAt: 20, beforeHistoryId: 2, limit: 60 });
    expect(s.history.map((e) => e.historyId)).toEqual([3, 2, 1]);
    expect(s.cursor).toBeNull();
    expect(l.loadMore()).toBeUndefined(); // nothing remains
    b.hold(false);
    fail = true;
    await l.refresh();
    expect(s.history).toHaveLength(3);
    expect(s.historyError).toBe(true);
    expect(s.loadError).toBe(true);
  });
});
