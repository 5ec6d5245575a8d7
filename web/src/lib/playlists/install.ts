// Installs the playlists into the shell: the sidebar section, the playlist
// and folder views, the history's menu items and the playlist keys.

import { app, notify } from '../state.svelte';
import { features, provideComponents, provideFeatures } from '../features';
import { invokeCommand } from '../runtime';
import { openDialog, saveDialog, confirmDialog } from '../platform';
import { translate, translatePlural } from '../i18n/index.svelte';
import { clearSearchNow, libraryCtl, libraryHooks } from '../library/actions';
import { library } from '../library/store.svelte';
import { PlaylistModel, isSmart, type PlaylistRow } from './model';
import { playlists } from './store.svelte';
import PlaylistSidebar from '../../views/playlists/PlaylistSidebar.svelte';
import PlaylistView from '../../views/playlists/PlaylistView.svelte';
import FolderView from '../../views/playlists/FolderView.svelte';
import DragGhost from '../../views/playlists/DragGhost.svelte';
import SmartEditorDialog from '../../views/playlists/SmartEditorDialog.svelte';
import { SmartEditor } from './smartEditor';
import { smartState } from './smartStore.svelte';
import { dragCancel, installPlaylistDrags } from './drag.svelte';
import { startNewPlaylistWithTracks } from './trackMenu';

const M3U_FILTER = { name: 'M3U playlist', extensions: ['m3u', 'm3u8'] };

export const playlistModel = new PlaylistModel(playlists, {
  invoke: (command, args) => invokeCommand(command as never, args as never),
  notify: (text, level) => notify(text, level === 'warn' ? { level: 'warn' } : undefined),
  translate,
  translatePlural,
  showAlbums: () => libraryCtl.switchView('albums'),
  enterView(view) {
    app.viewGeneration += 1;
    clearSearchNow();
    library.selectedAlbum = null;
    library.selectedArtist = null;
    library.artistAlbums = [];
    closePanels();
    app.currentView = view;
    app.selectedTrackIds.clear();
    app.selectionAnchor = null;
    library.tracks = [];
    document.querySelector('.content')?.scrollTo(0, 0);
    return app.viewGeneration;
  },
  viewLoadCurrent: (g) => app.viewGeneration === g,
  setLoadStatus: (s) => (app.loadStatus = s),
  pickM3uFile: async () => {
    const v = await openDialog({ multiple: false, filters: [M3U_FILTER] });
    return typeof v === 'string' ? v : null;
  },
  pickM3uSaveTarget: (defaultName) => saveDialog({ defaultPath: defaultName, filters: [M3U_FILTER] }),
});

export const smartEditor = new SmartEditor(smartState, playlistModel, {
  invoke: (command, args) => invokeCommand(command as never, args as never),
  translate,
  translatePlural,
  notify: (text, level) => notify(text, level === 'warn' ? { level: 'warn' } : undefined),
  closeSidebarMenu: () => (app.playlistMenuOpen = false),
});

function closePanels(): void {
  playlists.viewRenaming = false;
  playlists.confirmingDelete = false;
  playlists.editing = false;
  playlists.addSongsOpen = false;
  playlists.addSongsGeneration += 1;
  playlists.addSongsTracks = [];
  playlists.addSongsLoading = false;
  playlists.addSongsError = null;
}

libraryHooks.resetPlaylistEdits = () => playlistModel.viewSwitched();
libraryHooks.closePlaylistPanels = closePanels;
libraryHooks.applyPlaylists = (rows) => playlistModel.applyPlaylists(rows as PlaylistRow[]);

/** Opens the sidebar's new-playlist editor (the section expands first). */
export function openNewPlaylistEditor(pendingTracks: number[] | null = null): void {
  if (app.sidebarCollapsed.playlists) app.sidebarCollapsed = { ...app.sidebarCollapsed, playlists: false };
  if (app.sidebarRail) app.sidebarRail = false;
  if (app.narrowWindow) app.sidebarOpenedNarrow = true;
  playlists.newFolderEditorOpen = false;
  playlists.newPlaylistEditorOpen = true;
  playlists.pendingTracksForNewPlaylist = pendingTracks;
}

/** The track menu's "New Playlist…": the editor opens empty and the tracks follow the create. */
export function newPlaylistWithTracks(trackIds: readonly number[]): void {
  openNewPlaylistEditor();
  startNewPlaylistWithTracks(playlists, trackIds);
}

export function openNewFolderEditor(pendingPlaylist: number | null = null): void {
  if (app.sidebarCollapsed.playlists) app.sidebarCollapsed = { ...app.sidebarCollapsed, playlists: false };
  if (app.sidebarRail) app.sidebarRail = false;
  if (app.narrowWindow) app.sidebarOpenedNarrow = true;
  playlists.newPlaylistEditorOpen = false;
  playlists.newFolderEditorOpen = true;
  playlists.pendingPlaylistForNewFolder = pendingPlaylist;
}

/** Asks before the selected tracks leave the open playlist. */
async function confirmRemovalFromPlaylist(ids: number[]): Promise<void> {
  const n = ids.length;
  const ok = await confirmDialog(translatePlural('pl.removeAskPlaylist', n), {
    title: translate('pl.removeTitlePlaylist'),
    kind: 'warning',
  });
  if (ok) await playlistModel.removeTracksFromCurrent(ids);
}

const libraryRemoval = features.confirmTrackRemoval;

provideFeatures({
  loadPlaylists: () => playlistModel.loadPlaylists().then(() => {}),
  loadFolders: () => playlistModel.loadFolders().then(() => {}),
  undoPlaylistEdit: () => playlistModel.undoPlaylistEdit(),
  redoPlaylistEdit: () => playlistModel.redoPlaylistEdit(),
  openNewPlaylistEditor: () => openNewPlaylistEditor(),
  openNewFolderEditor: () => openNewFolderEditor(),
  cancelPlaylistDrag: () => dragCancel.run(),
  askDeletePlaylist() {
    if (app.currentView !== 'playlist' || !playlists.currentPlaylist || app.playlistBusy) return false;
    playlists.confirmingDelete = true;
    return true;
  },
  confirmTrackRemoval(ids: number[]) {
    const current = playlists.currentPlaylist;
    if (app.currentView === 'playlist' && current && !isSmart(current)) return confirmRemovalFromPlaylist(ids);
    return libraryRemoval(ids);
  },
});

provideComponents({
  playlistSidebar: PlaylistSidebar,
  views: { playlist: PlaylistView, folder: FolderView },
  overlays: [DragGhost, SmartEditorDialog],
});

if (typeof window !== 'undefined') installPlaylistDrags(playlistModel);
