// The page's own changes to tracks (rating, favourite, play count), kept
// until every list that could predate them has been replaced.
//
// A change shows at once and its write goes to the back end; a list asked
// for before that write was answered may have been read before it, and would
// put the old value back on screen while the library holds the new one (the
// whole song list comes on a connection of its own, so its read can overtake
// a write sent a moment earlier). Every list the views show passes through
// `replay`, which lays the changes on it that the list cannot be sure to
// hold: those still unanswered and those answered after the current load
// began.

import type { TrackRow } from './types';

interface Edit {
  id: number;
  patch: Partial<TrackRow>;
  /** The clock when the write was answered; null while it is on its way. */
  settledAt: number | null;
}

/** More than any listener makes during one load; the oldest answered go first. */
const KEEP = 1000;

export class TrackEdits {
  private clock = 0;
  private loadMark = 0;
  private log: Edit[] = [];

  /** A load of the shown lists begins: changes answered before now are in what it reads. */
  beginLoad(): void {
    this.loadMark = ++this.clock;
    this.log = this.log.filter((e) => e.settledAt === null || e.settledAt > this.loadMark);
  }

  /**
   * Records a change; `write` is the back end's answer to it (a refusal is
   * recorded as a change of its own, putting the old value back). Without
   * one the value is already stored.
   */
  record(id: number, patch: Partial<TrackRow>, write?: PromiseLike<unknown>): void {
    const edit: Edit = { id, patch, settledAt: null };
    this.log.push(edit);
    const settle = () => {
      edit.settledAt = ++this.clock;
    };
    if (write) write.then(settle, settle);
    else settle();
    if (this.log.length > KEEP) {
      const drop = this.log.findIndex((e) => e.settledAt !== null);
      if (drop >= 0) this.log.splice(drop, 1);
    }
  }

  /** `rows` with the changes it may lack laid on, in the order they were made; `rows` itself when none apply. */
  replay<T extends TrackRow>(rows: T[]): T[] {
    let pending: Map<number, Partial<TrackRow>> | null = null;
    for (const e of this.log) {
      if (e.settledAt !== null && e.settledAt <= this.loadMark) continue;
      pending ??= new Map();
      pending.set(e.id, { ...pending.get(e.id), ...e.patch });
    }
    if (!pending || !rows.some((r) => pending.has(r.id))) return rows;
    return rows.map((r) => {
      const p = pending.get(r.id);
      return p ? { ...r, ...p } : r;
    });
  }
}

export const trackEdits = new TrackEdits();
