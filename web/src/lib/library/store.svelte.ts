// The reactive state of the library views and of playback. Values the shell
// already holds (current view, search text, load state, playback flags) are
// read and written through to the root state; the rest lives here. Large
// lists are held raw and replaced whole.

import { app } from '../state.svelte';
import type { LoadStatus, ViewName, OggSupport } from '../state.svelte';
import type { FacetRow } from './facets';
import type { FacetState, LibraryState } from './library';
import type { PlaybackState } from './playback';
import type { RepeatMode } from './queue';
import type { AlbumRow, ArtistRow, OutputDevice, PlaybackStatus, TrackRow } from './types';
import { trackEdits } from './edits';

class FacetStore implements FacetState {
  rows: FacetRow[] = $state.raw([]);
  selected: string | null = $state(null);
  albums: AlbumRow[] = $state.raw([]);
}

class LibraryStore implements LibraryState {
  get currentView(): ViewName {
    return app.currentView;
  }
  set currentView(v: ViewName) {
    app.currentView = v;
  }
  get searchText(): string {
    return app.searchText;
  }
  set searchText(v: string) {
    app.searchText = v;
  }
  get loadStatus(): LoadStatus {
    return app.loadStatus;
  }
  set loadStatus(v: LoadStatus) {
    app.loadStatus = v;
  }
  get viewGeneration(): number {
    return app.viewGeneration;
  }
  set viewGeneration(v: number) {
    app.viewGeneration = v;
  }
  get currentPlaylistId(): number | null {
    return app.currentPlaylistId;
  }
  set currentPlaylistId(v: number | null) {
    app.currentPlaylistId = v;
  }
  get scanning(): boolean {
    return app.scanning;
  }
  set scanning(v: boolean) {
    app.scanning = v;
  }
  albums: AlbumRow[] = $state.raw([]);
  artists: ArtistRow[] = $state.raw([]);
  selectedArtist: string | null = $state(null);
  artistAlbums: AlbumRow[] = $state.raw([]);
  genre = new FacetStore();
  composer = new FacetStore();
  #tracks: TrackRow[] = $state.raw([]);
  /** The shown list; a list that may predate the page's own changes gets them laid on. */
  get tracks(): TrackRow[] {
    return this.#tracks;
  }
  set tracks(v: TrackRow[]) {
    this.#tracks = trackEdits.replay(v);
  }
  selectedAlbum: AlbumRow | null = $state.raw(null);
  checkingMissing = $state(false);
  /** What the search box shows; committed to `searchText` after the debounce. */
  searchDraft = $state('');
}

class PlaybackStore implements PlaybackState {
  get currentTrack(): TrackRow | null {
    return app.currentTrack as TrackRow | null;
  }
  set currentTrack(v: TrackRow | null) {
    app.currentTrack = v;
  }
  get isPlaying(): boolean {
    return app.isPlaying;
  }
  set isPlaying(v: boolean) {
    app.isPlaying = v;
  }
  get position(): number {
    return app.position;
  }
  set position(v: number) {
    app.position = v;
  }
  get duration(): number {
    return app.duration;
  }
  set duration(v: number) {
    app.duration = v;
  }
  get videoMode(): boolean {
    return app.videoMode;
  }
  set videoMode(v: boolean) {
    app.videoMode = v;
  }
  get videoStageVisible(): boolean {
    return app.videoStageVisible;
  }
  set videoStageVisible(v: boolean) {
    app.videoStageVisible = v;
  }
  get oggSupport(): OggSupport {
    return app.oggSupport;
  }
  set oggSupport(v: OggSupport) {
    app.oggSupport = v;
  }
  queue: TrackRow[] = $state.raw([]);
  baseOrder: TrackRow[] = $state.raw([]);
  queueIndex = $state(0);
  shuffleEnabled = $state(false);
  repeatMode: RepeatMode = $state('off');
  leavingVideo = $state(false);
  playbackStatus: PlaybackStatus | null = $state.raw(null);
  outputDevices: OutputDevice[] = $state.raw([]);
  admObjectCount: number | null = $state(null);
  /** The play button can start something: the shown list or the selection is not empty. */
  get canPlay(): boolean {
    return app.visibleTracks.length > 0 || app.selectedTrackIds.size > 0;
  }
}

export const library = new LibraryStore();
export const playback = new PlaybackStore();

/** The page's one video element, registered by the video stage. */
export const videoSlot: { el: HTMLVideoElement | null } = { el: null };
