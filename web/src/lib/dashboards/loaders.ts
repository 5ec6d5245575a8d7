// Loading the dashboards' records. Each loader keeps its own counter so that
// only the newest request's answer is applied; the home loader also honours
// the view generation of the library views.

import { Generation } from '../library/generation';
import type { TrackRow } from '../library/types';
import { HISTORY_PAGE, mergeHistory, shuffled, tzOffsetMinutes, type HistoryCursor, type HomeStats, type PlayHistoryEntry, type PlayHistoryPage, type StatsOverview } from './model';

/** A command sender; the page hands in `invokeCommand`, tests a fake bridge. */
export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

function call<T>(invoke: Invoke, cmd: string, args?: Record<string, unknown>): Promise<T> {
  return invoke(cmd, args) as Promise<T>;
}

export interface HomeState {
  stats: HomeStats | null;
  fallback: TrackRow | null;
}

export interface HomeDeps {
  invoke: Invoke;
  /** Whether a view generation handed in is still the current one. */
  viewCurrent(generation: number): boolean;
  now?: () => Date;
}

export class HomeLoader {
  private readonly counter = new Generation();

  constructor(
    private readonly s: HomeState,
    private readonly d: HomeDeps,
  ) {}

  /** Both records together; failures keep what was shown. */
  async load(viewGeneration?: number): Promise<void> {
    const mine = this.counter.next();
    const now = this.d.now?.() ?? new Date();
    const [stats, recent] = await Promise.allSettled([
      call<HomeStats | null>(this.d.invoke, 'library_home_stats', { tzOffsetMinutes: tzOffsetMinutes(now) }),
      call<TrackRow[]>(this.d.invoke, 'library_recently_played', { limit: 1 }),
    ]);
    if (!this.counter.isCurrent(mine)) return;
    if (viewGeneration !== undefined && !this.d.viewCurrent(viewGeneration)) return;
    if (stats.status === 'fulfilled' && stats.value && typeof stats.value === 'object') this.s.stats = stats.value;
    if (recent.status === 'fulfilled' && Array.isArray(recent.value)) this.s.fallback = recent.value[0] ?? null;
  }
}

export interface ShuffleDeps {
  invoke: Invoke;
  playFromList(first: TrackRow, list: TrackRow[]): unknown;
  notify(text: string): void;
  random?: () => number;
}

/** "Shuffle loved": the favourites that are still there, in a fresh random order. */
export async function shuffleLoved(d: ShuffleDeps): Promise<void> {
  let rows: TrackRow[];
  try {
    const reply = await call<TrackRow[]>(d.invoke, 'library_all_tracks');
    rows = Array.isArray(reply) ? reply : [];
  } catch (e) {
    d.notify(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
    return;
  }
  const loved = shuffled(
    rows.filter((r) => r.favorite && !r.missing),
    d.random,
  );
  if (loved.length === 0) return;
  await d.playFromList(loved[0], loved);
}

export type StatsTab = 'overview' | 'history' | 'streak';

export interface StatsState {
  overview: StatsOverview | null;
  loadError: boolean;
  history: PlayHistoryEntry[];
  cursor: HistoryCursor | null;
  historyLoaded: boolean;
  historyLoading: boolean;
  historyError: boolean;
}

export function emptyStatsState(): StatsState {
  return { overview: null, loadError: false, history: [], cursor: null, historyLoaded: false, historyLoading: false, historyError: false };
}

export class StatsLoader {
  private readonly overviewCounter = new Generation();
  private readonly historyCounter = new Generation();

  constructor(
    private readonly s: StatsState,
    private readonly d: { invoke: Invoke; now?: () => Date },
  ) {}

  async loadOverview(): Promise<void> {
    const mine = this.overviewCounter.next();
    try {
      const reply = await call<StatsOverview | null>(this.d.invoke, 'library_stats_overview', {
        tzOffsetMinutes: tzOffsetMinutes(this.d.now?.() ?? new Date()),
      });
      if (!this.overviewCounter.isCurrent(mine)) return;
      this.s.overview = reply && typeof reply === 'object' ? reply : null;
      this.s.loadError = false;
    } catch {
      if (this.overviewCounter.isCurrent(mine)) this.s.loadError = true;
    }
  }

  /** The first opening of the history tab loads its first page. */
  openHistory(): Promise<void> | void {
    const s = this.s;
    if (!s.historyLoaded && !s.historyLoading && !s.historyError) return this.loadHistory(true);
  }

  /** The next page after the cursor; refused while one runs or when nothing remains. */
  loadMore(): Promise<void> | void {
    if (this.s.historyLoading || !this.s.cursor) return;
    return this.loadHistory(false);
  }

  /** After a new play or a scan: figures again, and the history from its first page if it was shown. */
  refresh(): Promise<unknown> {
    const jobs: Promise<void>[] = [this.loadOverview()];
    if (this.s.historyLoaded) jobs.push(this.loadHistory(true));
    return Promise.all(jobs);
  }

  private async loadHistory(first: boolean): Promise<void> {
    const s = this.s;
    const mine = this.historyCounter.next();
    const cursor = first ? null : s.cursor;
    s.historyLoading = true;
    try {
      const page = await call<PlayHistoryPage>(this.d.invoke, 'library_play_history', {
        beforePlayedAt: cursor?.playedAt ?? null,
        beforeHistoryId: cursor?.historyId ?? null,
        limit: HISTORY_PAGE,
      });
      if (!this.historyCounter.isCurrent(mine)) return;
      const merged = mergeHistory(first ? [] : s.history, page, first);
      s.history = merged.entries;
      s.cursor = merged.cursor;
      s.historyLoaded = true;
      s.historyError = false;
    } catch {
      if (this.historyCounter.isCurrent(mine)) s.historyError = true;
    } finally {
      if (this.historyCounter.isCurrent(mine)) s.historyLoading = false;
    }
  }
}
