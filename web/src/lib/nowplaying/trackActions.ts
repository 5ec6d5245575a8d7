// Actions on tracks from their rows, the track menu and the now-playing
// panels: rating and favourite (shown at once everywhere, put back when the
// back end refuses), the copy text, showing the file in the file manager,
// deletion from the library and the album of a track.

import type { InvokeCommand } from '../runtime';
import type { TrackRow } from '../library/types';
import { fileName } from '../library/types';

export interface TrackActionDeps {
  invoke: InvokeCommand;
  notify(text: string): void;
  translate(key: string, values?: Record<string, unknown>): string;
  translatePlural(key: string, n: number, values?: Record<string, unknown>): string;
  /**
   * Changes a track's fields in every list and panel that shows it; `write`
   * is the back end's answer to the change, none when it is already stored.
   */
  patchTrack(id: number, patch: Partial<TrackRow>, write?: PromiseLike<unknown>): void;
  /** Drops deleted tracks from the queue and stops playback when the current one went. */
  tracksDeleted(ids: number[]): Promise<void>;
  clearSelection(): void;
  refreshLibrary(): Promise<unknown>;
}

function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

/** The rating after clicking star `n`: the same star again clears it. */
export function nextRating(current: number, n: number): number {
  return Math.round(current) === n ? 0 : n;
}

/** The menu's favourite action: on for all unless every track already is one. */
export function favouriteTarget(tracks: readonly Pick<TrackRow, 'favorite'>[]): boolean {
  return !(tracks.length > 0 && tracks.every((t) => t.favorite));
}

export function copyText(tracks: readonly TrackRow[], unknownArtist: string): string {
  return tracks.map((t) => `${t.title || fileName(t.path)} — ${t.artist || unknownArtist}`).join('\n');
}

export class TrackActions {
  constructor(private readonly d: TrackActionDeps) {}

  async setRating(track: TrackRow, stars: number): Promise<void> {
    const old = track.rating;
    if (old === stars) return;
    const write = this.d.invoke('track_set_rating', { trackId: track.id, rating: stars });
    this.d.patchTrack(track.id, { rating: stars }, write);
    try {
      await write;
    } catch (e) {
      this.d.patchTrack(track.id, { rating: old });
      this.d.notify(this.d.translate('err.updateRating', { error: errorText(e) }));
    }
  }

  async setFavorite(track: TrackRow, favorite: boolean): Promise<void> {
    const old = track.favorite;
    if (old === favorite) return;
    const write = this.d.invoke('track_set_favorite', { trackId: track.id, favorite });
    this.d.patchTrack(track.id, { favorite }, write);
    try {
      await write;
    } catch (e) {
      this.d.patchTrack(track.id, { favorite: old });
      this.d.notify(this.d.translate('err.updateFavorite', { error: errorText(e) }));
    }
  }

  /** One change after another; a failure does not stop the next. */
  async toggleFavourites(tracks: readonly TrackRow[]): Promise<void> {
    const on = favouriteTarget(tracks);
    for (const t of tracks) if (t.favorite !== on) await this.setFavorite(t, on);
  }

  /** Shows the file in the desktop's file manager; the back end starts it without waiting. */
  async reveal(track: Pick<TrackRow, 'path'>): Promise<boolean> {
    try {
      await this.d.invoke('reveal_in_finder', { path: track.path });
      return true;
    } catch (e) {
      this.d.notify(this.d.translate('err.showInFinder', { error: errorText(e) }));
      return false;
    }
  }

  async deleteFromLibrary(ids: number[]): Promise<boolean> {
    try {
      await this.d.invoke('library_delete_tracks', { trackIds: ids });
    } catch (e) {
      this.d.notify(this.d.translate('err.delete', { error: errorText(e) }));
      return false;
    }
    this.d.clearSelection();
    await this.d.tracksDeleted(ids);
    await this.d.refreshLibrary();
    this.d.notify(this.d.translatePlural('st.removedN', ids.length, { n: ids.length }));
    return true;
  }
}
