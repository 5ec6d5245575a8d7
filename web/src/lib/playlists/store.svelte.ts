// The reactive playlist state. The playlist view's tracks are the library's
// shown track list, and the open playlist is the shell's current playlist id,
// so a library view switch closes it without this store being told.

import { app } from '../state.svelte';
import { library } from '../library/store.svelte';
import { withSearchKeys } from '../library/search';
import type { TrackRow } from '../library/types';
import type { ViewName } from '../state.svelte';
import type { FolderRow, PlaylistRow, PlaylistState } from './model';

class PlaylistStore implements PlaylistState {
  get currentView(): ViewName {
    return app.currentView;
  }
  playlists: PlaylistRow[] = $state.raw([]);
  folders: FolderRow[] = $state.raw([]);
  private openRow: PlaylistRow | null = $state.raw(null);
  get currentPlaylist(): PlaylistRow | null {
    return app.currentPlaylistId === null ? null : this.openRow;
  }
  set currentPlaylist(v: PlaylistRow | null) {
    this.openRow = v;
    app.currentPlaylistId = v?.id ?? null;
  }
  currentFolder: FolderRow | null = $state.raw(null);
  get tracks(): TrackRow[] {
    return library.tracks;
  }
  set tracks(v: TrackRow[]) {
    library.tracks = withSearchKeys(v);
  }
  get playlistBusy(): boolean {
    return app.playlistBusy;
  }
  set playlistBusy(v: boolean) {
    app.playlistBusy = v;
  }
  playlistsLoading = $state(true);
  sidebarError: string | null = $state(null);
  actionError: string | null = $state(null);
  actionNotice: string | null = $state(null);
  newPlaylistEditorOpen = $state(false);
  newPlaylistInput = $state('');
  newFolderEditorOpen = $state(false);
  newFolderInput = $state('');
  renamingFolderId: number | null = $state(null);
  sidebarRenamePlaylistId: number | null = $state(null);
  renameInput = $state('');
  viewRenaming = $state(false);
  confirmingDelete = $state(false);
  pendingTracksForNewPlaylist: number[] | null = $state.raw(null);
  pendingPlaylistForNewFolder: number | null = $state(null);
  editGeneration = 0;
  playlistListGeneration = 0;

  // the playlist view's own panels
  editing = $state(false);
  addSongsOpen = $state(false);
  addSongsLoading = $state(false);
  addSongsError: string | null = $state(null);
  addSongsTracks: TrackRow[] = $state.raw([]);
  addSongsGeneration = 0;
}

export const playlists = new PlaylistStore();
