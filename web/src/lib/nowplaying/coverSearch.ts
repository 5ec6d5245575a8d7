// Online cover searches for albums without artwork of their own. A cover on
// screen asks at most once per page life, a few at a time, because every
// search waits behind the back end's one-request-per-second gate and a large
// grid would otherwise starve the lyrics look-ups. "Search again" asks the
// back end to forget the cached outcome and look once more.

import type { InvokeCommand } from '../runtime';

export type CoverStatus = 'found' | 'notfound' | 'offline';

export interface CoverSearchDeps {
  invoke: InvokeCommand;
  notify(text: string): void;
  translate(key: string, values?: Record<string, unknown>): string;
  /** The stored artwork and thumbnails of an album are stale. */
  forgetArt(albumId: number): void;
  /** Covers on screen build themselves again. */
  coversChanged(): void;
  /** The latest online-lookups setting learnt from the back end. */
  lookupsLearnt(on: boolean): void;
  busyChanged(busy: boolean): void;
}

export const COVER_FETCH_LIMIT = 2;

function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

function statusOf(reply: unknown): CoverStatus | null {
  const s = reply && typeof reply === 'object' ? (reply as { status?: unknown }).status : null;
  return s === 'found' || s === 'notfound' || s === 'offline' ? s : null;
}

export class CoverSearch {
  /** Albums whose search was started since the page loaded. */
  private readonly asked = new Set<number>();
  private readonly queue: (() => void)[] = [];
  private inFlight = 0;
  private refetching = false;

  constructor(private readonly d: CoverSearchDeps) {}

  /**
   * Searches once for an album's cover; true when one was found. A search
   * still queued when its cover has left the screen is dropped unasked, so
   * that the album is searched when it comes back. Failures are silent.
   */
  fetchOnce(albumId: number, wanted: () => boolean = () => true): Promise<boolean> {
    if (this.asked.has(albumId)) return Promise.resolve(false);
    return new Promise((resolve) => {
      const run = () => {
        if (this.asked.has(albumId) || !wanted()) {
          this.next();
          resolve(false);
          return;
        }
        this.asked.add(albumId);
        this.d.invoke('cover_fetch', { albumId }).then(
          (reply) => resolve(statusOf(reply) === 'found'),
          () => resolve(false),
        ).finally(() => this.next());
      };
      if (this.inFlight < COVER_FETCH_LIMIT) {
        this.inFlight += 1;
        run();
      } else this.queue.push(run);
    });
  }

  private next(): void {
    const run = this.queue.shift();
    if (run) run();
    else this.inFlight -= 1;
  }

  get busy(): boolean {
    return this.refetching;
  }

  /** "Search again for cover"; ignored while one runs. Says when look-ups are off instead of searching. */
  async refetch(albumId: number): Promise<CoverStatus | 'off' | 'error' | null> {
    if (this.refetching) return null;
    this.setBusy(true);
    try {
      let on = false;
      try {
        on = (await this.d.invoke('prefs_get_online_lookups')) === true;
      } catch (e) {
        this.d.notify(this.d.translate('st.coverRefetchFailed', { error: errorText(e) }));
        return 'error';
      }
      this.d.lookupsLearnt(on);
      if (!on) {
        this.d.notify(this.d.translate('library.lookupsOff'));
        return 'off';
      }
      let reply: unknown;
      try {
        reply = await this.d.invoke('cover_refetch', { albumId });
      } catch (e) {
        this.d.notify(this.d.translate('st.coverRefetchFailed', { error: errorText(e) }));
        return 'error';
      }
      this.d.forgetArt(albumId);
      const status = statusOf(reply);
      if (status === 'found') {
        this.asked.delete(albumId);
        this.d.notify(this.d.translate('st.coverRefetchFound'));
      } else if (status === 'notfound') this.d.notify(this.d.translate('st.coverRefetchNone'));
      else this.d.notify(this.d.translate('st.coverRefetchBusy'));
      this.d.coversChanged();
      return status ?? 'offline';
    } finally {
      this.setBusy(false);
    }
  }

  private setBusy(b: boolean): void {
    this.refetching = b;
    this.d.busyChanged(b);
  }
}
