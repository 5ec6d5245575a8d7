// The songs table's layout: which density fits the header's width, and the
// user's column widths fitted into what is left for them.

export type Density = 'full' | 'compact' | 'tight';
export type FlexColumn = 'title' | 'artist' | 'album';
export type WidthColumn = FlexColumn | 'meta';
export type ColumnWidths = Partial<Record<WidthColumn, number>>;

export const WIDTH_COLUMNS: readonly WidthColumn[] = ['title', 'artist', 'album', 'meta'];
export const MIN_COL = 60;
export const MAX_COL = 1200;
export const FLEX_UNIT = 72;
const WEIGHTS: Record<FlexColumn, number> = { title: 1.2, artist: 0.9, album: 0.9 };

/** What the style sheet and the header row give. */
export interface Measure {
  /** Header width less its left and right inner spacing. */
  available: number;
  gap: number;
  trackNo: number;
  meta: number;
  plays: number;
  lastPlayed: number;
  titleReserve: number;
  artistFolded: boolean;
}

interface Layout {
  flex: FlexColumn[];
  plays: boolean;
  lastPlayed: boolean;
}

function layout(d: Density, m: Measure): Layout {
  const flex: FlexColumn[] = m.artistFolded ? ['title'] : ['title', 'artist'];
  if (d !== 'tight') flex.push('album');
  return { flex, plays: d === 'full', lastPlayed: d === 'full' };
}

function columnCount(l: Layout): number {
  // "#", the flexible columns and meta, then plays and last played
  return 2 + l.flex.length + (l.plays ? 1 : 0) + (l.lastPlayed ? 1 : 0);
}

function fixedSum(l: Layout, m: Measure, userMeta: number | undefined): number {
  return m.trackNo + (userMeta ?? m.meta) + (l.plays ? m.plays : 0) + (l.lastPlayed ? m.lastPlayed : 0);
}

export function densityNeed(d: Density, m: Measure, userMeta?: number): number {
  const l = layout(d, m);
  const weights = l.flex.reduce((s, c) => s + WEIGHTS[c], 0);
  return fixedSum(l, m, userMeta) + m.gap * (columnCount(l) - 1) + FLEX_UNIT * weights + m.titleReserve;
}

/** The first density, from full to tight, that fits; "full" without measurements. */
export function chooseDensity(m: Measure | null, userMeta?: number): Density {
  if (!m) return 'full';
  for (const d of ['full', 'compact'] as const) if (densityNeed(d, m, userMeta) <= m.available) return d;
  return 'tight';
}

export function clampWidth(w: number): number {
  return Math.min(MAX_COL, Math.max(MIN_COL, Math.round(w)));
}

/**
 * The user's widths of the shown columns, scaled when they do not fit in the
 * budget: columns that would fall under 60 px are pinned at 60 and the rest
 * scaled again; when not even 60 px each fits, all are scaled with no minimum.
 */
export function fitWidths(user: ColumnWidths, d: Density, m: Measure): ColumnWidths {
  const l = layout(d, m);
  const shown: WidthColumn[] = [...l.flex, 'meta'];
  const cols = shown.filter((c) => typeof user[c] === 'number' && Number.isFinite(user[c]));
  if (cols.length === 0) return {};
  // The title reserve stays out of the budget too: it holds what the density
  // rule leaves uncounted (the rating column, a readable title).
  const budget =
    m.available -
    m.gap * (columnCount(l) - 1) -
    fixedSum(l, m, user.meta) +
    (user.meta !== undefined ? user.meta : 0) -
    m.titleReserve;
  const sum = cols.reduce((s, c) => s + (user[c] as number), 0);
  const out: ColumnWidths = {};
  if (sum <= budget) {
    for (const c of cols) out[c] = user[c];
    return out;
  }
  if (MIN_COL * cols.length > budget) {
    for (const c of cols) out[c] = Math.max(0, Math.floor(((user[c] as number) * budget) / sum));
    return out;
  }
  const pinned = new Set<WidthColumn>();
  for (;;) {
    const free = cols.filter((c) => !pinned.has(c));
    const rest = budget - MIN_COL * pinned.size;
    const restSum = free.reduce((s, c) => s + (user[c] as number), 0);
    const scale = restSum > 0 ? rest / restSum : 0;
    const under = free.filter((c) => (user[c] as number) * scale < MIN_COL);
    if (under.length === 0 || free.length === under.length) {
      for (const c of cols) out[c] = pinned.has(c) || under.includes(c) ? MIN_COL : Math.floor((user[c] as number) * scale);
      return out;
    }
    for (const c of under) pinned.add(c);
  }
}

/** Stored widths: per column, numbers from 60 to 1200; everything else dropped. */
export function readWidths(v: unknown): ColumnWidths {
  const out: ColumnWidths = {};
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
  for (const c of WIDTH_COLUMNS) {
    const w = (v as Record<string, unknown>)[c];
    if (typeof w === 'number' && Number.isFinite(w) && w >= MIN_COL && w <= MAX_COL) out[c] = w;
  }
  return out;
}
