// The library's and playback's operations as the page uses them: the
// controllers over the reactive stores, the search box's debounce and the
// thumbnail caches.

import { app, notify } from '../state.svelte';
import { invokeAside, invokeCommand } from '../runtime';
import { convertFileSrc, openDialog } from '../platform';
import { translate } from '../i18n/index.svelte';
import { Debouncer, SEARCH_DEBOUNCE_MS } from './debounce';
import { AUDIO_FILE_EXTENSIONS, LibraryController } from './library';
import { PlaybackController } from './playback';
import { library, playback, videoSlot } from './store.svelte';
import { ThumbnailCache, downscaleArtwork } from './thumbnails';
import type { AlbumRow, TrackRow } from './types';

/**
 * What neighbouring features supply (album detail, play accounting and
 * levelling, integrity rows, home, playlists). Each starts as the plain
 * behaviour that holds until its owner replaces it.
 */
export const libraryHooks = {
  closeListeningRecord: (): void => {},
  accountTick: (_source: 'audio' | 'video'): void => {},
  volumeFor: (_track: TrackRow): number => app.volume,
  /** Opens the album page of a track before its row is revealed; false when it could not. */
  showAlbumOf: null as null | ((track: TrackRow) => Promise<boolean>),
  openAlbum: (_album: AlbumRow): void => {},
  openAlbumMenu: (_album: AlbumRow, _e: MouseEvent): void => {},
  reloadIntegrity: (): void => {},
  loadHome: async (_generation: number): Promise<void> => {},
  loadCoverFlags: async (): Promise<void> => {},
  resetPlaylistEdits: (): void => {
    app.playlistBusy = false;
  },
  closePlaylistPanels: (): void => {},
  applyPlaylists: (_rows: { id: number }[]): void => {},
};

/** The shown track list registers how to bring a row into view. */
export const listSlot: { reveal: ((id: number) => boolean) | null } = { reveal: null };

function clearSelection(): void {
  app.selectedTrackIds.clear();
  app.selectionAnchor = null;
}

export const thumbnails = new ThumbnailCache(async (albumId) => {
  const url = await invokeCommand<string | null>('library_artwork', { albumId });
  return typeof url === 'string' && url ? downscaleArtwork(url) : null;
});

/** Full-size album artwork for the album cards, fetched only for cards near the viewport. */
export const albumArt = new ThumbnailCache(async (albumId) => {
  const url = await invokeCommand<string | null>('library_artwork', { albumId });
  return typeof url === 'string' && url ? url : null;
}, 200);

export const search = new Debouncer<string>(SEARCH_DEBOUNCE_MS, (text) => (library.searchText = text));

/** The search box changed: shown at once, committed after the pause. */
export function typeSearch(text: string): void {
  library.searchDraft = text;
  search.push(text);
}

export function clearSearchNow(): void {
  search.cancel();
  library.searchDraft = '';
  library.searchText = '';
}

export const libraryCtl = new LibraryController(library, {
  invoke: invokeCommand,
  notify,
  translate,
  // Genre and composer names are ordered in the system's own locale.
  compare: new Intl.Collator().compare,
  clearSelection,
  clearSearch: () => {
    search.cancel();
    library.searchDraft = '';
  },
  scrollToTop: () => document.querySelector('.content')?.scrollTo(0, 0),
  pickFolder: async () => {
    const v = await openDialog({ directory: true, multiple: false });
    return typeof v === 'string' ? v : null;
  },
  pickAudioFile: async () => {
    const v = await openDialog({ multiple: false, filters: [{ name: 'Audio / Video', extensions: AUDIO_FILE_EXTENSIONS }] });
    return typeof v === 'string' ? v : null;
  },
  resetPlaylistEdits: () => libraryHooks.resetPlaylistEdits(),
  closePlaylistPanels: () => libraryHooks.closePlaylistPanels(),
  reloadIntegrity: () => libraryHooks.reloadIntegrity(),
  loadHome: (g) => libraryHooks.loadHome(g),
  clearThumbnails: () => thumbnails.clear(),
  loadCoverFlags: () => libraryHooks.loadCoverFlags(),
  applyPlaylists: (rows) => libraryHooks.applyPlaylists(rows),
  songsInListOrder: () => app.songsSort === null,
  invokeAside,
});

export const playbackCtl = new PlaybackController(playback, {
  invoke: invokeCommand,
  notify,
  translate,
  video: () => videoSlot.el,
  assetUrl: convertFileSrc,
  viewList: () => app.visibleTracks as TrackRow[],
  selection: () => app.selectedTrackIds,
  selectOnly: (id) => {
    app.selectedTrackIds.clear();
    app.selectedTrackIds.add(id);
    app.selectionAnchor = id;
  },
  miniMode: () => app.miniMode,
  revealTrack: async (track) => {
    if (libraryHooks.showAlbumOf && !(await libraryHooks.showAlbumOf(track))) return;
    requestAnimationFrame(() => {
      if (listSlot.reveal?.(track.id)) {
        app.selectedTrackIds.clear();
        app.selectedTrackIds.add(track.id);
        app.selectionAnchor = track.id;
      }
    });
  },
  closeListeningRecord: () => libraryHooks.closeListeningRecord(),
  accountTick: (source) => libraryHooks.accountTick(source),
  volumeFor: (track) => libraryHooks.volumeFor(track),
});

/** The album card's play button: the album's tracks, from the first. */
export async function playAlbum(album: AlbumRow): Promise<void> {
  try {
    const rows = await invokeCommand<TrackRow[]>('library_tracks', { albumId: album.id });
    const list = Array.isArray(rows) ? rows : [];
    if (list.length) await playbackCtl.playFromList(list[0], list);
  } catch (e) {
    notify(translate('err.loadView', { error: String(e) }));
  }
}

