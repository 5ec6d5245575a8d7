// The numbers, texts and chart geometry of the home and statistics dashboards.
// Everything here is pure: the views hand in the back end's records, the
// current time and a translator, and draw what comes back.

import { QUALITY_ORDER, khz, type QualityClass } from '../library/formats';

export type Translate = (key: string, values?: Record<string, unknown>) => string;
export type TranslatePlural = (key: string, n: number, values?: Record<string, unknown>) => string;

export interface HomeStats {
  trackCount: number;
  lovedCount: number;
  playlistCount: number;
  playsThisMonth: number;
  playsLastMonth: number;
  listenSecondsThisMonth: number;
  listenSecondsLastMonth: number;
  streakDays: number;
  bestStreakDays: number;
  last7Seconds: number[];
  mixPlays30d: number;
  mix: Record<QualityClass, number>;
}

export interface StatsWeek {
  startDay: number;
  seconds: number;
  plays: number;
}

export interface StatsOverview {
  todayDay: number;
  totalPlays: number;
  firstPlayDay: number | null;
  plays30d: number;
  tracks30d: number;
  artists30d: number;
  listenSeconds30d: number;
  averageDays: number | null;
  weeks: StatsWeek[];
  hourSeconds: number[];
  topArtists: { name: string; plays: number; seconds: number }[];
  topAlbums: { albumId: number; title: string; artist: string | null; plays: number; seconds: number }[];
  streakDays: number;
  bestStreakDays: number;
  daySeconds: number[];
}

export interface PlayHistoryEntry {
  historyId: number;
  playedAt: number;
  trackId: number;
  title: string | null;
  artist: string | null;
  albumTitle: string | null;
  path: string;
  duration: number | null;
  sampleRate: number;
  bitDepth: number;
  channels: number;
  formatId: string | null;
  listenedSeconds: number | null;
}

export interface PlayHistoryPage {
  entries: PlayHistoryEntry[];
  nextBeforePlayedAt: number | null;
  nextBeforeHistoryId: number | null;
}

export interface HistoryCursor {
  playedAt: number;
  historyId: number;
}

export const HISTORY_PAGE = 60;
export const CHART = { width: 600, height: 200, margin: 12 } as const;

/** A finite positive number, else 0: what every figure and bar counts. */
export function positive(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0;
}

/** The local offset east of UTC in minutes (the browser gives it west of UTC). */
export function tzOffsetMinutes(now: Date = new Date()): number {
  const off = -now.getTimezoneOffset();
  return off === 0 ? 0 : off; // never -0 on the wire
}

// ---------------------------------------------------------------------------
// Home

export function greetingKey(hour: number): string {
  if (hour >= 5 && hour <= 11) return 'home.greeting.morning';
  if (hour >= 12 && hour <= 17) return 'home.greeting.afternoon';
  if (hour >= 18 && hour <= 22) return 'home.greeting.evening';
  return 'home.greeting.night';
}

/** This month x against last month y. */
export function comparison(x: number, y: number): { key: string; n?: number } {
  if (!(typeof y === 'number' && Number.isFinite(y) && y > 0)) return { key: 'home.vsNone' };
  const p = Math.round(((positive(x) - y) / y) * 100);
  if (p > 0) return { key: 'home.vsUp', n: p };
  if (p < 0) return { key: 'home.vsDown', n: -p };
  return { key: 'home.vsSame' };
}

/** Hours to one decimal; 0 for non-positive values. */
export function hoursListened(seconds: number): number {
  return Math.round((positive(seconds) / 3600) * 10) / 10;
}

/** Whole minutes split into hours and minutes. */
export function hoursMinutes(seconds: number): { h: number; m: number } {
  const total = Math.round(positive(seconds) / 60);
  return { h: Math.floor(total / 60), m: total % 60 };
}

/** The statistics' duration text: "{h} h", "{h} h {m} min" or "{m} min". */
export function durationText(seconds: number, t: Translate, num: (n: number) => string = String): string {
  const { h, m } = hoursMinutes(seconds);
  if (h > 0 && m === 0) return t('stats.h', { h: num(h) });
  if (h > 0) return t('stats.hm', { h: num(h), m: num(m) });
  return t('stats.min', { m: num(m) });
}

export interface DayBar {
  seconds: number;
  height: number;
  daysAgo: number;
  today: boolean;
  empty: boolean;
  tooltip: string;
}

/** The last seven days, oldest first; heights relative to the busiest day. */
export function last7Bars(values: readonly unknown[]): DayBar[] {
  const secs = Array.from({ length: 7 }, (_, i) => positive(values?.[i]));
  const top = Math.max(...secs);
  return secs.map((s, i) => {
    const mins = Math.floor(s / 60);
    return {
      seconds: s,
      height: top > 0 ? s / top : 0,
      daysAgo: 6 - i,
      today: i === 6,
      empty: s === 0,
      tooltip: `${Math.floor(mins / 60)}:${String(mins % 60).padStart(2, '0')}`,
    };
  });
}

