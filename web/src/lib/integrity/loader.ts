// Loading the integrity rows and one file's report. Each keeps a counter so
// that only the newest request's answer is applied.

import { Generation } from '../library/generation';
import { badgeData, popoverMaxHeight, popoverPosition, rowsByPath, type BadgeData, type IntegrityReport, type IntegrityRow } from './model';

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface PopoverState {
  path: string;
  badge: BadgeData;
  verdict: string;
  left: number;
  top: number;
  maxHeight: number;
  report: IntegrityReport | null;
  /** True once the detail answered with a report. */
  loaded: boolean;
}

export interface IntegrityState {
  rows: Map<string, IntegrityRow>;
  popover: PopoverState | null;
}

export class IntegrityLoader {
  private readonly rowsCounter = new Generation();
  private readonly detailCounter = new Generation();

  constructor(
    private readonly s: IntegrityState,
    private readonly invoke: Invoke,
  ) {}

  /** Every view switch and library refresh: the rows again; a failure leaves no badges. */
  async loadRows(): Promise<void> {
    const mine = this.rowsCounter.next();
    let rows: Map<string, IntegrityRow>;
    try {
      rows = rowsByPath(await this.invoke('library_integrity_all'));
    } catch {
      rows = new Map();
    }
    if (this.rowsCounter.isCurrent(mine)) this.s.rows = rows;
  }

  /** Opens the popover of a badge (or closes it when it is that badge's) and loads the file's report. */
  async toggle(path: string, badgeBox: { left: number; top: number; bottom: number }, viewport: { width: number; height: number }): Promise<void> {
    if (this.s.popover?.path === path) {
      this.close();
      return;
    }
    const badge = badgeData(this.s.rows.get(path));
    if (!badge) return;
    const mine = this.detailCounter.next();
    const at = popoverPosition(badgeBox, viewport);
    this.s.popover = { path, badge, verdict: badge.verdict, ...at, maxHeight: popoverMaxHeight(badgeBox, at, viewport), report: null, loaded: false };
    let report: IntegrityReport | null = null;
    try {
      const reply = await this.invoke('library_integrity_detail', { path });
      report = reply && typeof reply === 'object' ? (reply as IntegrityReport) : null;
    } catch {
      report = null;
    }
    const open = this.s.popover;
    if (!this.detailCounter.isCurrent(mine) || !open || open.path !== path) return;
    this.s.popover = { ...open, report, loaded: report !== null };
  }

  close(): void {
    this.detailCounter.next();
    this.s.popover = null;
  }
}

export const PROGRESS_RELOAD_MS = 3000;

/**
 * Follows the integrity pass of the background analysis: its progress while
 * it runs, and the rows again every few seconds and when it ends, so that
 * badges appear as files are judged.
 */
export class IntegrityProgress {
  private lastReload = -Infinity;

  constructor(
    private readonly s: { progress: { processed: number; total: number } | null },
    private readonly reload: () => void,
    private readonly now: () => number = () => Date.now(),
  ) {}

  onEvent(payload: unknown): void {
    const p = (payload && typeof payload === 'object' ? payload : {}) as { pass?: unknown; processed?: unknown; total?: unknown };
    if (p.pass !== 'integrity') return;
    const processed = typeof p.processed === 'number' && p.processed > 0 ? p.processed : 0;
    const total = typeof p.total === 'number' && p.total > 0 ? p.total : 0;
    if (processed >= total) {
      this.s.progress = null;
      this.lastReload = this.now();
      this.reload();
      return;
    }
    this.s.progress = { processed, total };
    if (this.now() - this.lastReload >= PROGRESS_RELOAD_MS) {
      this.lastReload = this.now();
      this.reload();
    }
  }
}
