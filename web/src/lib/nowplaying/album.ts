// The album detail page's own rules: its tracks grouped by disc, the display
// title editor and the back button's text.

import type { AlbumRow, TrackRow } from '../library/types';

export interface DiscGroup {
  disc: number | null;
  tracks: TrackRow[];
}

/**
 * The tracks in their order, cut into discs when the album has more than one
 * disc number; one group without a heading otherwise.
 */
export function discGroups(tracks: readonly TrackRow[]): DiscGroup[] {
  const discs = new Set(tracks.map((t) => t.disc ?? null));
  if (discs.size <= 1) return [{ disc: null, tracks: [...tracks] }];
  const order: (number | null)[] = [...discs].sort((a, b) => (a ?? Infinity) - (b ?? Infinity));
  return order.map((disc) => ({ disc, tracks: tracks.filter((t) => (t.disc ?? null) === disc) }));
}

/** Save is refused for blank text unless it clears an override. */
export function canSaveTitle(text: string, album: AlbumRow): boolean {
  return text.trim() !== '' || album.displayTitleOverride !== null;
}

/** What "album_set_display_title" receives: the trimmed text, or null to clear. */
export function titleArgument(text: string): string | null {
  const v = text.trim();
  return v === '' ? null : v;
}

export function backLabelKey(view: string): { key: string; name: string | null } {
  if (view === 'artists') return { key: 'album.backArtists', name: null };
  if (view === 'genres') return { key: 'sidebar.genres', name: null };
  if (view === 'composers') return { key: 'sidebar.composers', name: null };
  return { key: 'album.backAlbums', name: null };
}