/** Whether the home dashboard has seen any listening at all. */
export function hasListening(s: HomeStats): boolean {
  return (
    positive(s.playsThisMonth) > 0 ||
    positive(s.playsLastMonth) > 0 ||
    positive(s.mixPlays30d) > 0 ||
    positive(s.streakDays) > 0 ||
    (s.last7Seconds ?? []).some((v) => positive(v) > 0)
  );
}

/** Percentages of the classes with plays that always sum to 100 (largest remainder, ties to the earlier class). */
export function qualityMix(mix: Partial<Record<QualityClass, number>> | null | undefined): { cls: QualityClass; percent: number }[] {
  const rows = QUALITY_ORDER.map((cls) => ({ cls, count: positive(mix?.[cls]) })).filter((r) => r.count > 0);
  const total = rows.reduce((a, r) => a + r.count, 0);
  if (total <= 0) return [];
  const parts = rows.map((r, i) => {
    const exact = (r.count / total) * 100;
    return { i, cls: r.cls, percent: Math.floor(exact), frac: exact - Math.floor(exact) };
  });
  let missing = 100 - parts.reduce((a, p) => a + p.percent, 0);
  const byRemainder = [...parts].sort((a, b) => b.frac - a.frac || a.i - b.i);
  for (let k = 0; missing > 0 && byRemainder.length > 0; k = (k + 1) % byRemainder.length, missing -= 1) {
    byRemainder[k].percent += 1;
  }
  return parts.map(({ cls, percent }) => ({ cls, percent }));
}

const LAYOUTS: Record<number, string> = { 6: '5.1', 8: '7.1', 12: '7.1.4', 16: '9.1.6' };

/** "5.1", "7.1", …; above two channels the count and " ch"; else none. */
export function channelChip(channels: number): string | null {
  if (LAYOUTS[channels]) return LAYOUTS[channels];
  return channels > 2 ? `${channels} ch` : null;
}

function isDsdPath(path: string): boolean {
  return /\.(dsf|dff)$/i.test(path ?? '');
}

/** "DSD", "24-bit / 96 kHz" or "44.1 kHz"; none when the rate is unknown. */
export function formatChip(t: { path: string; sampleRate: number; bitDepth: number }): string | null {
  if (isDsdPath(t.path)) return 'DSD';
  if (!(t.sampleRate > 0)) return null;
  return t.bitDepth > 0 ? `${t.bitDepth}-bit / ${khz(t.sampleRate)} kHz` : `${khz(t.sampleRate)} kHz`;
}

/** Uniform shuffle: from the last position down, each swapped with an earlier-or-same one. */
export function shuffled<T>(list: readonly T[], random: () => number = Math.random): T[] {
  const out = [...list];
  for (let i = out.length - 1; i > 0; i -= 1) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Stats: the weekly chart

/** 1 up to 1, else the first of 1, 2, 2.5, 5, 10 times the power of ten that reaches t. */
export function nice(t: number): number {
  if (!(t > 1)) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(t)));
  for (const f of [1, 2, 2.5, 5, 10]) if (f * p >= t) return f * p;
  return 10 * p;
}

export type ChartMode = 'minutes' | 'plays';

export interface ChartPoint {
  x: number;
  y: number;
  value: number;
  startDay: number;
}

export interface WeeklyChart {
  max: number;
  half: number | null;
  points: ChartPoint[];
  line: string;
  area: string | null;
  any: boolean;
}

const round1 = (v: number) => Math.round(v * 10) / 10;

/** Scale maximum of the values: minutes from two hours on scale by whole hours. */
export function scaleMax(values: readonly number[], mode: ChartMode): number {
  const a = Math.max(0, ...values);
  return mode === 'minutes' && a >= 120 ? nice(a / 60) * 60 : nice(a);
}

export function weeklyChart(weeks: readonly StatsWeek[], mode: ChartMode): WeeklyChart {
  const values = weeks.map((w) => Math.round(mode === 'minutes' ? positive(w.seconds) / 60 : positive(w.plays)));
  const max = scaleMax(values, mode);
  const { width, height, margin } = CHART;
  const innerW = width - 2 * margin;
  const innerH = height - 2 * margin;
  const n = values.length;
  const points = values.map((value, i) => ({
    x: round1(n > 1 ? margin + (innerW * i) / (n - 1) : width / 2),
    y: round1(margin + innerH * (1 - value / max)),
    value,
    startDay: weeks[i].startDay,
  }));
  const any = values.some((v) => v > 0);
  const line = points.map((p, i) => `${i === 0 ? 'M' : 'L'}${p.x} ${p.y}`).join(' ');
  const base = height - margin;
  const area =
    any && points.length > 0 ? `M${points[0].x} ${base} ${points.map((p) => `L${p.x} ${p.y}`).join(' ')} L${points[points.length - 1].x} ${base} Z` : null;
  const halfValue = max / 2;
  return { max, half: Number.isInteger(halfValue) ? halfValue : null, points, line, area, any };
}

