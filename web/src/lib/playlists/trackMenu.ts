// The track menu's "Add to Playlist" submenu: which playlists it offers and
// how "New Playlist…" hands the menu's tracks to the sidebar's editor.

import { isSmart, type PlaylistRow, type PlaylistState } from './model';

export interface AddToPlaylistItems {
  /** The ordinary playlists, in the sidebar's order; smart ones fill by rule. */
  targets: PlaylistRow[];
  /** The line shown in place of the targets when there are none. */
  emptyNote: 'menu.noPlaylistsToAdd' | 'menu.noPlaylistsYet' | null;
}

export function addToPlaylistItems(rows: readonly PlaylistRow[]): AddToPlaylistItems {
  const targets = rows.filter((r) => !isSmart(r));
  if (targets.length > 0) return { targets, emptyNote: null };
  return { targets, emptyNote: rows.length > 0 ? 'menu.noPlaylistsToAdd' : 'menu.noPlaylistsYet' };
}

/** Opens the new-playlist editor empty; the tracks are added once the playlist is created. */
export function startNewPlaylistWithTracks(
  s: Pick<
    PlaylistState,
    'pendingTracksForNewPlaylist' | 'newPlaylistInput' | 'newPlaylistEditorOpen' | 'newFolderEditorOpen' | 'actionError'
  >,
  trackIds: readonly number[],
): void {
  s.pendingTracksForNewPlaylist = [...trackIds];
  s.newPlaylistInput = '';
  s.newFolderEditorOpen = false;
  s.newPlaylistEditorOpen = true;
  s.actionError = null;
}