/** 24 hour bars and the first hour with the largest positive value. */
export function hourBars(values: readonly unknown[]): { heights: number[]; seconds: number[]; peak: number | null } {
  const secs = Array.from({ length: 24 }, (_, i) => positive(values?.[i]));
  const top = Math.max(...secs);
  return {
    seconds: secs,
    heights: secs.map((s) => (top > 0 ? s / top : 0)),
    peak: top > 0 ? secs.indexOf(top) : null,
  };
}

/** Bar widths of a top list relative to its most played row. */
export function topWidths(rows: readonly { plays: number }[]): number[] {
  const top = Math.max(0, ...rows.map((r) => positive(r.plays)));
  return rows.map((r) => (top > 0 ? positive(r.plays) / top : 0));
}

/** The divisor of the daily average: whole days of history, 30 without a known start. */
export function averageDivisor(averageDays: number | null | undefined): number {
  return typeof averageDays === 'number' && averageDays >= 1 ? Math.floor(averageDays) : 30;
}

// ---------------------------------------------------------------------------
// Days and dates

/** The calendar date of a day number (days since 1970-01-01), as a UTC date. */
export function dayDate(day: number): Date {
  return new Date(day * 86_400_000);
}

/** 0 = Monday … 6 = Sunday. */
export function weekdayIndex(day: number): number {
  return (((day + 3) % 7) + 7) % 7;
}

export interface StreakCell {
  day: number;
  seconds: number;
  on: boolean;
  today: boolean;
}

/** The days up to today in rows of seven, Monday first; null cells are blanks. */
export function streakGrid(daySeconds: readonly unknown[], todayDay: number): (StreakCell | null)[][] {
  const n = daySeconds.length;
  if (n === 0) return [];
  const first = todayDay - (n - 1);
  const cells: (StreakCell | null)[] = Array.from({ length: weekdayIndex(first) }, () => null);
  for (let i = 0; i < n; i += 1) {
    const seconds = positive(daySeconds[i]);
    cells.push({ day: first + i, seconds, on: seconds > 0, today: i === n - 1 });
  }
  while (cells.length % 7 !== 0) cells.push(null);
  const rows: (StreakCell | null)[][] = [];
  for (let i = 0; i < cells.length; i += 7) rows.push(cells.slice(i, i + 7));
  return rows;
}

// ---------------------------------------------------------------------------
// History

/** A page answer joined to what is listed: the first page replaces, later ones append new ids only. */
export function mergeHistory(
  listed: readonly PlayHistoryEntry[],
  page: PlayHistoryPage,
  firstPage: boolean,
): { entries: PlayHistoryEntry[]; cursor: HistoryCursor | null } {
  const incoming = Array.isArray(page?.entries) ? page.entries : [];
  let entries: PlayHistoryEntry[];
  if (firstPage) {
    entries = [...incoming];
  } else {
    const seen = new Set(listed.map((e) => e.historyId));
    entries = [...listed, ...incoming.filter((e) => !seen.has(e.historyId))];
  }
  const cursor =
    typeof page?.nextBeforePlayedAt === 'number' && typeof page?.nextBeforeHistoryId === 'number'
      ? { playedAt: page.nextBeforePlayedAt, historyId: page.nextBeforeHistoryId }
      : null;
  return { entries, cursor };
}

function localDayKey(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

/** Runs of consecutive entries played on the same local calendar day. */
export function groupByDay(entries: readonly PlayHistoryEntry[]): { key: string; playedAt: number; entries: PlayHistoryEntry[] }[] {
  const groups: { key: string; playedAt: number; entries: PlayHistoryEntry[] }[] = [];
  for (const e of entries) {
    const key = localDayKey(e.playedAt);
    const last = groups[groups.length - 1];
    if (last && last.key === key) last.entries.push(e);
    else groups.push({ key, playedAt: e.playedAt, entries: [e] });
  }
  return groups;
}

/** The entry's title, else its file name, else its path. */
export function historyTitle(e: PlayHistoryEntry): string {
  const title = (e.title ?? '').trim();
  if (title) return title;
  const name = (e.path ?? '').split('/').pop() ?? '';
  return name || e.path || '';
}

/** "Rezar" for E-AC-3; else the channel layout and the format text. */
export function historyFormat(e: PlayHistoryEntry): string {
  if (e.formatId === 'ec-3') return 'Rezar';
  return [channelChip(e.channels), formatChip(e)].filter((p): p is string => !!p).join(' · ');
}

/** The local time as two-digit hours and minutes. */
export function clockText(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}
